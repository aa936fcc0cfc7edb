/*
 * Serves the DR scans of a NAND loader node: data_register picks the register, capture_dr fills it
 * from the flash or the node's own state, and update_dr passes shifted words to the flash as data,
 * command or address cycles stamped with now_ns(). Captures have side effects: an information read
 * counts towards the grant, and a header read moves the header index. Header readiness is the
 * distance of idle_clocks() from m_idle_mark, which an instruction load and a header capture both
 * set anew.
 */
#include "virtual_board/hub/npfl_loader_node.h"

#include "virtual_board/hub/vb_register_word.h"
#include "virtual_board/vb_bits.h"

#include <algorithm>

namespace {

constexpr u32 BASE_INSTRUCTION = 16;
constexpr u32 GROUP_WORDS = 32;
constexpr u32 PART_WORDS = 512;

// The values double as DR register ids, so data_register and the capture and update switches must
// agree on them.
enum MODE : u32 { NEUTRAL = 0, INFO = 1, DATA_WRITE = 2, DATA_READ = 3, COMMAND = 4, ADDRESS = 5, HEADER = 6 };

}  // namespace

VB_NPFL_NODE::VB_NPFL_NODE(VB_NPFL_NODE_PARAMS params, VB_NAND_FLASH& nand) : m_p(params), m_nand(nand)
{
    m_p.rba_start_units &= 0x3FFF;
}

u32 VB_NPFL_NODE::info_word() const
{
    // A negative small_page means the NAND's own page kind is used.
    const bool small = m_p.small_page >= 0 ? m_p.small_page != 0 : m_nand.params().small_page;
    u32 word = m_p.rba_start_units & 0x3FFF;
    if (!small)
        word |= 1u << 14;
    if (bus_width() == 16)
        word |= 1u << 15;
    // capture_other counts a read after building its word, so with grant_after = 2 the first two
    // reads show this bit clear and the third shows it set.
    if (!never_grant() && m_info_reads >= m_p.grant_after)
        word |= 1u << 16;
    return word;
}

void VB_NPFL_NODE::update_instruction(u32 instruction)
{
    // Instructions outside 16..22 fall back to neutral. Each load also restarts the header
    // sequence at byte 0 and its idle wait.
    m_mode = instruction >= BASE_INSTRUCTION && instruction <= BASE_INSTRUCTION + HEADER ? instruction - BASE_INSTRUCTION
                                                                                          : NEUTRAL;
    m_header_index = 0;
    m_idle_mark = idle_clocks();
}

VB_DR_SELECTION VB_NPFL_NODE::data_register(u32 instruction) const
{
    if (instruction < BASE_INSTRUCTION + INFO || instruction > BASE_INSTRUCTION + HEADER)
        return VB_DR_SELECTION::bypass();
    const u32 mode = instruction - BASE_INSTRUCTION;
    if (mode == INFO)
        return VB_DR_SELECTION::reg(mode, INFO_BITS);
    if (mode == HEADER)
        return VB_DR_SELECTION::reg(mode, 8);
    if (mode != DATA_READ)
        return VB_DR_SELECTION::write_only(mode, bus_width());  // data, commands and addresses go in only
    return VB_DR_SELECTION::reg(mode, bus_width());
}

// Needs index below 4, which keeps the group within the 16 of a part. With 1024 data words of two
// bytes there are two parts, and index 1 with g = 1 is group 5: words 160..191 and 672..703. If
// all those bytes are 0xFF, it adds 0x44.
u8 VB_NPFL_NODE::header_byte(u32 index) const
{
    const std::vector<u8>& reg = m_nand.page_register();
    const u32 bytes_per_word = bus_width() / 8;
    const u32 data_words = m_nand.data_bytes_per_page() / bytes_per_word;
    const u32 parts = data_words / PART_WORDS;
    u8 header = 0;
    for (u32 g = 0; g < 4; ++g) {
        const u32 group = 4 * index + g;
        // With no whole part there is nothing to compare, so both flags start false and the group
        // is not taken for uniform.
        bool all_ones = parts != 0, all_zeros = parts != 0;
        for (u32 part = 0; part < parts; ++part)
            for (u32 w = 0; w < GROUP_WORDS; ++w) {
                const u64 at = (u64(part) * PART_WORDS + group * GROUP_WORDS + w) * bytes_per_word;
                for (u32 b = 0; b < bytes_per_word; ++b) {
                    all_ones = all_ones && reg[at + b] == 0xFF;
                    all_zeros = all_zeros && reg[at + b] == 0x00;
                }
            }
        if (all_ones || all_zeros)
            header |= static_cast<u8>((0x80 >> g) | (all_ones ? (0x08 >> g) : 0));
    }
    return header;
}

// Data scans (one a bus cycle) take the short way: the rest keeps its registers off them,
// and a write's capture (nearly every scan of a program) leaves at once.
void VB_NPFL_NODE::capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length)
{
    if (register_id == DATA_READ)
        return capture_read(bits, length);
    if (register_id == INFO || register_id == HEADER)
        capture_other(instruction, register_id, bits, length);
}

void VB_NPFL_NODE::capture_read(u8* bits, u32 length)
{
    vb_set_register_word(bits, std::min<u32>(length, 32), m_nand.read_data(now_ns()));
}

void VB_NPFL_NODE::capture_other(u32 instruction, u32 register_id, u8* bits, u32 length)
{
    (void)instruction;
    u32 value = 0;
    switch (register_id) {
    case INFO:
        value = info_word();
        ++m_info_reads;
        break;
    case HEADER:
        ++m_header_reads;
        if (idle_clocks() - m_idle_mark < HEADER_IDLE_CLOCKS || m_header_index >= 4) {
            ++m_early_header_reads;
            value = HEADER_NOT_READY;
        } else {
            value = header_byte(m_header_index);
        }
        // The index moves on after a refused scan too: if the first scan comes too early, the next
        // one, after a full wait, returns byte 1. Going back to byte 0 takes an instruction load
        // or a reset.
        ++m_header_index;
        m_idle_mark = idle_clocks();
        break;
    default:
        return;
    }
    vb_set_bits(bits, 0, std::min<u32>(length, 32), value);
}

void VB_NPFL_NODE::update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length)
{
    (void)instruction;
    // Command and address cycles use only the low byte of this value. Updates of the information,
    // header and read registers fall through to the default and change nothing.
    const u32 value = static_cast<u32>(vb_register_word(bits, std::min<u32>(length, 32)));
    if (register_id == DATA_WRITE)
        return m_nand.write_data(value, now_ns());
    switch (register_id) {
    case COMMAND:
        m_nand.command(static_cast<u8>(value), now_ns());
        break;
    case ADDRESS:
        m_nand.address(static_cast<u8>(value), now_ns());
        break;
    default:
        break;
    }
}

// m_info_reads is kept, so a grant already reached still shows in the information word after a
// reset.
void VB_NPFL_NODE::test_logic_reset()
{
    m_mode = NEUTRAL;
    m_header_index = 0;
}
