/*
 * Models the device as a bit-level state machine that the TAP drives through its callbacks.
 * Update-IR or Update-DR only starts a pulse and notes its start time; the array changes later, in
 * end_pulse(), which the next IR capture, DR capture or reset runs before doing its own work. So a
 * read scan sees the result of the pulse it ended. The selected row in m_address is shared:
 * address scans set it, and program and read scans step it on.
 */
#include "virtual_board/models/zelms_jtag_model.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

namespace {

constexpr u16 ERASED_WORD = 0xFFFF;
constexpr u32 WORD_BITS = 16;
constexpr u32 INFO_SILICON_ID_WORD = 0;
constexpr u32 INFO_SECURITY_WORD = 1;

}  // namespace

VB_ZELMS_JTAG_MODEL::VB_ZELMS_JTAG_MODEL(VB_ZELMS_JTAG_PARAMS params) : m_p(std::move(params))
{
    // The register is as wide as the longest row: rows of 5 and 8 words give 8 words, 128 bits.
    for (u32 words : m_p.row_words) {
        m_rows.emplace_back(words, ERASED_WORD);
        m_register_words = std::max(m_register_words, words);
    }
    // The info row needs its two words in the register.
    m_register_words = std::max<u32>(m_register_words, INFO_SECURITY_WORD + 1);
}

void VB_ZELMS_JTAG_MODEL::set_row(u32 r, std::vector<u16> words)
{
    // Padding or cutting to the row's own length keeps the geometry fixed at construction; at()
    // throws for a row that does not exist.
    words.resize(m_rows.at(r).size(), ERASED_WORD);
    m_rows.at(r) = std::move(words);
}

std::vector<u8> VB_ZELMS_JTAG_MODEL::array_bits() const
{
    const u32 stride = row_register_bits();
    std::vector<u8> bits(vb_bytes_for_bits(static_cast<u64>(stride) * m_rows.size()), 0);
    // With 8-word rows the stride is 128, so word 2 of row 3 starts at bit 3 * 128 + 32 = 416.
    for (u32 r = 0; r < m_rows.size(); ++r)
        for (u32 k = 0; k < m_register_words; ++k)
            vb_set_bits(bits.data(), static_cast<u64>(r) * stride + k * WORD_BITS, WORD_BITS,
                        k < m_rows[r].size() ? m_rows[r][k] : ERASED_WORD);
    return bits;
}

VB_DR_SELECTION VB_ZELMS_JTAG_MODEL::decode(u64 instruction) const
{
    if (m_isp) {
        switch (instruction) {
        case IR_ADDRESS: return VB_DR_SELECTION::reg(REG_ADDRESS, ADDRESS_BITS);
        case IR_PROGRAM: return VB_DR_SELECTION::reg(REG_PROGRAM, row_register_bits());
        case IR_READ: return VB_DR_SELECTION::reg(REG_READ, row_register_bits());
        default: break;
        }
    }
    return VB_DEVICE_MODEL::decode(instruction);
}

u64 VB_ZELMS_JTAG_MODEL::capture_ir()
{
    end_pulse();
    // IEEE 1149.1 wants the two lowest captured IR bits to be 01.
    return 1;
}

void VB_ZELMS_JTAG_MODEL::update_ir(u64 instruction)
{
    if (instruction == IR_ISP_ENABLE) {
        // A repeated enable is not counted as a new entry, but it still moves the selection back
        // to row 0.
        if (!m_isp)
            ++m_isp_entries;
        m_isp = true;
        m_address = 0;
    } else if (instruction == IR_ISP_EXIT) {
        m_isp = false;
    } else if (instruction == IR_ERASE && m_isp) {
        m_pulse = PULSE::ERASE;
        m_pulse_start = now_ns();
    }
}

void VB_ZELMS_JTAG_MODEL::test_logic_reset()
{
    end_pulse();
    m_isp = false;
}

void VB_ZELMS_JTAG_MODEL::capture_dr(u32 register_id, u8* bits, u32 length)
{
    end_pulse();
    switch (register_id) {
    case REG_ADDRESS: vb_set_bits(bits, 0, ADDRESS_BITS, m_address); break;
    case REG_READ:
        for (u32 k = 0; k < m_register_words && (k + 1) * WORD_BITS <= length; ++k)
            vb_set_bits(bits, static_cast<u64>(k) * WORD_BITS, WORD_BITS, read_word(m_address, k));
        break;
    default: break;
    }
}

void VB_ZELMS_JTAG_MODEL::update_dr(u32 register_id, const u8* bits, u32 length)
{
    switch (register_id) {
    case REG_ADDRESS: m_address = static_cast<u32>(vb_get_bits(bits, 0, ADDRESS_BITS)); break;
    // Stepping at Update-DR, after the capture, lets repeated read scans walk the rows without new
    // address loads.
    case REG_READ: next_row(); break;
    case REG_PROGRAM:
        // Words that a short scan does not deliver stay all ones, so the later AND leaves them
        // unchanged in the row.
        m_latch.assign(m_register_words, ERASED_WORD);
        for (u32 k = 0; k < m_register_words && (k + 1) * WORD_BITS <= length; ++k)
            m_latch[k] = static_cast<u16>(vb_get_bits(bits, static_cast<u64>(k) * WORD_BITS, WORD_BITS));
        m_pulse = PULSE::PROGRAM;
        m_pulse_start = now_ns();
        // The row is kept apart because next_row() moves m_address before the pulse ends.
        m_pulse_row = m_address;
        next_row();
        break;
    default: break;
    }
}

void VB_ZELMS_JTAG_MODEL::end_pulse()
{
    const PULSE pulse = m_pulse;
    // Cleared first, so one pulse is judged once however many captures follow.
    m_pulse = PULSE::NONE;
    if (pulse == PULSE::NONE)
        return;
    const u64 lasted = now_ns() - m_pulse_start;
    if (pulse == PULSE::ERASE) {
        if (lasted < m_p.erase_ns) {
            ++m_short_pulses;
            return;
        }
        for (std::vector<u16>& words : m_rows)
            std::fill(words.begin(), words.end(), ERASED_WORD);
        m_security = ERASED_WORD;
        m_address = 0;
        ++m_erases;
        return;
    }
    if (lasted < m_p.program_ns) {
        ++m_short_pulses;
        return;
    }
    ++m_program_pulses;
    if (is_array_row(m_pulse_row)) {
        std::vector<u16>& words = m_rows[m_pulse_row];
        // Programming 0xFF0F over 0xFFF0 leaves 0xFF00. The latch is never shorter than the row,
        // as it has the longest row's length.
        for (u32 k = 0; k < words.size(); ++k)
            words[k] &= m_latch[k];
    } else if (m_pulse_row == INFO_ROW) {
        // Only the security word can change here; the latched silicon-ID word is dropped.
        m_security &= m_latch[INFO_SECURITY_WORD];
    }
}

void VB_ZELMS_JTAG_MODEL::next_row()
{
    // With 32 rows, row 31 steps to 32, which is no array row, so the selection stops there.
    // INFO_ROW never moves.
    if (is_array_row(m_address))
        ++m_address;
}

u16 VB_ZELMS_JTAG_MODEL::read_word(u32 address, u32 k) const
{
    if (address == INFO_ROW) {
        if (k == INFO_SILICON_ID_WORD)
            return m_p.silicon_id;
        if (k == INFO_SECURITY_WORD)
            return m_security;
        return ERASED_WORD;
    }
    // Tested before the security, so missing words read as ones on a secured device too.
    if (!is_array_row(address) || k >= m_rows[address].size())
        return ERASED_WORD;
    return secured() ? 0 : m_rows[address][k];
}
