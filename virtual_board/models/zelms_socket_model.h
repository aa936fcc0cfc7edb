#pragma once
// A ZELMS CPLD seated in a programming adapter's socket, at pin level. Its array has
// 256 rows of 80 positions, each position a word of a few cells (bits); rows 128 and
// up (the upper half of the row decoder) hold the factory rows, which a bulk erase
// leaves alone. The device follows its pins:
// - RCK pulses count the row while the row-address bus (rdin) reads 0; a pulse with
//   the bus at 15 or 16 selects the lower or upper half and restarts the count.
// - SCK pulses shift the 80-position serial register up by one, the serial data
//   inputs (sdin) entering position 0.
// - NTPW low with SS and TM high (BE low) is a program pulse: when it lasted at least
//   the device's programming time with Vpp applied, the selected row becomes the row
//   AND the register (a pulse only clears cells).
// - NTPW low with TM and BE high is a bulk erase: when it lasted at least the
//   device's erase time with Vpp applied, every row of the lower half reads all ones.
// - Readout: with MT high (row 0: LPT1 and LPT2, LPT1 alone on device 725), SS rising
//   loads the words of the positions the register selects (nonzero), highest first;
//   SK rising while SS is high steps to the next; the serial outputs (sco) show the
//   cells of the current word, cell k on output k.
// The adapter drives a pin only when its channel group's driver mask ("k") has it;
// "j" (one pin), "L" (pulses) and "l" (a group's eight levels) set the levels the
// drivers put out. Voltages come from "u" ((mV << 8) | channel: 3 Vcc, 0 Vpp); "t"
// powers the socket, "E" resets it.
#include "base_types/base_types.h"
#include "virtual_board/models/socket_adapter_model.h"

#include <array>
#include <map>
#include <string>
#include <vector>

class VB_BOARD;

// Where the device's pins sit in the socket, and its organisation.
struct VB_ZELMS_PINS {
    std::map<std::string, u32> named;  // "NTPW", "EDT", "MTIN", "SK", "SCK", "RCK", "TM",
                                       // "BE", "BEM", "MT", "SS", "LPT1", "LPT2"
    std::vector<std::pair<u32, u32>> rdin;  // {pin, bit of the bus}
    std::vector<std::pair<u32, u32>> sdin;  // {pin, cell}
    std::vector<u32> sco;                   // output k shows cell k
};

class VB_ZELMS_SOCKET_MODEL : public VB_SOCKET_DEVICE {
public:
    static constexpr u32 ROWS = 256;
    static constexpr u32 POSITIONS = 80;
    static constexpr u32 UPPER_HALF = 128;
    // Vpp a program pulse or an erase needs; Vcc a read needs (mV).
    static constexpr u32 MIN_VPP = 11500;
    static constexpr u32 MIN_VCC = 4500;

    VB_ZELMS_SOCKET_MODEL(VB_BOARD& board, u32 device_number, u32 cells, VB_ZELMS_PINS pins);

    // The device's own times (what its timing row promises).
    void set_times(u32 program_us, u32 erase_us)
    {
        m_program_us = program_us;
        m_erase_us = erase_us;
    }
    // Fixture: the 8-bit value of column c of a factory row, placed as the device
    // stores it (bits across words w, w + 5, ..., w + 35).
    void place_column(u32 row, u32 column, u8 value);
    // Fixture: every position of a row.
    void fill_row(u32 row, u8 value);
    // A cell that always reads as this level.
    void stick_cell(u32 row, u32 position, u32 cell, u32 level);
    // The adapter refuses the batch that starts a program pulse on this row (its
    // commands up to the pulse have run).
    void refuse_pulses_on_row(u32 row) { m_refused_row = row; }

    u8 word(u32 row, u32 position) const { return read_cell_word(row, position); }
    u8 stored(u32 row, u32 position) const { return m_rows[row][position]; }
    void set_word(u32 row, u32 position, u8 value) { m_rows[row][position] = value & cell_mask(); }
    u32 cell_mask() const { return (1u << m_cells) - 1; }

    u32 program_pulses() const { return m_program_pulses; }
    u32 short_pulses() const { return m_short_pulses; }
    u32 erases() const { return m_erases; }
    u32 short_erases() const { return m_short_erases; }
    // Rows a program pulse reached, in order.
    const std::vector<u32>& programmed_rows() const { return m_programmed_rows; }
    // How long NTPW was low in the last program pulse and the last erase (µs).
    u64 last_pulse_us() const { return m_last_pulse_us; }
    u64 last_erase_us() const { return m_last_erase_us; }
    u32 voltage(u32 channel) const { return channel < m_volts.size() ? m_volts[channel] : 0; }
    bool powered() const { return m_powered; }

    bool set_value(const std::string& letter, u32 value) override;
    bool set_bytes(const std::string&, const std::vector<u8>&) override { return false; }
    bool get_value(const std::string&, u32&) override { return false; }
    bool pin_command(char letter, const std::vector<u8>& payload) override;
    u8 group_levels(u32 group) override;

private:
    static u32 group_of(u32 pin) { return (pin < 40 ? 3u : 6u) + pin / 8; }
    // The control pins the device follows, found by name once: every edge asks for them.
    enum CONTROL : u32 { MT, LPT1, LPT2, RCK, SCK, SS, SK, NTPW, TM, BE, CONTROLS };
    u32 pin(CONTROL control) const { return m_control_pins[control]; }
    u32 level(CONTROL control) const;
    bool drive(u32 pin, u32 level);
    // The device's pin takes the adapter's level when its driver is on.
    bool follow(u32 pin);
    // False when the device refuses the edge (an injected fault).
    bool on_edge(u32 pin, u32 now);
    u32 bus(const std::vector<std::pair<u32, u32>>& pins) const;
    bool read_enabled() const;
    u32 selected_row() const { return m_half * UPPER_HALF + m_counter; }
    u8 read_cell_word(u32 row, u32 position) const;
    u32 output_word() const;
    void reset();

    VB_BOARD& m_board;
    u32 m_device;
    u32 m_cells;
    VB_ZELMS_PINS m_pins;
    std::array<u32, CONTROLS> m_control_pins{};  // ~0u: the adapter does not wire it
    std::vector<std::array<u8, POSITIONS>> m_rows;
    std::map<u32, u32> m_levels;        // at the device's pins
    std::map<u32, u32> m_latch;         // what the adapter puts out
    std::map<u32, u8> m_drive_enable;   // channel group -> pins driven
    std::array<u32, 4> m_volts{};
    bool m_powered = false;
    u32 m_half = 0;
    u32 m_counter = 0;
    std::array<u8, POSITIONS> m_register{};
    std::vector<u32> m_outputs;  // positions loaded at SS rising
    u32 m_output_index = 0;
    u64 m_ntpw_low_since = 0;
    u32 m_program_us = 0;
    u32 m_erase_us = 0;
    u32 m_program_pulses = 0;
    u32 m_short_pulses = 0;
    u32 m_erases = 0;
    u32 m_short_erases = 0;
    std::vector<u32> m_programmed_rows;
    u64 m_last_pulse_us = 0;
    u64 m_last_erase_us = 0;
    u32 m_refused_row = ~0u;
    struct STUCK {
        u32 row, position, cell, level;
    };
    std::vector<STUCK> m_stuck;
};
