// The active-serial algorithm's flash steps: erase, program, verify, blank check, examine.
#include "serial_flash/dorv_asc_algorithm.h"
#include "serial_flash/dorv_flash_image_span.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

// Broken invariants are internal errors of the algorithm (they do not return).
#define ASC_ASSERT(expression)                                                  \
    do {                                                                        \
        if (!(expression))                                                      \
            dorv_internal_error(#expression, "dorv_asc_algorithm", __LINE__);   \
    } while (0)

namespace {

// Runs the erase, program, verify, blank-check and examine steps over SPI exchanges, once init has
// opened and locked the chain and identified the flash. The address loops test for a user stop
// before each step and then report progress. Program and verify share m_rev_data, the file's image
// with each byte bit-reversed into wire order, which the first step needing it builds and later
// ones reuse. Examine goes the other way, reversing what it read into a new bitfield for the chain
// element. Failures travel as a false `ok` or as a poll's SCX_ERROR, and finish_step takes both.
constexpr u32 DEVICE_NUMBER = 1;
constexpr u32 WORD_BYTES = 2;
constexpr u8 ERASED = 0xFF;

// Bit order does not matter here, since 0xFF reversed is still 0xFF. An empty range (n of 0)
// counts as erased.
bool all_erased(const u8* bytes, u32 n)
{
    return std::all_of(bytes, bytes + n, [](u8 b) { return b == ERASED; });
}

}  // namespace

bool DORV_ASC_ALGORITHM::build_rev_data()
{
    // A filled buffer is kept, so a verify after a program compares with the very bytes that were
    // sent.
    if (!m_rev_data.empty())
        return true;
    // The division is done in 64 bits before narrowing: a file of 2^32 bits would not fit a u32,
    // but its 536,870,912 bytes do. With no whole byte the buffer stays empty, and callers then
    // have no address to walk.
    const u64 bits = file_bits();
    const u32 bytes = static_cast<u32>(bits / 8);
    if (bytes == 0)
        return true;
    const PGM_CHAIN_ELEMENT* e = first_element();
    const u8* src_ptr = e != nullptr && e->get_bitfield() != nullptr ? e->get_bitfield()->get_base_address() : nullptr;
    ASC_ASSERT(src_ptr != NULL);
    m_rev_data.resize(bytes);
    u8* dst_ptr = m_rev_data.data();
    ASC_ASSERT(dst_ptr != NULL);
    // The file holds each byte in the opposite bit order to the wire, so a file byte 0x6A
    // (01101010) is stored as 0x56 (01010110).
    for (u32 i = 0; i < bytes; ++i)
        dst_ptr[i] = reverse_byte(src_ptr[i]);
    if (m_rev_data.empty())
        dorv_internal_error("m_rev_data != NULL", "dorv_asc_algorithm", __LINE__);
    return true;
}

// The bytes a step covers: the file's, or the first half of a 16-Mbit file on a half-size part.
u32 DORV_ASC_ALGORITHM::data_bytes(bool warn)
{
    const u32 bytes = static_cast<u32>(file_bits() / 8);
    // Program passes `warn` so that the user sees the message once; the later checks only leave a
    // debug line. A 16-Mbit file of 2,097,152 bytes gives a span of 1,048,576 on a half-size part.
    if (dorv_image_is_halved(bytes, m_half_size != 0)) {
        if (warn)
            dorv_post(WDORV_DORV_SPI_SPECIAL_SUPPORT(16, 8, DEVICE_NUMBER));
        dorv_debug(2, "This is special case for ATMEL 8M device, the total page size is reduced to half");
    }
    return static_cast<u32>(dorv_image_span(bytes, m_half_size != 0));
}

// ---- erase -------------------------------------------------------------------------------

bool DORV_ASC_ALGORITHM::erase()
{
    // Sector mode defaults to on, so bulk erase needs both settings off and a part without a flag
    // status register.
    const bool sector_erase =
        cfg_is_on("perform_asc_sector_erase") || cfg_is_on("dorv_asc_sector_mode", true) || m_flag_status != 0;
    dorv_post(IDORV_PERFORMING_ERASE("ASP"));
    set_percent_complete(0);
    const u32 bytes = static_cast<u32>(file_bits() / 8);
    SCX_ERROR error = SCX_OK;
    bool ok = true;
    // Rounds up, and needs a nonzero m_sector_size. For 100,000 bytes and 65,536-byte sectors,
    // (100000 + 65535) / 65536 gives 2, so the tail sector is included.
    if (sector_erase) {
        // A last sector only partly covered by the file is erased too: its data is programmed.
        const u32 sectors = (bytes + m_sector_size - 1) / m_sector_size;
        for (u32 i = 0; i < sectors && ok && error == SCX_OK; ++i) {
            if (get_user_stop()) {
                ok = false;
                break;
            }
            // The span is a whole sector, so a partition that begins in the middle of it still
            // gets the sector erased. Asking for erase and program together covers sectors wanted
            // for either operation.
            if (set_active_device(i * m_sector_size, PGM_OP_ERASE | PGM_OP_PROGRAM, ALL_DEVICES, m_sector_size)) {
                dorv_debug(2, "Sector erase at sector #%d with total of %d sector", static_cast<int>(i),
                           static_cast<int>(sectors));
                // Write enable has to come directly before the erase opcode, because the flash
                // drops the latch after each erase or program.
                ok = write_enable() && exchange(address_bytes(SPI_SECTOR_ERASE, i * m_sector_size), 0, nullptr);
                if (ok)
                    error = poll(m_busy_mask.get(), SECTOR_POLL_BOUND, dorv_step_at("sector erase", i * m_sector_size));
                if (ok && error == SCX_OK && m_flag_status)
                    ok = command({SPI_READ_FLAG_STATUS, 0x00});
            }
            set_percent_complete(u64{i} * 100 / sectors);
        }
    } else {
        // The whole chip is erased by one command; the passes below only wait for it. With an
        // erase time of 30 s, each pass allows 300 status reads and all 100 passes allow 30,000.
        // Splitting the wait lets a user stop and the progress bar be served in between.
        ok = write_enable() && command({SPI_BULK_ERASE});
        const DORV_POLL_WATCH watch;
        for (u32 pass = 0; ok && pass < BULK_POLL_PASSES; ++pass) {
            if (get_user_stop()) {
                ok = false;
                break;
            }
            set_percent_complete(pass);
            // The empty step name keeps a pass that runs out from being reported, since that is
            // normal while the erase is still going. Ready, or any other client error, leaves the
            // loop.
            error = poll(m_busy_mask.get(), m_erase_time_s * BULK_POLL_PER_SECOND, {});
            if (error != SCX_ERR_NOT_RESPONDING)
                break;
        }
        // Reached with this error only when the last pass ran out too; a user stop has cleared
        // `ok` and is not reported as a timeout.
        if (ok && error == SCX_ERR_NOT_RESPONDING)
            report_poll_timeout(watch, "bulk erase");
    }
    return finish_step(error, ok);
}

// ---- program -----------------------------------------------------------------------------

bool DORV_ASC_ALGORITHM::program()
{
    set_percent_complete(0);
    // The size is the element's file's: one not in whole bytes is refused.
    const u64 asc_bit_count = file_bits();
    // Later sizes are bits / 8 rounded down, so a 12-bit image would silently lose its last 4 bits
    // without this test.
    if ((asc_bit_count % 8) != 0) {
        dorv_post(EDORV_PROCESSING_ERROR("the programming file's image is not a whole number of bytes"));
        return false;
    }
    dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(DEVICE_NUMBER));
    // Must precede the page and word loops, which index m_rev_data directly by flash address.
    build_rev_data();
    const u32 bytes = data_bytes(true);
    return m_word_program ? program_words(bytes) : program_pages(bytes);
}

// Sends one frame per page: opcode, address, then up to a page of data. With 256-byte pages, 600
// bytes go out at 0, 256 and 512, the last with 88 bytes. Starting at 0 and stepping by the page
// size keeps a frame from crossing a page boundary, where the flash would wrap to the start of the
// page.
bool DORV_ASC_ALGORITHM::program_pages(u32 bytes)
{
    const u32 page = page_bytes();
    SCX_ERROR error = SCX_OK;
    bool ok = true;
    for (u32 address = 0; address < bytes && ok && error == SCX_OK; address += page) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 n = std::min(page, bytes - address);
        const u8* data = m_rev_data.data() + address;
        // Blank pages are skipped because programming can only clear bits: 0xFF leaves the cells
        // as they are. This relies on the area having been erased before.
        if (!all_erased(data, n) && set_active_device(address, PGM_OP_PROGRAM, ALL_DEVICES, n)) {
            std::vector<u8> frame = address_bytes(SPI_PAGE_PROGRAM, address);
            frame.insert(frame.end(), data, data + n);
            ok = write_enable() && exchange(frame, 0, nullptr);
            if (ok)
                error = poll(m_busy_mask.get(), PROGRAM_POLL_BOUND, dorv_step_at("page program", address));
            if (ok && error == SCX_OK && m_flag_status)
                ok = command({SPI_READ_FLAG_STATUS, 0x00});
        }
        set_percent_complete(u64{address} + n, bytes);
    }
    return finish_step(error, ok);
}

// Programs two bytes at a time in auto-increment runs. The first frame of a run carries a
// three-byte address, the following ones only opcode and data, and write disable closes the run.
// For the words data, data, blank, data the wire sees enable, addressed word, short word, disable,
// enable, addressed word, disable.
bool DORV_ASC_ALGORITHM::program_words(u32 bytes)
{
    const bool poll_words = !cfg_is_on("PGM_ASC_SST_NO_POLL");
    SCX_ERROR error = SCX_OK;
    bool ok = true;
    bool in_run = false;
    for (u32 address = 0; address < bytes && ok && error == SCX_OK; address += WORD_BYTES) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 n = std::min(WORD_BYTES, bytes - address);
        // An odd last byte is paired with 0xFF, which leaves the neighbouring cell unchanged.
        u8 word[WORD_BYTES] = {ERASED, ERASED};
        std::memcpy(word, m_rev_data.data() + address, n);
        // A blank word, or one outside the selected partitions, ends the auto-increment
        // run: the next word must carry its own address.
        if (all_erased(word, WORD_BYTES) || !set_active_device(address, PGM_OP_PROGRAM, ALL_DEVICES, n)) {
            if (in_run)
                ok = write_disable();
            in_run = false;
        } else {
            if (in_run) {
                ok = command({SPI_WORD_PROGRAM, word[0], word[1]});
            } else {
                std::vector<u8> frame{SPI_WORD_PROGRAM, static_cast<u8>(address >> 16), static_cast<u8>(address >> 8),
                                      static_cast<u8>(address), word[0], word[1]};
                ok = write_enable() && exchange(frame, 0, nullptr);
                // A run counts as open only once its addressed frame went out; short frames depend
                // on the address the flash then holds.
                in_run = ok;
            }
            if (ok && poll_words)
                error = poll(m_busy_mask.get(), PROGRAM_POLL_BOUND, dorv_step_at("word program", address));
            if (ok && error == SCX_OK && m_flag_status)
                ok = command({SPI_READ_FLAG_STATUS, 0x00});
        }
        set_percent_complete(u64{address} + n, bytes);
    }
    // Closes a run still open at the last word. After an error this is left out and finish_step
    // gets the failure.
    if (ok && error == SCX_OK)
        ok = write_disable();
    return finish_step(error, ok);
}

// ---- verify, blank check, examine --------------------------------------------------------

bool DORV_ASC_ALGORITHM::verify() { return check(PGM_OP_VERIFY); }

bool DORV_ASC_ALGORITHM::blank_check() { return check(PGM_OP_BLANK_CHECK); }

// Serves both read-back checks, which differ only in the expected bytes and the messages, and
// stops at the first mismatch.
bool DORV_ASC_ALGORITHM::check(u32 op)
{
    const bool verifying = op == PGM_OP_VERIFY;
    if (verifying)
        dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE("", DEVICE_NUMBER));
    else
        dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(DEVICE_NUMBER));
    build_rev_data();
    const u32 bytes = data_bytes(false);
    // Word parts are verified two bytes at a time, so partitions are selected with the same
    // granularity as in program_words.
    const u32 chunk = verifying && m_word_program ? WORD_BYTES : READ_CHUNK_BYTES;
    std::vector<u8> buffer(chunk);
    bool ok = true;
    for (u32 address = 0; address < bytes && ok; address += chunk) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 n = std::min(chunk, bytes - address);
        if (set_active_device(address, op, ALL_DEVICES, n)) {
            dorv_debug(2,
                       verifying ? "Verify at address 0x%.X with total of 0x%.X bytes data"
                                 : "Blank-check at address 0x%.X with total of 0x%.X bytes data",
                       address, bytes);
            // A failed read leaves the loop before the comparison, so it is not also posted as a
            // mismatch.
            ok = read_flash(address, n, buffer.data());
            if (!ok)
                break;
            const bool same = verifying ? std::memcmp(buffer.data(), m_rev_data.data() + address, n) == 0
                                        : all_erased(buffer.data(), n);
            if (!same) {
                if (verifying)
                    dorv_post(EDORV_DEVICE_VERIFY_ERROR(DEVICE_NUMBER));
                else
                    dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(DEVICE_NUMBER));
                ok = false;
            }
        }
        set_percent_complete(u64{address} + n, bytes);
    }
    return finish_step(SCX_OK, ok);
}

// Reads the flash into a new image and hands it to the chain element. The element's old bitfield
// is replaced only after a complete read; a stop, a failed read or a missing element leaves it
// alone.
bool DORV_ASC_ALGORITHM::exam()
{
    dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(DEVICE_NUMBER));
    PGM_CHAIN_ELEMENT* e = first_element();
    u64 bits = file_bits();
    if (bits == 0 && e != nullptr && e->get_device() != nullptr) {
        // Without a file the device's own image size is read.
        std::string name = e->get_device()->name();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The lookup uses the lower-cased device name. If nothing is found, `bits` stays 0,
        // nothing is read and the element receives an empty image.
        const auto info = PGM_PCF_CONTAINER::get().get_pcf_file_info(name);
        if (!info.empty())
            bits = info.front()->get_device_bit_count();
    }
    const u32 bytes = static_cast<u32>(bits / 8);
    // A half-size part holds the first half; the second half of the image reads erased.
    const u32 read_bytes = static_cast<u32>(dorv_image_span(bytes, m_half_size != 0));
    if (read_bytes != bytes)
        dorv_debug(2, "This is special case for ATMEL 8M device, the total page size is reduced to half");
    std::vector<u8> buffer(bytes, ERASED);
    bool ok = true;
    for (u32 address = 0; address < read_bytes && ok; address += READ_CHUNK_BYTES) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 n = std::min(READ_CHUNK_BYTES, read_bytes - address);
        ok = read_flash(address, n, buffer.data() + address);
        set_percent_complete(u64{address} + n, read_bytes);
    }
    if (!ok || e == nullptr)
        return finish_step(SCX_OK, false);
    // Brings the wire-order bytes back to file order; the reversal is its own inverse, so it
    // undoes what build_rev_data does.
    for (u8& b : buffer)
        b = reverse_byte(b);
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    if (e->get_device() != nullptr)
        bitfield->set_device_name(e->get_device()->name());
    bitfield->set_data(std::move(buffer), bits);
    e->set_bitfield(std::move(bitfield));
    return true;
}
