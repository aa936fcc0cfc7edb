/*
 * Simulates an in-system programmable device whose erase and program operations are timed pulses.
 * An address scan sets m_address, a data scan fills m_latch, and update_ir() starts a pulse when
 * the erase or program instruction is loaded. The next instruction, capture or TAP reset calls
 * end_pulse(), which compares the simulated time elapsed with the device's limits and only then
 * changes m_rows. The array therefore keeps its old contents while a pulse runs, and a pulse cut
 * short alters nothing but a counter.
 */
#include "virtual_board/models/zelmae_model.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

// There is one row for each of the address_bits addresses, not just the erasable ones, so the
// factory rows exist from the start, filled with ones.
VB_ZELMAE_MODEL::VB_ZELMAE_MODEL(VB_ZELMAE_PARAMS params)
    : m_p(std::move(params)),
      m_rows(m_p.address_bits, std::vector<u8>(vb_bytes_for_bits(m_p.data_bits), 0xFF)),
      m_latch(vb_bytes_for_bits(m_p.data_bits), 0xFF),
      m_core_pins(vb_bytes_for_bits(m_p.bsr_cells), 0),
      m_preload(vb_bytes_for_bits(3 * m_p.bsr_cells), 0)
{
    // Bits past the register in the last byte stay 0, so rows compare as vectors.
    for (auto& row : m_rows)
        if (m_p.data_bits % 8 != 0)
            row.back() &= static_cast<u8>((1u << (m_p.data_bits % 8)) - 1);
    // The latch needs the same mask as the rows: with 161 data bits, the last byte keeps only bit
    // 0.
    if (m_p.data_bits % 8 != 0)
        m_latch.back() &= static_cast<u8>((1u << (m_p.data_bits % 8)) - 1);
}

void VB_ZELMAE_MODEL::set_raw_bit(u32 address, u32 bit, bool value) { vb_set_bit(m_rows.at(address).data(), bit, value); }

bool VB_ZELMAE_MODEL::raw_bit(u32 address, u32 bit) const { return vb_get_bit(m_rows.at(address).data(), bit); }

std::vector<u8> VB_ZELMAE_MODEL::pins() const
{
    // Outside ISP, or without a clamp, the core drives the pins.
    if (!m_isp || !m_clamp)
        return m_core_pins;
    // Output cell of each pin: bit 3·cell + 1 of the preload.
    std::vector<u8> out(vb_bytes_for_bits(m_p.bsr_cells), 0);
    for (u32 c = 0; c < m_p.bsr_cells; ++c)
        vb_set_bit(out.data(), c, vb_get_bit(m_clamp->data(), 3 * c + 1));
    return out;
}

char VB_ZELMAE_MODEL::pin(u32 cell) const
{
    if (cell >= m_p.bsr_cells)
        return 'Z';
    // pins() gives an output value even for a cell that is not enabled; the enable bit, 3 * cell +
    // 2, is examined only here.
    if (m_isp && m_clamp && !vb_get_bit(m_clamp->data(), 3 * cell + 2))
        return 'Z';
    return vb_get_bit(pins().data(), cell) ? '1' : '0';
}

VB_DR_SELECTION VB_ZELMAE_MODEL::decode(u64 instruction) const
{
    if (instruction == m_p.ins_sample)
        return VB_DR_SELECTION::reg(BSR, bsr_bits());
    if (m_isp) {
        if (instruction == m_p.ins_address)
            return VB_DR_SELECTION::reg(ADDRESS, m_p.address_bits);
        if (instruction == m_p.ins_data)
            return VB_DR_SELECTION::reg(DATA, m_p.data_bits);
        // Program selects LATCH rather than DATA, so its capture reads the latch back and leaves
        // the address where it is.
        if (instruction == m_p.ins_program)
            return VB_DR_SELECTION::reg(LATCH, m_p.data_bits);
    }
    return VB_DEVICE_MODEL::decode(instruction);
}

void VB_ZELMAE_MODEL::advance_after(u32 address)
{
    // Without this return NO_ADDRESS + 1 would wrap to 0 and select the first row.
    if (address == NO_ADDRESS)
        return;
    // With 6 erasable addresses and 8 address bits, 5 goes back to 0, 6 goes to 7, and 7 goes to
    // NO_ADDRESS.
    m_address = address + 1 >= m_p.addresses && address < m_p.addresses ? 0 : address + 1;
    if (m_address >= m_p.address_bits)
        m_address = NO_ADDRESS;
}

void VB_ZELMAE_MODEL::end_pulse()
{
    if (m_pulse == PULSE::NONE)
        return;
    const u64 lasted_ns = now_ns() - m_pulse_start_ns;
    const PULSE pulse = m_pulse;
    m_pulse = PULSE::NONE;
    if (pulse == PULSE::ERASE) {
        // The multiplication is done in 64 bits; 10000 us gives 10000000 ns, and a pulse lasting
        // exactly that long counts.
        if (lasted_ns < u64{m_p.terase_us} * 1000) {
            ++m_short_pulses;
            return;
        }
        ++m_erases;
        for (u32 a = 0; a < m_p.addresses && a < m_rows.size(); ++a) {
            std::fill(m_rows[a].begin(), m_rows[a].end(), u8{0xFF});
            if (m_p.data_bits % 8 != 0)
                m_rows[a].back() &= static_cast<u8>((1u << (m_p.data_bits % 8)) - 1);
        }
        m_secured = false;
        m_address = 0;
        return;
    }
    if (lasted_ns < u64{m_p.tprogram_us} * 1000) {
        ++m_short_pulses;
        return;
    }
    // The address is the one saved when the pulse started. Factory rows and NO_ADDRESS are left
    // alone, without counting a pulse or moving the selection.
    const u32 a = m_pulse_address;
    if (a == NO_ADDRESS || a >= m_p.addresses)
        return;
    // Programming can only clear bits: 0xF0 in the row and 0xCC in the latch leave 0xC0.
    for (size_t i = 0; i < m_rows[a].size(); ++i)
        m_rows[a][i] &= m_pulse_data[i];
    if (m_stuck && m_stuck->first == a)
        vb_set_bit(m_rows[a].data(), m_stuck->second, true);
    ++m_program_pulses;
    // The stored row is tested, not the latch, so security bits cleared by separate pulses add up.
    // The empty() test matters because all_of() is true for an empty list.
    if (a == 1 && !m_p.security_bits.empty() &&
        std::all_of(m_p.security_bits.begin(), m_p.security_bits.end(),
                    [this](u32 bit) { return !vb_get_bit(m_rows[1].data(), bit); }))
        m_secured = true;
    if (m_p.increment_after_program)
        advance_after(a);
    else if (a + 1 >= m_p.addresses)
        m_address = 0;
}

void VB_ZELMAE_MODEL::update_ir(u64 instruction)
{
    // The running pulse must end first: it may advance m_address, which a new program pulse copies
    // below.
    end_pulse();
    m_history.add(instruction);
    if (instruction == m_p.ins_isp_enable) {
        m_isp = true;
        m_address = 0;
        // The clamp is a copy, so later preload scans do not move the pins until the next ISP
        // enable.
        m_clamp = m_preload;
        return;
    }
    if (!m_isp)
        return;
    if (instruction == m_p.ins_isp_exit) {
        m_isp = false;
        m_clamp.reset();
    } else if (instruction == m_p.ins_erase) {
        m_pulse = PULSE::ERASE;
        m_pulse_start_ns = now_ns();
    } else if (instruction == m_p.ins_program) {
        m_pulse = PULSE::PROGRAM;
        m_pulse_start_ns = now_ns();
        m_pulse_address = m_address;
        m_pulse_data = m_latch;
    }
}

void VB_ZELMAE_MODEL::capture_dr(u32 register_id, u8* bits, u32 length)
{
    // Ending the pulse before the capture lets this scan see the finished row and the advanced
    // address.
    end_pulse();
    switch (register_id) {
    case BSR: {
        // Input cells show the pins; the other cells read back the preload.
        const std::vector<u8> shown = pins();
        for (u32 c = 0; c < m_p.bsr_cells && 3 * c + 2 < length; ++c) {
            vb_set_bit(bits, 3 * c, vb_get_bit(shown.data(), c));
            vb_set_bit(bits, 3 * c + 1, vb_get_bit(m_preload.data(), 3 * c + 1));
            vb_set_bit(bits, 3 * c + 2, vb_get_bit(m_preload.data(), 3 * c + 2));
        }
        break;
    }
    case ADDRESS:
        // One-hot with the top bit for address 0: in 8 bits, address 2 sets bit 5. NO_ADDRESS sets
        // no bit.
        if (m_address < length)
            vb_set_bit(bits, length - 1 - m_address, true);
        break;
    case DATA: {
        const u32 n = std::min(length, m_p.data_bits);
        // Security blanks only the erasable rows; factory rows stay readable.
        if (m_address == NO_ADDRESS || m_address >= m_rows.size())
            vb_fill_bits(bits, 0, n, true);
        else if (m_secured && m_address < m_p.addresses)
            vb_fill_bits(bits, 0, n, false);
        else
            vb_copy_bits(bits, 0, m_rows[m_address].data(), 0, n);
        advance_after(m_address);
        break;
    }
    case LATCH:
        vb_copy_bits(bits, 0, m_latch.data(), 0, std::min(length, m_p.data_bits));
        break;
    default:
        break;
    }
}

void VB_ZELMAE_MODEL::update_dr(u32 register_id, const u8* bits, u32 length)
{
    switch (register_id) {
    case BSR:
        vb_copy_bits(m_preload.data(), 0, bits, 0, std::min(length, bsr_bits()));
        break;
    case ADDRESS: {
        u32 found = NO_ADDRESS;
        u32 ones = 0;
        for (u32 i = 0; i < length; ++i)
            if (vb_get_bit(bits, i)) {
                ++ones;
                found = length - 1 - i;
            }
        // A single one at bit 5 of 8 selects address 2; no ones, or several, select nothing.
        m_address = ones == 1 ? found : NO_ADDRESS;
        break;
    }
    case DATA:
    // A scan that reads a row also replaces the latch with the bits shifted in.
    case LATCH:
        vb_copy_bits(m_latch.data(), 0, bits, 0, std::min(length, m_p.data_bits));
        break;
    default:
        break;
    }
}

// The device stays in ISP mode through a reset of its TAP; only ISP exit leaves it.
void VB_ZELMAE_MODEL::test_logic_reset() { end_pulse(); }
