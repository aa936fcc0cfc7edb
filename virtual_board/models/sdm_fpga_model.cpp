/*
 * Models an FPGA whose secure device manager is driven through a mailbox register in JTAG data
 * scans. A scan's bits become words once a sync word is seen, stream_update runs them as commands,
 * and the answers wait in m_responses until later scans shift them out. Quad-SPI commands, once
 * accepted, become jobs in m_jobs, which pump() runs in order; many others are answered at once.
 * Nothing runs between calls: pump() catches up to now_ns() by replaying the jobs at the times
 * they would have started. Configuration data is parsed as it arrives, and its firmware section
 * sets m_firmware_loaded, which the flash, fuse and key-write commands need.
 */
#include "virtual_board/models/sdm_fpga_model.h"

#include "virtual_board/vb_bits.h"

#include <boost/crc.hpp>

#include <algorithm>

namespace {
constexpr u64 STREAM_HEADER_BYTES = 20;
constexpr u64 SECTION_HEADER_BYTES = 20;
constexpr u32 MAX_RESPONSE_WORDS = 0xFFF;
constexpr u64 POLL_GRID_NS = 1000;  // the controller polls WIP every microsecond

u32 le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

u32 crc32_of(const u8* p, std::size_t n)
{
    boost::crc_32_type crc;
    crc.process_bytes(p, n);
    return crc.checksum();
}

// Flash opcodes (JEDEC SPI NOR).
constexpr u8 OP_WREN = 0x06, OP_RDSR = 0x05, OP_RDID = 0x9F, OP_EN4B = 0xB7;
constexpr u8 OP_READ = 0x03, OP_PP = 0x02, OP_SE = 0xD8, OP_SSE = 0x20;
constexpr u64 SECTOR_BYTES = 64 * 1024, SUBSECTOR_BYTES = 4 * 1024, PAGE_BYTES = 256;
}  // namespace

// The base class takes params.fpga before params is moved into m_sp. The fuse vectors and the PUF
// are built from m_sp, so m_sp must stay declared ahead of them in the class.
VB_SDM_FPGA_MODEL::VB_SDM_FPGA_MODEL(VB_SDM_FPGA_PARAMS params)
    : VB_FPGA_SRAM_MODEL(params.fpga), m_sp(std::move(params)), m_fuses(m_sp.fuses.size(), 0),
      m_fuse_shadow(m_sp.fuses.size(), 0),
      m_puf(m_sp.puf_seed, m_sp.puf_type)
{
}

// The flash gets its time from m_flash_time_ns and not from the board, so that start_job and
// flash_ready_at can have it act at an earlier moment. The clock holds a pointer to this model,
// which must therefore outlive the flash's use of it. A null flash empties the slot.
void VB_SDM_FPGA_MODEL::attach_flash(u32 chip_select, VB_SPI_NOR_FLASH* flash)
{
    if (chip_select >= MAX_CHIP_SELECTS)
        return;
    m_flash[chip_select] = flash;
    if (flash != nullptr)
        flash->set_clock([this] { return m_flash_time_ns; });
}

VB_DR_SELECTION VB_SDM_FPGA_MODEL::decode(u64 instruction) const
{
    if (instruction == m_sp.ins_mailbox)
        return VB_DR_SELECTION::stream(MAILBOX);
    return VB_FPGA_SRAM_MODEL::decode(instruction);
}

void VB_SDM_FPGA_MODEL::stream_capture(u32 register_id)
{
    if (register_id != MAILBOX)
        return VB_FPGA_SRAM_MODEL::stream_capture(register_id);
    // Jobs that have finished by now put their answers in the queue before the scan starts to read
    // it.
    pump();
    m_in_words.clear();
    m_in_bits = 0;
    m_in_word = 0;
    m_read_bits = 0;
    m_synced = false;
    m_window = 0;
    m_hunt_bits = 0;
}

void VB_SDM_FPGA_MODEL::stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n)
{
    if (register_id != MAILBOX)
        return VB_FPGA_SRAM_MODEL::stream_write(register_id, tdi, offset, n);
    if (m_silent)
        return;
    // Bits ahead of the sync word (the BYPASS bits of the TAPs between this device and
    // TDO) are not commands.
    while (n > 0 && !m_synced) {
        // Zero bytes into an all-zero window cannot complete the sync word.
        if (m_window == 0 && offset % 8 == 0 && n >= 8 && tdi[offset / 8] == 0) {
            offset += 8;
            n -= 8;
            m_hunt_bits += 8;
            continue;
        }
        // Bits arrive LSB first, so each enters at the top and moves down. The count of 32 makes
        // sure that the window holds only bits of this scan before it is compared.
        m_window = (m_window >> 1) | (vb_get_bit(tdi, offset) ? 0x80000000u : 0u);
        ++offset;
        --n;
        if (++m_hunt_bits >= 32 && m_window == MAILBOX_SYNC)
            m_synced = true;
    }
    while (n > 0) {
        // Whole bytes are taken at once when both the word and the buffer stand on a byte
        // boundary; otherwise bits go one by one until they do, or for good if the two are offset.
        // Both paths build the same word, first bit lowest.
        if (m_in_bits % 8 == 0 && offset % 8 == 0 && n >= 8) {
            m_in_word |= u32{tdi[offset / 8]} << m_in_bits;
            m_in_bits += 8;
            offset += 8;
            n -= 8;
        } else {
            if (vb_get_bit(tdi, offset))
                m_in_word |= 1u << m_in_bits;
            ++m_in_bits;
            ++offset;
            --n;
        }
        if (m_in_bits == 32) {
            m_in_words.push_back(m_in_word);
            m_in_word = 0;
            m_in_bits = 0;
        }
    }
}

// Reading only moves m_read_bits, which runs on over several calls in one scan. The words stay in
// m_responses until stream_update removes them.
void VB_SDM_FPGA_MODEL::stream_read(u32 register_id, u8* tdo, u64 offset, u64 n)
{
    if (register_id != MAILBOX)
        return VB_FPGA_SRAM_MODEL::stream_read(register_id, tdo, offset, n);
    // Output bits are sequential from Capture-DR on; past the queue they are zeros.
    for (u64 i = 0; i < n;) {
        const u64 bit = m_read_bits;
        const u64 word = bit / 32;
        if (m_silent || word >= m_responses.size()) {
            vb_fill_bits(tdo, offset + i, n - i, false);
            m_read_bits += n - i;
            return;
        }
        if (bit % 8 == 0 && (offset + i) % 8 == 0 && n - i >= 8) {
            tdo[(offset + i) / 8] = static_cast<u8>(m_responses[word] >> (bit % 32));
            i += 8;
            m_read_bits += 8;
            continue;
        }
        vb_set_bit(tdo, offset + i, ((m_responses[word] >> (bit % 32)) & 1u) != 0);
        ++i;
        ++m_read_bits;
    }
}

void VB_SDM_FPGA_MODEL::stream_update(u32 register_id)
{
    if (register_id != MAILBOX)
        return VB_FPGA_SRAM_MODEL::stream_update(register_id);
    // Words that left whole are consumed; one cut off stays for the next read.
    // A scan that carries commands consumes no answer.
    const u64 shifted_out = m_synced ? 0 : m_read_bits;
    // A scan of 40 bits consumes one word; the second, of which 8 bits left, is sent again from
    // its bit 0 in the next scan.
    const u64 read_words = std::min<u64>(shifted_out / 32, m_responses.size());
    m_responses.erase(m_responses.begin(), m_responses.begin() + static_cast<std::ptrdiff_t>(read_words));
    // Jobs from earlier scans are brought up to date before the new commands run, so their answers
    // come first.
    pump();
    for (std::size_t i = 0; i < m_in_words.size();) {
        const u32 header = m_in_words[i];
        // A zero word between commands is padding.
        if (header == 0) {
            ++i;
            continue;
        }
        // The low 12 bits are the command and the 20 above them the count of payload words:
        // 0x00001060 is command 0x060 with one word.
        const u32 command = header & 0xFFF;
        const u64 length = header >> 12;
        // The scan ended inside this command's payload. What follows cannot be split into
        // commands, so it is dropped after one answer.
        if (i + 1 + length > m_in_words.size()) {
            ++m_commands;
            m_command_log.push_back(command);
            respond(command, ST_CUT_OFF);
            break;
        }
        const std::vector<u32> payload(m_in_words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                       m_in_words.begin() + static_cast<std::ptrdiff_t>(i + 1 + length));
        i += 1 + length;
        ++m_commands;
        m_command_log.push_back(command);
        run_command(command, payload);
    }
    m_in_words.clear();
    // Jobs queued by this scan start now if the controller is free, and those that need no flash
    // wait are answered before the next scan.
    pump();
}

void VB_SDM_FPGA_MODEL::run_test_idle(u64 clocks)
{
    VB_FPGA_SRAM_MODEL::run_test_idle(clocks);
    pump();
}

// The answer header holds the word count in bits 0 to 11, the command in bits 12 to 23 and the
// status above: three words for command 0x060 with status 0 give 0x00060003. Longer answers are
// cut to MAX_RESPONSE_WORDS, the most the count field can hold. The command is in the header
// because immediate answers can overtake those of queued jobs.
void VB_SDM_FPGA_MODEL::respond(u32 command, u32 status, const std::vector<u32>& words)
{
    const u32 length = static_cast<u32>(std::min<std::size_t>(words.size(), MAX_RESPONSE_WORDS));
    m_responses.push_back(length | (command & 0xFFF) << 12 | (status & 0xFF) << 24);
    m_responses.insert(m_responses.end(), words.begin(), words.begin() + length);
}

void VB_SDM_FPGA_MODEL::run_command(u32 command, const std::vector<u32>& payload)
{
    // An injected failure is answered before the command is looked at, so it changes no state.
    if (const auto fail = m_fail.find(command); fail != m_fail.end()) {
        respond(command, fail->second);
        return;
    }
    const u64 now = now_ns();
    if (service_command(command, payload))
        return;
    if (command >= CMD_SDMMC_OPEN && command <= CMD_SDMMC_STATUS) {
        card_command(command, payload, now);
        return;
    }
    if (VB_SDM_ATTESTATION::handles(command)) {
        if (!m_firmware_loaded)
            return respond(command, ST_NO_FIRMWARE);
        const auto answer = [&](u32 status, const std::vector<u32>& words) { respond(command, status, words); };
        // A fuse of the certificate services: write-once, like the user's rows.
        const auto blow = [&](u32 row, u32 bits) {
            // One bit already blown refuses the whole request. A second decommission certificate
            // fails here, because its bit is set from the first.
            if (row >= m_fuses.size() || (m_fuses[row] & bits) != 0)
                return false;
            m_fuses[row] |= bits;
            return true;
        };
        m_attestation.run(command, payload, params().idcode, answer, blow);
        return;
    }
    if (command == CMD_PUF_WKEY_READ) {
        if (!m_firmware_loaded)
            return respond(command, ST_NO_FIRMWARE);
        // Only a certificate of the wrapped-key type whose chain is this device's gets the
        // key out, and only a key this device's PUF opens.
        const std::optional<std::vector<u8>> file = VB_SDM_ATTESTATION::file_of(payload, 0);
        if (!file)
            return respond(command, ST_BAD_ARGUMENT);
        // Recorded before the checks, so a refused certificate can be read back too.
        m_last_wkey_certificate = *file;
        const auto cert = VB_SDM_ATTESTATION::own_compact_cert(*file, params().idcode);
        if (!cert || cert->type != WKEY_READ_CERT_TYPE)
            return respond(command, VB_SDM_ATTESTATION::ST_REFUSED);
        const std::optional<std::vector<u32>> stored = stored_wrapped_key();
        // The unwrap is only a test that this PUF opens the key; the answer carries the words
        // still wrapped, as they are in flash.
        if (!stored || !m_puf.unwrap(*stored))
            return respond(command, VB_SDM_ATTESTATION::ST_NO_DATA);
        return respond(command, ST_OK, *stored);
    }
    if (VB_SDM_PUF::owns(command)) {
        const VB_SDM_PUF::ANSWER a = m_puf.answer(command, payload, m_firmware_loaded, ST_BAD_ARGUMENT, ST_NO_FIRMWARE);
        respond(command, a.status, a.words);
        return;
    }
    switch (command) {
    case CMD_CONFIG_BEGIN:
        m_base_design = 0;
        clear_configuration();
        m_firmware_loaded = false;
        open_stream(false);
        m_fabric_seen = false;
        m_fabric_good = false;
        respond(command, ST_OK);
        return;
    case CMD_CONFIG_DATA: {
        // The empty test must come before payload.size() - 1, which would wrap around.
        if (!m_config_open || payload.empty() || payload[0] > (payload.size() - 1) * 4) {
            respond(command, m_config_open ? ST_BAD_ARGUMENT : ST_NOT_OPEN);
            return;
        }
        std::vector<u8> bytes(payload[0]);
        for (u32 k = 0; k < payload[0]; ++k)
            bytes[k] = static_cast<u8>(payload[1 + k / 4] >> (8 * (k % 4)));
        // Work adds up behind data not yet digested, or starts now if the SDM is idle. At 2048 ns
        // per KiB, 512 bytes add 1024 ns.
        m_config_busy_until_ns = std::max(m_config_busy_until_ns, now) + bytes.size() * m_sp.config_ns_per_kib / 1024;
        if (m_pr_mode)
            m_stream.insert(m_stream.end(), bytes.begin(), bytes.end());  // checked whole at the end
        else
            config_bytes(bytes.data(), bytes.size());
        return;  // no answer: data flows while the SDM works
    }
    case CMD_CONFIG_END:
        if (m_config_open && m_pr_mode)
            pr_end();
        else if (m_config_open)
            config_end();
        return;
    case CMD_CONFIG_STATUS: {
        // The order of the tests matters: while the SDM is still busy the answer is 0 even if the
        // stream has already failed, and the failure shows once the time is up. State 1 needs a
        // closed stream with at least one section taken.
        u32 state = 3;  // waiting for data
        if (now < m_config_busy_until_ns)
            state = 0;
        else if (m_config_failed)
            state = 2;
        else if (!m_config_open && m_section_count > 0)
            state = 1;
        respond(command, ST_OK, {state, m_config_error, conf_done() ? 1u : 0u});
        return;
    }
    case CMD_QSPI_QUERY:
        // Answered at once, ahead of the job queue and without firmware; the flash error stays
        // set, while CMD_QSPI_STATUS clears it.
        respond(command, ST_OK, {static_cast<u32>(m_queued_bytes), m_flash_error});
        return;
    case CMD_FUSE_WRITE: {
        // {row, bits}: a write-once row takes one write; a counter row only grows.
        if (!m_firmware_loaded) {
            respond(command, ST_NO_FIRMWARE);
            return;
        }
        if (payload.size() != 2 || payload[0] >= m_fuses.size()) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        const VB_SDM_FUSE_ROW& row = m_sp.fuses[payload[0]];
        u32& blown = m_fuses[payload[0]];
        // Bits outside the mask refuse the write for either kind of row. A counter write must
        // contain the bits already blown: a row at 0b0011 takes 0b0111 but refuses 0b0100.
        const bool refused = (payload[1] & ~row.write_mask) != 0 || (!row.counter && blown != 0) ||
                             (row.counter && (payload[1] & blown) != blown);
        if (refused) {
            respond(command, ST_FUSE_REFUSED);
            return;
        }
        if (fuse_fault(command, payload[0], payload[1]))
            return;
        blown |= payload[1];
        respond(command, ST_OK);
        return;
    }
    case CMD_KEY_WRITE: {
        // {flags (bit 0: volatile), bytes, key...}; the fuse key takes one write.
        if (!m_firmware_loaded) {
            respond(command, ST_NO_FIRMWARE);
            return;
        }
        if (payload.size() < 2 || payload[1] == 0 || payload[1] > (payload.size() - 2) * 4) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        std::vector<u8> key(payload[1]);
        for (u32 k = 0; k < payload[1]; ++k)
            key[k] = static_cast<u8>(payload[2 + k / 4] >> (8 * (k % 4)));
        // The volatile key may be replaced at will, while the fuse key is refused once it is set.
        if ((payload[0] & 1) != 0) {
            m_volatile_key = std::move(key);
        } else if (!m_fuse_key.empty()) {
            respond(command, ST_FUSE_REFUSED);
            return;
        } else {
            m_fuse_key = std::move(key);
        }
        respond(command, ST_OK);
        return;
    }
    case CMD_KEY_STATUS:
        respond(command, ST_OK, {(m_volatile_key.empty() ? 0u : 1u) | (m_fuse_key.empty() ? 0u : 2u)});
        return;
    case CMD_FUSE_READ:
        // {row} -> the row's readable bits; a hidden row reads 0.
        if (!m_firmware_loaded) {
            respond(command, ST_NO_FIRMWARE);
            return;
        }
        if (payload.size() != 1 || payload[0] >= m_fuses.size()) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        // Shadow bits read as if they were blown, but CMD_FUSE_WRITE does not look at them.
        respond(command, ST_OK, {(m_fuses[payload[0]] | m_fuse_shadow[payload[0]]) & m_sp.fuses[payload[0]].read_mask});
        return;
    default:
        break;
    }
    if (command < CMD_QSPI_OPEN || command > CMD_QSPI_STATUS) {
        respond(command, ST_UNKNOWN_COMMAND);
        return;
    }
    if (!m_firmware_loaded) {
        respond(command, ST_NO_FIRMWARE);
        return;
    }
    // Opening takes effect at once, while CMD_QSPI_CLOSE is a job: jobs queued ahead of it still
    // run, and commands are accepted until it has run.
    if (command == CMD_QSPI_OPEN) {
        m_qspi_open = true;
        respond(command, ST_OK);
        return;
    }
    if (!m_qspi_open) {
        respond(command, ST_NOT_OPEN);
        return;
    }
    JOB job;
    job.command = command;
    job.arrival_ns = now;
    // Addresses come as two words, low one first. Each caller checks the payload size before using
    // this.
    auto address_of = [&](std::size_t k) { return u64{payload[k]} | u64{payload[k + 1]} << 32; };
    switch (command) {
    case CMD_QSPI_SET_CS:
        if (payload.size() != 1) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        // The select is changed when the job runs, so jobs queued earlier still go to the old
        // flash.
        job.chip_select = payload[0];
        break;
    case CMD_QSPI_ERASE:
    case CMD_QSPI_READ:
        // A read must fit in one answer: 0xFFF words, or 16380 bytes.
        if (payload.size() != 3 || (command == CMD_QSPI_READ && payload[2] > MAX_RESPONSE_WORDS * 4)) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        job.address = address_of(0);
        job.length = payload[2];
        break;
    case CMD_QSPI_WRITE: {
        if (payload.size() < 3 || payload[2] > (payload.size() - 3) * 4) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        // The write is refused whole, before a page is queued, so the host can send it again
        // unchanged.
        if (m_queued_bytes + payload[2] > m_sp.queue_capacity_bytes) {
            respond(command, ST_QUEUE_FULL);
            return;
        }
        // One job per page, so that the flash gets page programs.
        u64 address = address_of(0);
        u64 left = payload[2];
        u64 k = 0;
        while (left > 0) {
            // The first piece ends at the page boundary, since a page program wraps inside its
            // page. 288 bytes at 0x1F0 become jobs of 16, 256 and 16 bytes.
            const u64 n = std::min(left, PAGE_BYTES - address % PAGE_BYTES);
            JOB page = job;
            page.address = address;
            page.data.resize(n);
            for (u64 b = 0; b < n; ++b, ++k)
                page.data[b] = static_cast<u8>(payload[3 + k / 4] >> (8 * (k % 4)));
            m_queued_bytes += n;
            m_jobs.push_back(std::move(page));
            address += n;
            left -= n;
        }
        // An accepted write gets no answer; its errors show later in m_flash_error.
        return;
    }
    default:
        break;
    }
    m_jobs.push_back(std::move(job));
}

// ---- configuration stream ----

void VB_SDM_FPGA_MODEL::config_fail(u32 error)
{
    // The first error is the one kept. The host is not told here: it finds the error through
    // CMD_CONFIG_STATUS, and later data is ignored.
    if (m_config_failed)
        return;
    m_config_failed = true;
    m_config_error = error;
    clear_configuration();
    m_firmware_loaded = false;
}

// Appends the data and parses as far as whole headers and sections allow; the rest waits in
// m_stream for the next call. Data may therefore be cut at any byte. Each pass computes p again,
// because inserting and erasing move the buffer.
void VB_SDM_FPGA_MODEL::config_bytes(const u8* bytes, u64 n)
{
    if (m_config_failed)
        return;
    m_stream.insert(m_stream.end(), bytes, bytes + n);
    const u64 fabric_bytes = (params().config_bits + 7) / 8;
    for (;;) {
        const u64 available = m_stream.size() - m_parsed;
        const u8* p = m_stream.data() + m_parsed;
        if (!m_header_done) {
            if (available < STREAM_HEADER_BYTES)
                break;
            // The header's own CRC covers its first 16 bytes. A stream with no sections is refused
            // as a bad header too.
            if (le32(p) != STREAM_MAGIC || le32(p + 4) != 1 || crc32_of(p, 16) != le32(p + 16) || le32(p + 12) == 0)
                return config_fail(CE_BAD_HEADER);
            m_design_flags = le32(p + 8);
            m_sections_left = le32(p + 12);
            m_header_done = true;
            m_parsed += STREAM_HEADER_BYTES;
            continue;
        }
        if (m_sections_left == 0) {
            if (available > 0)
                return config_fail(CE_BAD_HEADER);  // bytes past the last section
            break;
        }
        if (available < SECTION_HEADER_BYTES)
            break;
        const u32 kind = le32(p), target = le32(p + 4), subdevice = le32(p + 8), length = le32(p + 12),
                  crc = le32(p + 16);
        // Section data is padded to whole words: a length of 5 takes 8 bytes. The section CRC
        // covers only the 5.
        const u64 padded = (u64{length} + 3) & ~u64{3};
        // Firmware first, then at most one fabric section.
        const bool order_ok = (kind == SECTION_FIRMWARE && m_section_count == 0) ||
                              (kind == SECTION_FABRIC && m_section_count == 1 && !m_fabric_seen);
        if (!order_ok)
            return config_fail(CE_SECTION_ORDER);
        // The top four bits of the ID are left out of the comparison. These header checks come
        // before the wait for the data, so a wrong stream fails as soon as its section header is
        // in.
        if ((target & 0x0FFFFFFFu) != (params().idcode & 0x0FFFFFFFu))
            return config_fail(CE_TARGET_ID);
        if (subdevice != m_sp.subdevice_id)
            return config_fail(CE_SUBDEVICE_ID);
        if (kind == SECTION_FABRIC && length != fabric_bytes)
            return config_fail(CE_FABRIC_SIZE);
        if (available < SECTION_HEADER_BYTES + padded)
            break;
        const u8* data = p + SECTION_HEADER_BYTES;
        if (crc32_of(data, length) != crc)
            return config_fail(CE_SECTION_CRC);
        if (kind == SECTION_FIRMWARE) {
            m_firmware_loaded = true;
            // Loading adds to the busy time that CMD_CONFIG_DATA has already moved on for these
            // bytes. The firmware flag is set at once, so commands that need it do not wait for
            // that time.
            m_config_busy_until_ns += m_sp.firmware_load_us * 1000;
        } else {
            write_configuration_bits(0, data, params().config_bits);
            m_base_design = crc32_of(data, length);
            m_fabric_seen = true;
            m_fabric_good = true;
        }
        ++m_section_count;
        --m_sections_left;
        m_parsed += SECTION_HEADER_BYTES + padded;
        // Parsed bytes are dropped so that a long stream is not held twice.
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<std::ptrdiff_t>(m_parsed));
        m_parsed = 0;
    }
}

void VB_SDM_FPGA_MODEL::config_end()
{
    // The stream closes whatever the outcome, so more data is answered with ST_NOT_OPEN until a
    // stream is opened again.
    m_config_open = false;
    if (m_config_failed)
        return;
    // Sections still to come, or bytes of a section that was never completed, make the
    // configuration fail at this late point.
    if (!m_header_done || m_sections_left != 0 || m_stream.size() != m_parsed)
        return config_fail(CE_INCOMPLETE);
    if (m_reject)
        return config_fail(CE_REJECTED);
    ++m_configurations;
    // A stream with firmware alone counts as a configuration but does not configure the fabric.
    if (m_fabric_good)
        set_configured();
    // The design decides whether the companion device is on the board. If both flags are set,
    // joining wins.
    if (m_board != nullptr && m_companion != nullptr) {
        if (m_design_flags & DESIGN_COMPANION_JOIN)
            m_board->connect_device(*m_companion, this);
        else if (m_design_flags & DESIGN_COMPANION_LEAVE)
            m_board->disconnect_device(*m_companion);
    }
}

// ---- quad-SPI controller ----

void VB_SDM_FPGA_MODEL::flash_command(VB_SPI_NOR_FLASH& f, std::vector<u8> out, u8* in, std::size_t n_in)
{
    f.transaction(out, std::span<u8>(in, n_in));
}

// Gives four bytes, highest first; callers skip the first one when the flash is in three-byte
// mode.
std::vector<u8> VB_SDM_FPGA_MODEL::address_bytes(VB_SPI_NOR_FLASH& f, u64 address) const
{
    (void)f;
    return {static_cast<u8>(address >> 24), static_cast<u8>(address >> 16), static_cast<u8>(address >> 8),
            static_cast<u8>(address)};
}

// Asks the flash for its status as of at_ns by setting its clock there, and leaves the clock at
// that time; pump() puts it back. An empty slot counts as ready so that a job cannot hang on it.
bool VB_SDM_FPGA_MODEL::flash_ready_at(u32 chip_select, u64 at_ns)
{
    VB_SPI_NOR_FLASH* f = flash(chip_select);
    if (f == nullptr)
        return true;
    m_flash_time_ns = at_ns;
    u8 status = 0xFF;
    flash_command(*f, {OP_RDSR}, &status, 1);
    return (status & 0x01) == 0;
}

std::optional<u64> VB_SDM_FPGA_MODEL::first_ready(u32 chip_select, u64 busy_at_ns, u64 now)
{
    if (!flash_ready_at(chip_select, now))
        return std::nullopt;
    // The first poll on the controller's grid that read ready: status reads change
    // nothing in the flash, so asking again at an earlier time is what the poll then read.
    u64 lo = busy_at_ns, hi = now;
    // Halves the span between a busy and a ready time until it is one poll wide. Busy at 0, ready
    // from 2500 and now 8000: 4000 is ready, 2000 busy, 3000 ready, so 3000 is returned.
    while (hi - lo > POLL_GRID_NS) {
        const u64 mid = lo + (hi - lo) / 2;
        if (flash_ready_at(chip_select, mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// Carries out the job, or one step of an erase, at time at_ns. False means that it is finished and
// pump() may drop it; true means that the flash is now busy and has to be polled.
bool VB_SDM_FPGA_MODEL::start_job(JOB& job, u64 at_ns)
{
    m_flash_time_ns = at_ns;
    VB_SPI_NOR_FLASH* f = flash(m_chip_select);
    switch (job.command) {
    case CMD_QSPI_SET_CS:
        if (flash(job.chip_select) == nullptr) {
            respond(job.command, ST_NO_FLASH);
        } else {
            m_chip_select = job.chip_select;
            VB_SPI_NOR_FLASH* g = flash(m_chip_select);
            // Addresses are four bytes wide; parts above 16 MB are switched to it.
            std::array<u8, 3> id{};
            flash_command(*g, {OP_RDID}, id.data(), id.size());
            // The third ID byte is taken as the power of two of the size: 24 is 16 MB, the most
            // that three address bytes reach. The upper bound leaves out values such as the 0xFF
            // of a bus nobody drives.
            if (id[2] > 24 && id[2] < 64) {
                flash_command(*g, {OP_WREN});
                flash_command(*g, {OP_EN4B});
            }
            respond(job.command, ST_OK);
        }
        return false;
    case CMD_QSPI_READ_ID: {
        if (f == nullptr) {
            respond(job.command, ST_NO_FLASH);
            return false;
        }
        std::array<u8, 3> id{};
        flash_command(*f, {OP_RDID}, id.data(), id.size());
        // The first ID byte goes lowest: 20 BA 18 is answered as 0x0018BA20.
        respond(job.command, ST_OK, {u32{id[0]} | u32{id[1]} << 8 | u32{id[2]} << 16});
        return false;
    }
    case CMD_QSPI_READ: {
        if (f == nullptr) {
            respond(job.command, ST_NO_FLASH);
            return false;
        }
        std::vector<u8> out{OP_READ};
        const bool wide = f->four_byte_mode();
        std::vector<u8> address = address_bytes(*f, job.address);
        out.insert(out.end(), address.begin() + (wide ? 0 : 1), address.end());
        std::vector<u8> data(job.length);
        flash_command(*f, out, data.data(), data.size());
        std::vector<u32> words((data.size() + 3) / 4, 0);
        for (std::size_t k = 0; k < data.size(); ++k)
            words[k / 4] |= u32{data[k]} << (8 * (k % 4));
        respond(job.command, ST_OK, words);
        return false;
    }
    case CMD_QSPI_STATUS:
        // As a job, this is answered only after the jobs ahead of it are done, so the error covers
        // them all. Reading it clears it.
        respond(job.command, ST_OK, {0u, m_flash_error});
        m_flash_error = ST_OK;
        return false;
    case CMD_QSPI_CLOSE:
        m_qspi_open = false;
        respond(job.command, ST_OK);
        return false;
    case CMD_QSPI_ERASE:
    case CMD_QSPI_WRITE: {
        if (f == nullptr) {
            // Writes and erases have no answer of their own, so a missing flash is kept as an
            // error for the next status.
            m_flash_error = ST_NO_FLASH;
            return false;
        }
        const bool wide = f->four_byte_mode();
        std::vector<u8> address = address_bytes(*f, job.address);
        std::vector<u8> out;
        if (job.command == CMD_QSPI_WRITE) {
            out.push_back(OP_PP);
        } else {
            // Whole sectors where the range allows, else 4-KB subsectors; the job
            // stays at the head of the queue until its range is done.
            const u64 at = job.address + job.erased;
            // From 0xF000, a length of 0x12000 is erased as a subsector at 0xF000, a sector at
            // 0x10000 and a subsector at 0x20000.
            const bool sector = at % SECTOR_BYTES == 0 && job.length - job.erased >= SECTOR_BYTES;
            out.push_back(sector ? OP_SE : OP_SSE);
            job.step = sector ? SECTOR_BYTES : SUBSECTOR_BYTES;
            address = address_bytes(*f, at - at % job.step);
        }
        out.insert(out.end(), address.begin() + (wide ? 0 : 1), address.end());
        if (job.command == CMD_QSPI_WRITE)
            out.insert(out.end(), job.data.begin(), job.data.end());
        // The flash drops its write enable after each program or erase, so each step sends it
        // again.
        flash_command(*f, {OP_WREN});
        flash_command(*f, out);
        return true;
    }
    default:
        return false;
    }
}

void VB_SDM_FPGA_MODEL::finish_job(JOB& job)
{
    // Frees the space that CMD_QSPI_WRITE claimed for this page; the limit keeps the unsigned
    // count from wrapping.
    if (job.command == CMD_QSPI_WRITE)
        m_queued_bytes -= std::min<u64>(m_queued_bytes, job.data.size());
}

// Runs the queue up to the present. Each job starts when the controller was free and the command
// had arrived, not when this is called: of two page writes queued together, the second starts
// where the first became ready, even if both are only handled much later.
void VB_SDM_FPGA_MODEL::pump()
{
    const u64 now = now_ns();
    while (!m_jobs.empty()) {
        JOB& job = m_jobs.front();
        if (!job.started) {
            // m_sdm_time_ns is the time at which the controller finished the job before.
            const u64 start = std::max(m_sdm_time_ns, job.arrival_ns);
            if (start > now)
                break;
            job.started = true;
            job.poll_from_ns = start;
            job.start_ns = start;
            if (!start_job(job, start)) {
                finish_job(job);
                m_sdm_time_ns = start;
                m_jobs.pop_front();
                continue;
            }
        }
        const auto ready = first_ready(m_chip_select, job.poll_from_ns, now);
        if (!ready) {
            // The flash is known to be busy at this time, so the next search can start from here.
            // start_ns stays, so the busy time counts the whole step.
            job.poll_from_ns = now;
            break;
        }
        m_flash_busy_ns += *ready - job.start_ns;
        m_sdm_time_ns = *ready;
        if (job.command == CMD_QSPI_ERASE) {
            // Moves to the next boundary of the step, not by a full step: from 0x1800 a 4-KB
            // subsector erase covers 0x1000 to 0x1FFF and counts 0x800 bytes.
            job.erased += job.step - (job.address + job.erased) % job.step;
            if (job.erased < job.length) {
                // The job stays at the front and starts again at the time the last step became
                // ready.
                job.started = false;
                continue;
            }
        }
        finish_job(job);
        m_jobs.pop_front();
    }
    if (m_jobs.empty())
        m_sdm_time_ns = std::max(m_sdm_time_ns, std::min(now, m_sdm_time_ns));
    // The searches left the flash's clock in the past; it must show the present again for accesses
    // made outside the queue.
    m_flash_time_ns = now;
}

// SD/MMC: OPEN; SIZE -> {bytes lo, bytes hi}; WRITE {block lo, block hi, blocks, data}
// answers only when refused; READ {block lo, block hi, blocks} -> the bytes; STATUS ->
// {busy, sticky error}.
void VB_SDM_FPGA_MODEL::card_command(u32 command, const std::vector<u32>& payload, u64 now)
{
    if (!m_firmware_loaded) {
        respond(command, ST_NO_FIRMWARE);
        return;
    }
    if (command == CMD_SDMMC_OPEN) {
        // Opening again also clears the sticky error; CMD_SDMMC_STATUS only reports it.
        m_card_open = m_card != nullptr;
        m_card_error = ST_OK;
        respond(command, m_card_open ? ST_OK : ST_NO_FLASH);
        return;
    }
    if (!m_card_open || m_card == nullptr) {
        respond(command, ST_NOT_OPEN);
        return;
    }
    constexpr u32 BLOCK = VB_SDMMC_CARD::BLOCK_BYTES;
    // Busy until both the last write command and the card itself are done.
    const u64 busy_until = std::max(m_card_time_ns, m_card->busy_until_ns());
    switch (command) {
    case CMD_SDMMC_SIZE: {
        const u64 bytes = m_card->read_size_register() * BLOCK;
        respond(command, ST_OK, {static_cast<u32>(bytes), static_cast<u32>(bytes >> 32)});
        return;
    }
    case CMD_SDMMC_STATUS:
        respond(command, ST_OK, {now < busy_until ? 1u : 0u, m_card_error});
        return;
    case CMD_SDMMC_WRITE: {
        // The data must match the block count exactly. The u64 product keeps a large count from
        // wrapping around to a small size.
        if (payload.size() < 3 || payload.size() - 3 != u64{payload[2]} * (BLOCK / 4)) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        const u64 first = u64{payload[0]} | u64{payload[1]} << 32;
        // Each block waits for the card to finish the one before.
        u64 at = std::max(now, busy_until);
        std::vector<u8> block(BLOCK);
        for (u32 b = 0; b < payload[2]; ++b) {
            for (u32 k = 0; k < BLOCK; ++k)
                block[k] = static_cast<u8>(payload[3 + b * (BLOCK / 4) + k / 4] >> (8 * (k % 4)));
            at = std::max(at, m_card->busy_until_ns());
            // Blocks written before the failing one stay on the card.
            if (!m_card->write_block(first + b, block.data(), at)) {
                m_card_error = ST_FLASH_ERROR;
                respond(command, ST_FLASH_ERROR);
                return;
            }
        }
        m_card_time_ns = std::max(at, m_card->busy_until_ns());
        return;
    }
    case CMD_SDMMC_READ: {
        // The limit is one answer of 16380 bytes; with 512-byte blocks that is 31 blocks.
        if (payload.size() != 3 || u64{payload[2]} * BLOCK > MAX_RESPONSE_WORDS * 4) {
            respond(command, ST_BAD_ARGUMENT);
            return;
        }
        const u64 first = u64{payload[0]} | u64{payload[1]} << 32;
        std::vector<u8> data(u64{payload[2]} * BLOCK);
        for (u32 b = 0; b < payload[2]; ++b) {
            if (!m_card->read_block(first + b, data.data() + u64{b} * BLOCK)) {
                respond(command, ST_BAD_ARGUMENT);
                return;
            }
        }
        std::vector<u32> words(data.size() / 4, 0);
        for (std::size_t k = 0; k < data.size(); ++k)
            words[k / 4] |= u32{data[k]} << (8 * (k % 4));
        respond(command, ST_OK, words);
        return;
    }
    default:
        respond(command, ST_UNKNOWN_COMMAND);
        return;
    }
}

// ---- the wrapped key in flash ----

std::optional<std::vector<u32>> VB_SDM_FPGA_MODEL::unwrap_stored_key()
{
    const std::optional<std::vector<u32>> stored = stored_wrapped_key();
    // Empty both when no key is found in the flash and when the PUF does not open it.
    return stored ? m_puf.unwrap(*stored) : std::nullopt;
}

std::optional<std::vector<u32>> VB_SDM_FPGA_MODEL::stored_wrapped_key()
{
    VB_SPI_NOR_FLASH* f = flash(0);
    if (f == nullptr)
        return std::nullopt;
    // Writes that are done by now reach the flash first, and its clock is set to the present
    // before it is read.
    pump();
    u8 id[3] = {};
    flash_command(*f, {OP_RDID}, id, 3);
    if (id[2] < 17 || id[2] > 40)
        return std::nullopt;
    // The key is at the start of the last 64 KB of the flash on chip select 0: an ID byte of 24
    // gives 0xFF0000. The lower bound of 17 above keeps this subtraction from going below zero.
    const u64 address = (u64{1} << id[2]) - SECTOR_BYTES;
    auto read = [&](u64 at, u64 n) {
        std::vector<u8> out = {OP_READ};
        const std::vector<u8> a = address_bytes(*f, at);
        out.insert(out.end(), a.begin() + (f->four_byte_mode() ? 0 : 1), a.end());
        std::vector<u8> bytes(n);
        f->transaction(out, bytes);
        std::vector<u32> words(n / 4);
        for (u64 i = 0; i < words.size(); ++i)
            words[i] = le32(bytes.data() + 4 * i);
        return words;
    };
    const std::vector<u32> head = read(address, 8);
    // The second word is the key's length in words. It is checked before it sets the size of the
    // next read, since the sector may hold something else.
    if (head[1] == 0 || head[1] > VB_SDM_PUF::MAX_KEY_WORDS)
        return std::nullopt;
    return read(address, 4 * (head[1] + VB_SDM_PUF::WKEY_OVERHEAD_WORDS));
}
