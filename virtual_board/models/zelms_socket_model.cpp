/*
 * Turns the adapter's pin commands into level changes at the device and acts on the edges. A
 * command updates the output latch, follow() passes it to the pin if its driver is on, and
 * on_edge() then moves the row counter, shift register, readout list or array. Programming and
 * erasing take effect when NTPW rises, judged by how long it was low on the board's clock. Readout
 * goes the other way: SS and SK choose a position, and group_levels() puts its cells on the output
 * pins.
 */
#include "virtual_board/models/zelms_socket_model.h"

#include "virtual_board/vb_board.h"

namespace {

// Little-endian, and the payload must hold at least at + 4 bytes. The top byte is widened to
// unsigned first, so that a value of 0x80 or more is not shifted into an int's sign bit.
u32 word_at(const std::vector<u8>& payload, size_t at = 0)
{
    return payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 | u32(payload[at + 3]) << 24;
}

constexpr u32 HALF_CODE_LOWER = 15;
constexpr u32 HALF_CODE_UPPER = 16;
constexpr u32 CHANNEL_VPP = 0;
constexpr u32 CHANNEL_VCC = 3;

}  // namespace

VB_ZELMS_SOCKET_MODEL::VB_ZELMS_SOCKET_MODEL(VB_BOARD& board, u32 device_number, u32 cells, VB_ZELMS_PINS pins)
    : m_board(board), m_device(device_number), m_cells(cells), m_pins(std::move(pins)), m_rows(ROWS)
{
    for (auto& row : m_rows)
        row.fill(static_cast<u8>(cell_mask()));
    // Indexed by CONTROL, so the names must stay in the order of that enum.
    static constexpr const char* NAMES[CONTROLS] = {"MT", "LPT1", "LPT2", "RCK", "SCK", "SS", "SK", "NTPW", "TM", "BE"};
    for (u32 c = 0; c < CONTROLS; ++c) {
        auto it = m_pins.named.find(NAMES[c]);
        // For a control without a pin, level() finds no entry under ~0u and gives 0.
        m_control_pins[c] = it == m_pins.named.end() ? ~0u : it->second;
    }
}

void VB_ZELMS_SOCKET_MODEL::place_column(u32 row, u32 column, u8 value)
{
    // The device's factory layout: a column's eight bits run down one cell of every
    // fifth word, the odd columns in the second half of the row.
    const u32 w = column / (2 * m_cells) + ((column & 1) != 0 ? 40 : 0);
    // With 8 cells, column 35 gives w = 35 / 16 + 40 = 42 and cell 17 % 8 = 1, so its bits lie in
    // cell 1 of words 42, 47 and so on up to 77. Columns must stay below 10 * m_cells, or w + 35
    // leaves the intended half.
    u32 cell = (column / 2) % m_cells;
    // These two devices order the cells differently: columns 0, 2, 4 and 6 go to cells 4, 0, 1 and
    // 5.
    if (m_device == 714 || m_device == 730)
        cell = ((column >> 1) & 1) == ((column >> 2) & 1) ? (column >> 2) | 4 : column >> 2;
    for (u32 k = 0; k < 8; ++k) {
        // The value's most significant bit goes to the first word. Bits are both set and cleared,
        // unlike in a program pulse.
        u8& word = m_rows[row][w + 5 * k];
        const u32 bit = (value >> (7 - k)) & 1;
        word = static_cast<u8>(bit != 0 ? (word | 1u << cell) : (word & ~(1u << cell)));
    }
}

void VB_ZELMS_SOCKET_MODEL::fill_row(u32 row, u8 value)
{
    m_rows[row].fill(static_cast<u8>(value & cell_mask()));
}

void VB_ZELMS_SOCKET_MODEL::stick_cell(u32 row, u32 position, u32 cell, u32 level)
{
    m_stuck.push_back({row, position, cell, level});
}

u8 VB_ZELMS_SOCKET_MODEL::read_cell_word(u32 row, u32 position) const
{
    u8 value = m_rows[row][position];
    // Faults are laid over the value on reading and the stored cell stays as it was; for a cell
    // listed twice the later entry wins.
    for (const STUCK& s : m_stuck)
        if (s.row == row && s.position == position)
            value = static_cast<u8>(s.level != 0 ? (value | 1u << s.cell) : (value & ~(1u << s.cell)));
    return value;
}

u32 VB_ZELMS_SOCKET_MODEL::level(CONTROL control) const
{
    auto it = m_levels.find(pin(control));
    return it == m_levels.end() ? 0 : it->second;
}

u32 VB_ZELMS_SOCKET_MODEL::bus(const std::vector<std::pair<u32, u32>>& pins) const
{
    u32 value = 0;
    for (const auto& [p, bit] : pins) {
        auto it = m_levels.find(p);
        if (it != m_levels.end() && it->second != 0)
            value |= bit;
    }
    return value;
}

void VB_ZELMS_SOCKET_MODEL::reset()
{
    // Levels drop to 0 without going through on_edge(), so a reset clocks nothing. The array, the
    // stuck cells and the pulse counts survive it.
    m_levels.clear();
    m_latch.clear();
    m_drive_enable.clear();
    m_volts.fill(0);
    m_powered = false;
    m_half = m_counter = 0;
    m_register.fill(0);
    m_outputs.clear();
    m_output_index = 0;
}

bool VB_ZELMS_SOCKET_MODEL::set_value(const std::string& letter, u32 value)
{
    if (letter == "u") {
        // A value of (12000 << 8) | 0 puts 12 V on Vpp; channels past the last one are ignored.
        const u32 channel = value & 0xFF;
        if (channel < m_volts.size())
            m_volts[channel] = value >> 8;
    } else if (letter == "t") {
        m_powered = true;
    } else if (letter == "E") {
        reset();
    }
    return true;
}

bool VB_ZELMS_SOCKET_MODEL::drive(u32 p, u32 level)
{
    // Latched even while the driver is off, so the level reaches the pin once a "k" command
    // enables it.
    m_latch[p] = level != 0 ? 1 : 0;
    return follow(p);
}

bool VB_ZELMS_SOCKET_MODEL::follow(u32 p)
{
    // A pin whose channel is not driven keeps its level.
    auto enabled = m_drive_enable.find(group_of(p));
    if (enabled == m_drive_enable.end() || (enabled->second & (1u << (p % 8))) == 0)
        return true;
    const u32 level = m_latch.count(p) != 0 ? m_latch[p] : 0;
    const u32 was = m_levels.count(p) != 0 ? m_levels[p] : 0;
    const u32 now = level != 0 ? 1 : 0;
    // Only a change is an edge. A pin not seen before counts as low, so its first high level is a
    // rising edge.
    if (was == now)
        return true;
    // Stored before on_edge() runs, as that reads the control levels back from m_levels.
    m_levels[p] = now;
    return on_edge(p, now);
}

bool VB_ZELMS_SOCKET_MODEL::pin_command(char letter, const std::vector<u8>& payload)
{
    switch (letter) {
    case 'j':
        return drive(word_at(payload) >> 8, word_at(payload) & 0xFF);
    case 'L': {
        // The pin is in the upper 24 bits and the count in the low byte: 0x0503 pulses pin 5 three
        // times.
        const u32 p = word_at(payload) >> 8;
        const u32 count = word_at(payload) & 0xFF;
        for (u32 i = 0; i < count; ++i)
            if (!drive(p, 1) || !drive(p, 0))
                return false;
        return true;
    }
    case 'k':
    case 'l': {
        // A channel group's drivers ("k": which pins are driven) or its output
        // levels ("l"), eight pins at a time.
        const u32 group = word_at(payload);
        const u32 bits = word_at(payload, 4);
        if (group < 3 || (group > 7 && group < 11))
            return true;
        // The inverse of group_of(): group 3 starts at pin 0, group 7 at pin 32 and group 11 at
        // pin 40.
        const u32 first = group < 8 ? (group - 3) * 8 : (group - 6) * 8;
        if (letter == 'k')
            m_drive_enable[group] = static_cast<u8>(bits);
        // Pins change one by one from the lowest, so an edge on a higher pin already sees the new
        // levels of the lower ones. A refusal leaves the remaining pins unfollowed.
        for (u32 b = 0; b < 8; ++b) {
            if (letter == 'l')
                m_latch[first + b] = (bits >> b) & 1;
            if (!follow(first + b))
                return false;
        }
        return true;
    }
    case 'i':
    case 'N':
        return true;  // pin modes and port settings of the adapter's drivers
    default:
        return false;
    }
}

bool VB_ZELMS_SOCKET_MODEL::read_enabled() const
{
    if (!m_powered || m_volts[CHANNEL_VCC] < MIN_VCC)
        return false;
    // Row 128, the first of the upper half, is not row 0 and needs MT like the others.
    if (selected_row() != 0)
        return level(MT) != 0;
    return level(LPT1) != 0 && (m_device == 725 || level(LPT2) != 0);
}

bool VB_ZELMS_SOCKET_MODEL::on_edge(u32 p, u32 now)
{
    const bool rising = now != 0;
    if (p == pin(RCK) && rising) {
        // After a pulse with the bus at 16, three pulses at 0 select row 131. The count wraps from
        // 127 to 0 within its half, and other bus values change nothing.
        const u32 address = bus(m_pins.rdin);
        if (address == 0)
            m_counter = (m_counter + 1) % UPPER_HALF;
        else if (address == HALF_CODE_LOWER || address == HALF_CODE_UPPER) {
            m_half = address == HALF_CODE_UPPER ? 1 : 0;
            m_counter = 0;
        }
    } else if (p == pin(SCK) && rising) {
        // Runs from the top down so that each word is moved before it is overwritten; after 80
        // pulses the first word sent is at position 79.
        for (u32 i = POSITIONS - 1; i > 0; --i)
            m_register[i] = m_register[i - 1];
        m_register[0] = static_cast<u8>(bus(m_pins.sdin) & cell_mask());
    } else if (p == pin(SS) && rising) {
        m_outputs.clear();
        m_output_index = 0;
        // When reading is not enabled at this edge the list stays empty, and the outputs remain 0
        // until the next SS rise.
        if (read_enabled())
            for (u32 i = POSITIONS; i-- > 0;)
                if (m_register[i] != 0)
                    m_outputs.push_back(i);
    } else if (p == pin(SK) && rising) {
        if (level(SS) != 0)
            ++m_output_index;
    } else if (p == pin(NTPW)) {
        if (!rising) {
            m_ntpw_low_since = m_board.now_ns();
            const bool pulse = level(TM) != 0 && level(SS) != 0 && level(BE) == 0;
            // The start time and the low level are already recorded when the refusal is reported.
            return !(pulse && selected_row() == m_refused_row);
        }
        const u64 low_us = (m_board.now_ns() - m_ntpw_low_since) / 1000;
        const bool vpp = m_powered && m_volts[CHANNEL_VPP] >= MIN_VPP;
        // The mode is taken from the levels at the rising edge. Erase is tested first, so BE high
        // wins even when SS is high too.
        if (level(TM) != 0 && level(BE) != 0) {
            m_last_erase_us = low_us;
            if (vpp && low_us >= m_erase_us) {
                ++m_erases;
                for (u32 r = 0; r < UPPER_HALF; ++r)
                    m_rows[r].fill(static_cast<u8>(cell_mask()));
            } else {
                ++m_short_erases;
            }
        } else if (level(TM) != 0 && level(SS) != 0) {
            m_last_pulse_us = low_us;
            if (vpp && low_us >= m_program_us) {
                ++m_program_pulses;
                m_programmed_rows.push_back(selected_row());
                // A register word of 0x05 over 0x0F leaves 0x05, and a zero word clears the whole
                // position.
                for (u32 i = 0; i < POSITIONS; ++i)
                    m_rows[selected_row()][i] &= m_register[i];
            } else {
                ++m_short_pulses;
            }
        }
    }
    return true;
}

u32 VB_ZELMS_SOCKET_MODEL::output_word() const
{
    // Checked on every read, so dropping MT blanks the outputs at once on rows other than 0.
    // Stepping past the last loaded position also gives 0.
    if (!read_enabled() || level(SS) == 0 || m_output_index >= m_outputs.size())
        return 0;
    return read_cell_word(selected_row(), m_outputs[m_output_index]);
}

u8 VB_ZELMS_SOCKET_MODEL::group_levels(u32 group)
{
    const u32 word = output_word();
    u8 levels = 0;
    // If output 2 sits on pin 13, a set cell 2 shows in group 4 as bit 5, 0x20.
    for (u32 k = 0; k < m_pins.sco.size(); ++k)
        if (group_of(m_pins.sco[k]) == group && ((word >> k) & 1) != 0)
            levels = static_cast<u8>(levels | 1u << (m_pins.sco[k] % 8));
    return levels;
}
