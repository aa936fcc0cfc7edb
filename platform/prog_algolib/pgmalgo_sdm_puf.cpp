// Engine types 12 (PUF helper data) and 13 (wrapped key) of a device with an SDM.
//  - The wrapped key lives in the last 64-KB sector of the flash at chip select 0 (where
//    PGMALGO_DO_SDM_UTIL::qspi_write_puf_wkey puts it); PROGRAM writes a `.wkey` file's
//    bytes there, EXAMINE reads them back.
//  - PUF helper data goes to the SDM itself (PUF_LOAD_HELPER, which checks it is the
//    device's own) or comes from it (PUF_ENROL). When the element keeps its PUF data
//    in flash, it is the `.puf` file's image in the 64-KB sector before the wrapped key's.
//  - EXAMINE of a wrapped key kept by the SDM (not read from the flash directly): the
//    PUF data is a compact certificate the SDM answers with the wrapped key.
#include "prog_algolib/pgmalgo_sdm_algorithm.h"

#include "prog_fileio/pgmio_puf_file.h"
#include "prog_fileio/pgmio_wkey_file.h"

namespace {
constexpr u64 SECTOR_BYTES = 64 * 1024;
constexpr u64 PUF_HEADER_BYTES = 16;
constexpr u32 NO_DATA = 0x0C;

u32 le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
}  // namespace

bool PGMALGO_SDM_ALGORITHM::puf_operation()
{
    PGMALGO_ELEMENT& e = *element();
    const bool wrapped_key = m_type == PGMALGO_WRAPPED_KEY;
    const bool program = action() == "PROGRAM";
    std::vector<u8>& data = e.puf_data();
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    progress(0);

    if (!wrapped_key && !e.get_puf_from_flash()) {
        if (program) {
            std::vector<u32> record;
            std::string why;
            if (!PGMIO_PUF_FILE::parse(data.data(), data.size(), record, nullptr, &why))
                return fail("the PUF helper data is malformed: " + why);
            if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::PUF_LOAD_HELPER, record, response))
                return fail(m_mailbox->error());
        } else {
            if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::PUF_ENROL, {}, response, 32))
                return fail(m_mailbox->error());
            data = PGMIO_WKEY_FILE::to_bytes(response.words);  // the words, least significant byte first
        }
        progress(100);
        return true;
    }

    if (wrapped_key && !program && !e.get_puf_from_flash()) {
        // The SDM hands out the wrapped key it keeps to a compact certificate (the PUF
        // data here) whose key chain is its own.
        if (data.empty())
            return fail("no compact certificate to ask the SDM for its wrapped key");
        std::vector<u32> payload{static_cast<u32>(data.size())};
        PGMALGO_SDM_MAILBOX::pack(data.data(), data.size(), payload);
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::PUF_WKEY_READ, payload, response,
                             PGMIO_WKEY_FILE::MAX_KEY_WORDS + PGMIO_WKEY_FILE::OVERHEAD_WORDS))
            return fail(response.status == NO_DATA ? std::string("the flash holds no wrapped key") : m_mailbox->error());
        std::vector<u8> key = PGMIO_WKEY_FILE::to_bytes(response.words);
        std::vector<u32> words;
        std::string why;
        if (!PGMIO_WKEY_FILE::parse(key.data(), key.size(), words, &why))
            return fail("the SDM answered a malformed wrapped key: " + why);
        data = std::move(key);
        progress(100);
        return true;
    }

    // The flash at chip select 0 and its last sectors.
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_OPEN, {}, response) ||
        !m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_SET_CS, {0}, response) ||
        !m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_READ_ID, {}, response, 1) || response.words.empty())
        return fail(m_mailbox->error());
    const u32 capacity = (response.words[0] >> 16) & 0xFF;
    if (capacity < 18 || capacity > 40)
        return fail("the flash at chip select 0 has no room for the key sectors");
    const u64 address = (u64{1} << capacity) - (wrapped_key ? 1 : 2) * SECTOR_BYTES;
    bool ok = false;
    if (program) {
        if (data.empty() || data.size() > SECTOR_BYTES)
            return fail("nothing to write to the flash");
        std::vector<u32> payload{static_cast<u32>(address), static_cast<u32>(address >> 32),
                                 static_cast<u32>(data.size())};
        PGMALGO_SDM_MAILBOX::pack(data.data(), data.size(), payload);
        ok = flash_erase(address, SECTOR_BYTES);
        if (ok) {
            m_mailbox->add(PGMALGO_SDM_MAILBOX::QSPI_WRITE, payload);
            ok = (m_mailbox->send() || fail(m_mailbox->error())) && flash_wait_idle(data.size());
        }
    } else {
        u8 head[PUF_HEADER_BYTES] = {};
        ok = flash_read(address, sizeof head, head, 0, 10);
        u64 size = 0;
        if (ok) {
            size = wrapped_key ? PGMIO_WKEY_FILE::size_from_header(head)
                   : le32(head) == PGMIO_PUF_FILE::MAGIC
                       ? PUF_HEADER_BYTES + 4 * u64{le32(head + 12)} + 4
                       : 0;
            if (size == 0 || size > SECTOR_BYTES)
                ok = fail(wrapped_key ? "the flash holds no wrapped key" : "the flash holds no PUF helper data");
        }
        if (ok) {
            data.assign(size, 0);
            ok = flash_read(address, size, data.data(), 10, 100);
        }
    }
    PGMALGO_SDM_MAILBOX::RESPONSE closed;
    const bool closed_ok = m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_CLOSE, {}, closed);
    if (ok && !closed_ok)
        return fail(m_mailbox->error());
    if (ok)
        progress(100);
    return ok;
}
