// The SDM's smaller services: partial reconfiguration, the volatile fuse shadow, the
// service root key, the fabric clear and the trace level, and the faults of a fuse
// row that does not blow and of a device that leaves the chain.
#include "virtual_board/models/sdm_fpga_model.h"

#include <boost/crc.hpp>

namespace {
constexpr u64 STREAM_HEADER_BYTES = 20;
constexpr u64 SECTION_HEADER_BYTES = 20;
constexpr u64 PARTIAL_PREFIX_BYTES = 8;  // base design ID, region offset
constexpr u32 MAX_TRACE_LEVEL = 7;

u32 le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

u32 crc32_of(const u8* p, std::size_t n)
{
    boost::crc_32_type crc;
    crc.process_bytes(p, n);
    return crc.checksum();
}

// Unpacks n bytes, the low byte of each word first; n = 5 takes all of words[first] and the lowest
// byte of the next word. The caller must make sure that the words cover n bytes.
std::string bytes_of(const std::vector<u32>& words, std::size_t first, u32 n)
{
    std::string out(n, '\0');
    for (u32 k = 0; k < n; ++k)
        out[k] = static_cast<char>(words[first + k / 4] >> (8 * (k % 4)));
    return out;
}
}  // namespace

// Drops the volatile state; m_fuses and m_srk_fused are left alone, so burned rows and a fused key
// outlast the cycle.
void VB_SDM_FPGA_MODEL::power_cycle()
{
    m_volatile_key.clear();
    std::fill(m_fuse_shadow.begin(), m_fuse_shadow.end(), 0u);
    m_srk_volatile = {};
    m_trace_level = 0;
    m_firmware_loaded = false;
    m_base_design = 0;
    clear_configuration();
}

// Returns true when the command was dealt with here, refusals included, and false when it belongs
// to none of these services.
bool VB_SDM_FPGA_MODEL::service_command(u32 command, const std::vector<u32>& payload)
{
    // The count goes down only for the chosen command; with m_vanish_after at 3 the third such
    // command takes the device off the chain, unanswered.
    if (m_vanish_board != nullptr && command == m_vanish_command && --m_vanish_after == 0) {
        // Off the chain when this scan's cycle ends; the command is not taken.
        m_vanish_board->disconnect_device(*this);
        m_vanish_board = nullptr;
        m_silent = true;
        return true;
    }
    // Sorted out before the firmware check, so that a foreign command returns false instead of
    // drawing ST_NO_FIRMWARE.
    switch (command) {
    case CMD_PR_BEGIN:
    case CMD_FUSE_WRITE_VOLATILE:
    case CMD_SRK_WRITE:
    case CMD_SRK_STATUS:
    case CMD_DEVICE_CLEAR:
    case CMD_TRACE_LEVEL:
        break;
    default:
        return false;
    }
    if (!m_firmware_loaded) {
        respond(command, ST_NO_FIRMWARE);
        return true;
    }
    switch (command) {
    case CMD_PR_BEGIN:
        pr_begin();
        respond(command, ST_OK);
        return true;
    case CMD_FUSE_WRITE_VOLATILE: {
        // {row, bits}: the shadow takes the bits until a power cycle.
        if (payload.size() != 2 || payload[0] >= m_fuse_shadow.size()) {
            respond(command, ST_BAD_ARGUMENT);
            return true;
        }
        // One bit outside the row's mask refuses the whole write: mask 0x0F with bits 0x11 leaves
        // 0x10, and bit 0 is not set either.
        if ((payload[1] & ~m_sp.fuses[payload[0]].write_mask) != 0) {
            respond(command, ST_FUSE_REFUSED);
            return true;
        }
        m_fuse_shadow[payload[0]] |= payload[1];
        respond(command, ST_OK);
        return true;
    }
    // The size test has to come first, or payload.size() - 2 would wrap. Four words carry at most
    // 8 entropy bytes, so a count of 9 is refused.
    case CMD_SRK_WRITE: {
        // {flags (bit 0: volatile), entropy bytes, entropy...}
        if (payload.size() < 2 || payload[1] > (payload.size() - 2) * 4) {
            respond(command, ST_BAD_ARGUMENT);
            return true;
        }
        const bool is_volatile = (payload[0] & 1) != 0;
        SERVICE_ROOT_KEY& key = is_volatile ? m_srk_volatile : m_srk_fused;
        // The fused key is written once; the volatile one can be replaced.
        if (!is_volatile && key.held) {
            respond(command, ST_ALREADY_PROGRAMMED);
            return true;
        }
        key.held = true;
        key.entropy = bytes_of(payload, 2, payload[1]);
        respond(command, ST_OK);
        return true;
    }
    case CMD_SRK_STATUS:
        respond(command, ST_OK, {(m_srk_volatile.held ? 1u : 0u) | (m_srk_fused.held ? 2u : 0u)});
        return true;
    case CMD_DEVICE_CLEAR:
        clear_configuration();
        m_base_design = 0;
        ++m_device_clears;
        respond(command, ST_OK);
        return true;
    case CMD_TRACE_LEVEL:
        if (payload.size() != 1 || payload[0] > MAX_TRACE_LEVEL) {
            respond(command, ST_BAD_ARGUMENT);
            return true;
        }
        m_trace_level = payload[0];
        respond(command, ST_OK, {m_trace_level});
        return true;
    default:
        return false;
    }
}

// True means that the command has been answered here, so a caller that gets it must not burn the
// row or respond again.
bool VB_SDM_FPGA_MODEL::fuse_fault(u32 command, u32 row, u32 bits)
{
    const auto fault = m_fuse_faults.find(row);
    if (fault == m_fuse_faults.end())
        return false;
    if (fault->second == FUSE_FAULT::BURN_FAILS) {
        respond(command, ST_FUSE_BURN_FAILED);
    } else {
        // Only the lowest bit asked for takes.
        m_fuses[row] |= bits & (~bits + 1);
        // For bits = 0x0C the line above sets just 0x04, yet the answer is ST_OK; the shortfall
        // shows only in the row's contents.
        respond(command, ST_OK);
    }
    return true;
}

// ---- partial reconfiguration ----

void VB_SDM_FPGA_MODEL::pr_begin()
{
    open_stream(true);
}

void VB_SDM_FPGA_MODEL::open_stream(bool partial)
{
    m_pr_mode = partial;
    m_config_open = true;
    m_config_failed = false;
    m_config_error = CE_NONE;
    m_stream.clear();
    m_parsed = 0;
    m_header_done = false;
    m_sections_left = 0;
    m_section_count = 0;
    m_config_busy_until_ns = now_ns();
}

void VB_SDM_FPGA_MODEL::pr_fail(u32 error)
{
    // A refused partial stream leaves the running design as it was.
    m_config_failed = true;
    m_config_error = error;
}

// Checks the whole collected stream, then writes it; the first failing check sets the error, and
// no configuration bit is written before the last one passes.
void VB_SDM_FPGA_MODEL::pr_end()
{
    m_config_open = false;
    m_pr_mode = false;
    const std::vector<u8> stream = std::move(m_stream);
    m_stream.clear();
    const u8* p = stream.data();
    const u64 n = stream.size();
    // Guarantees the 40 bytes of both headers, which the le32 reads below rely on.
    if (n < STREAM_HEADER_BYTES + SECTION_HEADER_BYTES)
        return pr_fail(CE_INCOMPLETE);
    if (le32(p) != STREAM_MAGIC || le32(p + 4) != 1 || crc32_of(p, 16) != le32(p + 16) || le32(p + 12) != 1)
        return pr_fail(CE_BAD_HEADER);
    const u8* s = p + STREAM_HEADER_BYTES;
    const u32 kind = le32(s), target = le32(s + 4), subdevice = le32(s + 8), length = le32(s + 12), crc = le32(s + 16);
    if (kind != SECTION_PARTIAL)
        return pr_fail(CE_SECTION_ORDER);
    if ((target & 0x0FFFFFFFu) != (params().idcode & 0x0FFFFFFFu))
        return pr_fail(CE_TARGET_ID);
    if (subdevice != m_sp.subdevice_id)
        return pr_fail(CE_SUBDEVICE_ID);
    // Data is padded to whole words: length 13 occupies 16 bytes. The sum is done in 64 bits
    // because a length near 2^32 would wrap to a small value in 32.
    const u64 padded = (u64{length} + 3) & ~u64{3};
    if (n != STREAM_HEADER_BYTES + SECTION_HEADER_BYTES + padded)
        return pr_fail(n < STREAM_HEADER_BYTES + SECTION_HEADER_BYTES + padded ? CE_INCOMPLETE : CE_BAD_HEADER);
    const u8* data = s + SECTION_HEADER_BYTES;
    if (crc32_of(data, length) != crc)
        return pr_fail(CE_SECTION_CRC);
    if (!conf_done() || m_base_design == 0)
        return pr_fail(CE_NOT_CONFIGURED);
    if (m_reject)
        return pr_fail(CE_REJECTED);
    // The prefix reads and the subtraction below need these 8 bytes; a shorter length would wrap
    // region to a huge value.
    if (length < PARTIAL_PREFIX_BYTES)
        return pr_fail(CE_BAD_HEADER);
    if (le32(data) != m_base_design)
        return pr_fail(CE_BASE_DESIGN);
    const u64 offset = le32(data + 4);
    const u64 region = length - PARTIAL_PREFIX_BYTES;
    const u64 fabric_bytes = (params().config_bits + 7) / 8;
    // Testing offset first keeps fabric_bytes - offset from wrapping. With 1000 fabric bytes and
    // offset 900, a region of 100 fits and 101 is refused.
    if (region == 0 || offset > fabric_bytes || region > fabric_bytes - offset)
        return pr_fail(CE_REGION);
    write_configuration_bits(offset * 8, data + PARTIAL_PREFIX_BYTES, region * 8);
    ++m_section_count;
    ++m_partial_reconfigurations;
}
