/*
 * Emulates a processor's debug node, through which scans halt the processor, fill and read its
 * RAM, and start a flash program from an image left there. An address scan sets m_address, which
 * write and read streams use as their starting point and move forward when they end. A run request
 * is taken only while halted, and builds the program from the image header once the image passes
 * its checks. Instruction, capture, stream and idle entry points call advance(), so the program
 * catches up with the board's time as scans arrive.
 */
#include "virtual_board/hub/vb_soft_cpu_node.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u32 REG_STATUS = 1, REG_ADDRESS = 2, REG_WRITE = 3, REG_READ = 4;
constexpr char IMAGE_TAG[8] = {'L', 'U', 'M', 'O', 'F', 'L', 'S', 'H'};
constexpr u32 IMAGE_HEADER_BYTES = 32;

u32 crc32(const u8* data, u64 n)
{
    // Bitwise reflected CRC-32: the mask 0 - (crc & 1) is all ones when the low bit is set and
    // zero otherwise, so the polynomial is applied without a branch.
    u32 crc = 0xFFFFFFFFu;
    for (u64 i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

VB_SOFT_CPU_NODE::VB_SOFT_CPU_NODE(VB_SOFT_CPU_PARAMS params) : m_p(params), m_ram(params.ram_bytes, 0) {}

VB_SOFT_CPU_NODE::~VB_SOFT_CPU_NODE() = default;

void VB_SOFT_CPU_NODE::attach_cfi_flash(VB_CFI_FLASH* flash) { m_cfi = flash; }

void VB_SOFT_CPU_NODE::attach_spi_flash(VB_SPI_NOR_FLASH* flash) { m_spi = flash; }

u32 VB_SOFT_CPU_NODE::ram_word(u32 address) const
{
    // Widened to 64 bits so an address near the top, such as 0xFFFFFFFE, cannot wrap past the
    // check; a word not wholly inside RAM reads as 0.
    if (u64(address) + 4 > m_ram.size())
        return 0;
    u32 v;
    std::memcpy(&v, m_ram.data() + address, 4);
    return v;
}

bool VB_SOFT_CPU_NODE::image_valid() const
{
    if (m_ram.size() < IMAGE_HEADER_BYTES + 4 || std::memcmp(m_ram.data(), IMAGE_TAG, sizeof IMAGE_TAG) != 0)
        return false;
    const u32 n = ram_word(12);
    // The length at byte 12 counts the header and the trailing CRC word, so it is at least 36;
    // this also keeps n - 4 below from wrapping.
    if (ram_word(8) != 1 || n < IMAGE_HEADER_BYTES + 4 || n > m_ram.size())
        return false;
    if (crc32(m_ram.data(), n - 4) != ram_word(n - 4))
        return false;
    // Mailbox and buffers must lie in RAM, clear of the image.
    const u64 buffer_bytes = ram_word(28);
    for (u32 at : {ram_word(16), ram_word(20), ram_word(24)}) {
        const u64 size = at == ram_word(16) ? 64 : buffer_bytes;
        // An area may end exactly at the end of RAM: with 0x10000 bytes of RAM, a 0x4000-byte
        // buffer at 0xC000 passes and one at 0xC004 does not.
        if (at < n || at + size > m_ram.size())
            return false;
    }
    return true;
}

void VB_SOFT_CPU_NODE::advance()
{
    if (m_program)
        m_program->advance(now_ns());
}

void VB_SOFT_CPU_NODE::update_instruction(u32 instruction)
{
    // The program gets its time up to now before a halt or reset can discard it.
    advance();
    if (!answers())
        return;
    switch (instruction) {
    case INS_HALT:
        if (!m_never_stops) {
            if (m_state != STATE::HALTED)
                ++m_halts;
            m_state = STATE::HALTED;
            m_program.reset();
        }
        break;
    case INS_RUN:
        if (m_state != STATE::HALTED)
            break;
        // A refused image leaves the processor halted; the flag shows in the status until a later
        // run succeeds or a reset clears it.
        if (!image_valid()) {
            m_rejected_flag = true;
            ++m_rejected;
            break;
        }
        m_rejected_flag = false;
        m_state = STATE::LOADED;
        {
            VB_SOFT_CPU_FLASH_PROGRAM::LAYOUT layout;
            layout.mailbox = ram_word(16);
            layout.buffer[0] = ram_word(20);
            layout.buffer[1] = ram_word(24);
            layout.buffer_bytes = ram_word(28);
            m_program = std::make_unique<VB_SOFT_CPU_FLASH_PROGRAM>(m_ram, layout, m_cfi, m_spi, m_p.bus_cycle_ns, now_ns());
        }
        break;
    case INS_RESET:
        ++m_resets;
        m_program.reset();
        m_state = STATE::OWN;
        m_rejected_flag = false;
        break;
    default:
        break;
    }
}

VB_DR_SELECTION VB_SOFT_CPU_NODE::data_register(u32 instruction) const
{
    if (!answers())
        return VB_DR_SELECTION::bypass();
    switch (instruction) {
    case INS_STATUS: return VB_DR_SELECTION::reg(REG_STATUS, 32);
    case INS_ADDRESS: return VB_DR_SELECTION::reg(REG_ADDRESS, 32);
    case INS_WRITE: return VB_DR_SELECTION::stream(REG_WRITE);
    case INS_READ: return VB_DR_SELECTION::stream(REG_READ);
    default: return VB_DR_SELECTION::bypass();
    }
}

void VB_SOFT_CPU_NODE::capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length)
{
    (void)instruction;
    advance();
    u32 value = 0;
    if (register_id == REG_STATUS) {
        // A loaded program reports running and loaded together; the processor's own code reports
        // running alone.
        value = m_state == STATE::HALTED ? STATUS_HALTED : STATUS_RUNNING;
        if (m_state == STATE::LOADED)
            value |= STATUS_LOADED;
        if (m_rejected_flag)
            value |= STATUS_REJECTED;
    } else if (register_id == REG_ADDRESS) {
        value = m_address;
    }
    vb_set_bits(bits, 0, std::min<u32>(length, 32), value);
}

void VB_SOFT_CPU_NODE::update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length)
{
    (void)instruction;
    if (register_id == REG_ADDRESS)
        m_address = static_cast<u32>(vb_get_bits(bits, 0, std::min<u32>(length, 32)));
}

void VB_SOFT_CPU_NODE::stream_capture(u32 instruction, u32 register_id)
{
    (void)instruction, (void)register_id;
    advance();
    m_stream_bits = 0;
    // Each scan must find its own start bit, while the blocks within one scan share the sync
    // state.
    m_synced = false;
}

void VB_SOFT_CPU_NODE::stream_write(u32 instruction, u32 register_id, const u8* tdi, u64 offset, u64 n)
{
    (void)instruction;
    if (register_id != REG_WRITE)
        return;
    // The bypass bits of the other devices reach the node first: the data begins after
    // the first 1 (its start bit).
    u64 skip = 0;
    while (!m_synced && skip < n) {
        m_synced = vb_get_bit(tdi, offset + skip);
        ++skip;
    }
    if (!m_synced)
        return;
    // With n = 40 and the first 1 at bit 2, skip is 3 and 37 data bits remain.
    const u64 data_bits = n - skip;
    const u64 ram_bits = u64(m_ram.size()) * 8;
    const u64 first = u64(m_address) * 8 + m_stream_bits;
    if (first < ram_bits && data_bits > 0)
        vb_copy_bits(m_ram.data(), first, tdi, offset + skip, std::min(data_bits, ram_bits - first));
    // Bits beyond the end of RAM are dropped but still counted, so the position follows the scan.
    m_stream_bits += data_bits;
    // The program sees a command as soon as its words are in RAM.
    advance();
}

void VB_SOFT_CPU_NODE::stream_read(u32 instruction, u32 register_id, u8* tdo, u64 offset, u64 n)
{
    (void)instruction;
    if (register_id != REG_READ) {
        vb_fill_bits(tdo, offset, n, false);
        return;
    }
    const u64 ram_bits = u64(m_ram.size()) * 8;
    const u64 first = u64(m_address) * 8 + m_stream_bits;
    const u64 inside = first < ram_bits ? std::min(n, ram_bits - first) : 0;
    if (inside > 0)
        vb_copy_bits(tdo, offset, m_ram.data(), first, inside);
    if (inside < n)
        vb_fill_bits(tdo, offset + inside, n - inside, false);
    m_stream_bits += n;
}

void VB_SOFT_CPU_NODE::stream_update(u32 instruction, u32 register_id)
{
    (void)instruction;
    if (register_id == REG_WRITE || register_id == REG_READ)
        m_address += static_cast<u32>(m_stream_bits / 32 * 4);
    m_stream_bits = 0;
    advance();
}

void VB_SOFT_CPU_NODE::run_test_idle(u64 clocks)
{
    (void)clocks;
    advance();
}
