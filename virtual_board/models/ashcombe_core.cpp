/*
 * Holds the less frequent paths of the flash core: instruction loads, counted idle clocks, erases,
 * and the captures and updates that the header's inline paths pass on. Nothing runs in the
 * background: an erase fills its words at once and sets a busy time, and the next hook that
 * settles after that time ends it. Instruction, mode and idle clocks together decide which scans
 * take effect.
 */
#include "virtual_board/models/ashcombe_core.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

namespace {

constexpr u32 MODE_BITS = 2, ADDRESS_BITS = 23, ARM_BITS = 2;
constexpr u32 CAPTURE_OK = 2;  // 10b
constexpr u32 SILICON_ID_VALID = 1u << 1;

}  // namespace

VB_ASHCOMBE_CORE::VB_ASHCOMBE_CORE(VB_ASHCOMBE_PARAMS params, const VB_DEVICE_MODEL& clock)
    : m_p(std::move(params)), m_clock(clock), m_words(m_p.words, 0xFFFF)
{
}

// A VANQE leaves ISP once its erase has ended.
void VB_ASHCOMBE_CORE::settle_erase()
{
    if (!busy()) {
        m_erasing = false;
        update_plain();
        if (m_p.vanqe)
            m_mode = 0;
    }
}

std::optional<VB_DR_SELECTION> VB_ASHCOMBE_CORE::decode(u64 instruction) const
{
    if (instruction == m_p.ins_isp_mode)
        return VB_DR_SELECTION::reg(MODE, MODE_BITS);
    // A const method cannot settle, so it works out what settling would do: a VANQE whose erase
    // time has passed has already left ISP, though m_mode is not yet 0.
    const bool erase_ended = m_p.vanqe && m_erasing && !busy();
    if (m_mode == 0 || erase_ended)
        return std::nullopt;
    if (instruction == m_p.ins_address)
        return VB_DR_SELECTION::reg(ADDRESS, ADDRESS_BITS);
    if (instruction == m_p.ins_silicon_id)
        return VB_DR_SELECTION::reg(SILICON_ID, READ_BITS);
    if (instruction == m_p.ins_erase)
        return VB_DR_SELECTION::reg(ERASE, ADDRESS_BITS);
    if (instruction == m_p.ins_program)
        return VB_DR_SELECTION::reg(PROGRAM, WORD_BITS);
    if (instruction == m_p.ins_read)
        return VB_DR_SELECTION::reg(READ, READ_BITS);
    if (m_p.vanqe && instruction == m_p.ins_arm_erase)
        return VB_DR_SELECTION::reg(ARM, ARM_BITS);
    return std::nullopt;
}

void VB_ASHCOMBE_CORE::update_ir(u64 instruction)
{
    m_latched.reset();
    settle();
    m_history.add(instruction);
    m_instruction = instruction;
    m_start_clocks = 0;
    m_isp_clocks = instruction == m_p.ins_isp_mode ? std::optional<u64>(0) : std::nullopt;
    // Reads m_isp_clocks, so it must follow the assignment above; while counting is on, every idle
    // batch reaches count_idle_clocks.
    set_idle_counted(m_isp_clocks || instruction == m_p.ins_start);
    m_erase_armed = instruction == m_p.ins_erase;
    if (instruction == m_p.ins_exit)
        m_mode = 0;
}

void VB_ASHCOMBE_CORE::count_idle_clocks(u64 clocks)
{
    // With counting on, run_test_idle does not count down for a latched word, so its two clocks
    // are added up here.
    if (m_latched) {
        m_latched_clocks += clocks;
        if (m_latched_clocks >= PROGRAM_START_CLOCKS)
            start_latched();
    }
    // The device counts TCK cycles: two in Run-Test/Idle after the instruction enter ISP
    // however a cable groups them, unless a mode was written first.
    if (m_isp_clocks) {
        *m_isp_clocks += clocks;
        if (*m_isp_clocks >= 2 && !m_p.vanqe)
            m_mode = 3;
    }
    if (m_instruction == m_p.ins_start && m_mode == 0) {
        m_start_clocks += clocks;
        // True only for the batch that crosses the threshold: 200 clocks then 100 gives 300 now
        // and 200 before, so one start; 50 more gives 300 before and adds none. A device too small
        // to have the configuration word reads it as ones and does not start.
        if (m_start_clocks >= START_CLOCKS && m_start_clocks - clocks < START_CLOCKS &&
            ((m_words.size() > CONFIGURATION_WORD ? m_words[CONFIGURATION_WORD] : 0xFFFF) >> CONFIGURATION_BIT & 1u) == 0)
            ++m_configurations;
    }
}

// Needs m_stuck set and w in range, both checked by read_word. The stored word stays intact:
// 0xFFFF with bit 3 stuck reads 0xFFF7.
u16 VB_ASHCOMBE_CORE::stuck_word(u32 w) const
{
    const u16 v = m_words[w];
    return m_stuck->first == w ? static_cast<u16>(v & ~(1u << m_stuck->second)) : v;
}

void VB_ASHCOMBE_CORE::capture_dr_settled(u32 register_id, u8* bits, u32 length)
{
    m_latched.reset();
    settle();
    switch (register_id) {
    case READ:
        if (reads_in(m_mode))
            capture_read(bits, length);
        break;
    case PROGRAM:
        // Also records whether the device was ready, which decides if latch_word accepts this
        // scan's write.
        capture_status(bits, length, status_bits());
        break;
    case MODE:
    case ADDRESS:
    case ARM:
        vb_set_bits(bits, 0, std::min(length, 2u), CAPTURE_OK);
        break;
    case SILICON_ID:
        if (m_mode == 2 && m_address <= 1) {
            // For ID 0x00A4, address 0 gives byte 0x00 and captures 0x002; address 1 gives 0xA4
            // and captures 0x292.
            const u32 byte = m_address == 0 ? m_p.silicon_id >> 8 : m_p.silicon_id & 0xFF;
            vb_set_bits(bits, 0, std::min(length, 10u), SILICON_ID_VALID | byte << 2);
        }
        break;
    case ERASE:
        // Written directly rather than through capture_status, so an erase status read leaves
        // m_write_taken alone.
        vb_set_bits(bits, 0, std::min(length, 2u), status_bits());
        break;
    default:
        break;
    }
}

void VB_ASHCOMBE_CORE::update_dr_settled(u32 register_id, const u8* bits, u32 length)
{
    settle();
    switch (register_id) {
    case PROGRAM:
        latch_word(length >= WORD_BITS ? static_cast<u16>(bits[0] | bits[1] << 8)
                                       : static_cast<u16>(vb_get_bits(bits, 0, length)));
        break;
    case MODE: {
        // Stops the ISP clock count whatever value is written, or later idle clocks would replace
        // the chosen mode with 3.
        m_isp_clocks.reset();
        set_idle_counted(m_instruction == m_p.ins_start);
        const u32 mode = static_cast<u32>(vb_get_bits(bits, 0, std::min(length, MODE_BITS)));
        if (mode == 1 || mode == 2) {
            m_mode = mode;
            m_vanqe_armed = false;
        }
        break;
    }
    case ADDRESS:
        m_address = static_cast<u32>(vb_get_bits(bits, 0, std::min(length, ADDRESS_BITS)));
        break;
    case ARM:
        if (vb_get_bits(bits, 0, std::min(length, ARM_BITS)) == 1)
            m_vanqe_armed = true;
        break;
    case ERASE: {
        const u32 start = static_cast<u32>(vb_get_bits(bits, 0, std::min(length, ADDRESS_BITS)));
        // The address must be exactly a block's start; one inside a block erases nothing.
        const auto at = std::find(m_p.block_starts.begin(), m_p.block_starts.end(), start);
        // One erase per load of the instruction; later scans of the register read status.
        if (!erases_in(m_mode) || !m_erase_armed || busy() || at == m_p.block_starts.end())
            break;
        // Spent before the arm check, so a VANQE write refused for want of arming also needs the
        // instruction loaded again.
        m_erase_armed = false;
        if (m_p.vanqe && !m_vanqe_armed) {
            ++m_ignored_erases;
            break;
        }
        // Relies on ascending starts: with 0, 0x2000 and 0x4000, erasing 0x2000 fills up to
        // 0x3FFF, and the last block runs to the end of the flash.
        const u32 end = at + 1 == m_p.block_starts.end() ? m_p.words : *(at + 1);
        std::fill(m_words.begin() + start, m_words.begin() + std::min(end, m_p.words), u16{0xFFFF});
        m_busy_until_ns = now() + m_p.block_erase_ns;
        m_erasing = true;
        // Sends the word registers through the settling hooks until the erase has ended.
        update_plain();
        ++m_block_erases;
        m_erased_blocks.push_back(start);
        break;
    }
    default:
        break;
    }
}
