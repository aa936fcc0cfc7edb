#pragma once
// An address-by-address EEPROM CPLD (ZELMAE) on a TAP, as its IEEE 1149.1 and
// 1532-style in-system programming interface behaves:
//  - IDCODE; a sample/preload boundary-scan register of 3 bits per cell (input,
//    output, output enable). Sample captures the pins; the bits shifted in are the
//    preload values. From ISP enable to ISP exit the pins hold the preloaded values
//    (the clamp), whatever the core does.
//  - ISP enable / exit: the address, data, erase and program instructions act only
//    between the two (outside, they select BYPASS).
//  - Address register: L bits, one-hot; bit L-1-a set selects address a. Any other
//    pattern selects no address (reads give all ones, programming does nothing).
//  - Data register: R·80+G bits, stored raw per address (the model knows nothing of
//    the layout). Capture-DR under the data instruction reads the selected address
//    and advances the selection; Update-DR under the data or program instruction
//    loads the program latch (Capture-DR under program reads the latch back).
//  - Erase and program are pulses: they start when the instruction becomes current
//    and end at the next instruction or scan. A pulse acts only when it lasted the
//    device's own erase or program time. A program pulse clears the bits that are 0
//    in the latch at the selected address (programming never sets bits); unless the
//    device holds its address after programming, the selection advances. Erase sets
//    every erasable address (0..A-1) to ones and lifts the security.
//  - The selection returns to address 0 on ISP enable, after an erase, and after
//    the last erasable address was read or programmed.
//  - Addresses A..L-1 are factory rows (silicon ID, timing codes) that erase and
//    program do not touch; fixtures place their bits.
//  - Security: once the security cells of address 1 are programmed (cleared), reads
//    of the erasable addresses give zeros until an erase.
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <optional>
#include <string>
#include <vector>

struct VB_ZELMAE_PARAMS {
    std::string part_name = "ZLE-C28";
    u32 idcode = 0;
    u32 address_bits = 8;       // L
    u32 data_bits = 160;        // R·80 + G
    u32 addresses = 6;          // A: the erasable addresses
    u32 bsr_cells = 4;
    u32 tprogram_us = 2000;     // the shortest program pulse that acts
    u32 terase_us = 10000;      // the shortest erase pulse that acts
    bool increment_after_program = true;
    std::vector<u32> security_bits;  // register bits of address 1 that secure when cleared
    // Instruction codes (10-bit IR).
    u64 ins_idcode = 0x059;
    u64 ins_sample = 0x055;
    u64 ins_isp_enable = 0x2CC;
    u64 ins_isp_exit = 0x201;
    u64 ins_address = 0x203;
    u64 ins_erase = 0x2F2;
    u64 ins_program = 0x2F4;
    u64 ins_data = 0x2A7;
};

class VB_ZELMAE_MODEL : public VB_DEVICE_MODEL {
public:
    static constexpr u32 NO_ADDRESS = ~0u;

    explicit VB_ZELMAE_MODEL(VB_ZELMAE_PARAMS params);

    // ---- what tests read back and set ----
    const VB_ZELMAE_PARAMS& params() const { return m_p; }
    // Raw register bits of an address (data_bits bits, least significant first).
    const std::vector<u8>& raw(u32 address) const { return m_rows.at(address); }
    void set_raw(u32 address, std::vector<u8> bits) { m_rows.at(address) = std::move(bits); }
    void set_raw_bit(u32 address, u32 bit, bool value);
    bool raw_bit(u32 address, u32 bit) const;
    bool in_isp() const { return m_isp; }
    bool secured() const { return m_secured; }
    u32 selected_address() const { return m_address; }
    u32 erases() const { return m_erases; }
    u32 program_pulses() const { return m_program_pulses; }  // pulses that acted
    u32 short_pulses() const { return m_short_pulses; }      // pulses too short to act
    // The instructions loaded, in order (the first 16384).
    const std::vector<u64>& instruction_history() const { return m_history.events(); }
    // Pins: what the core drives (set by tests) and what the device shows: the
    // clamp while in ISP with a preload, the core's values otherwise.
    void set_core_pins(std::vector<u8> bits) { m_core_pins = std::move(bits); }
    std::vector<u8> pins() const;
    // One pin as it shows: '0', '1', or 'Z' when the clamp does not drive it.
    char pin(u32 cell) const;
    // The preload values the pins hold during ISP (none before a preload).
    const std::optional<std::vector<u8>>& clamp() const { return m_clamp; }

    // ---- faults ----
    void stick_bit(u32 address, u32 bit) { m_stuck = {address, bit}; }

    // ---- VB_DEVICE_MODEL ----
    u32 ir_length() const override { return 10; }
    std::optional<u32> idcode() const override { return m_p.idcode; }
    u64 idcode_instruction() const override { return m_p.ins_idcode; }
    const char* part_name() const override { return m_p.part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void test_logic_reset() override;

private:
    enum REGISTER_ID : u32 { BSR = 1, ADDRESS, DATA, LATCH };
    enum class PULSE { NONE, PROGRAM, ERASE };

    void end_pulse();
    void advance_after(u32 address);
    u32 bsr_bits() const { return 3 * m_p.bsr_cells; }

    VB_ZELMAE_PARAMS m_p;
    std::vector<std::vector<u8>> m_rows;
    VB_RECORD<u64> m_history;
    bool m_isp = false;
    bool m_secured = false;
    u32 m_address = 0;
    std::vector<u8> m_latch;
    PULSE m_pulse = PULSE::NONE;
    u64 m_pulse_start_ns = 0;
    u32 m_pulse_address = NO_ADDRESS;
    std::vector<u8> m_pulse_data;
    std::vector<u8> m_core_pins;
    std::vector<u8> m_preload;
    std::optional<std::vector<u8>> m_clamp;
    u32 m_erases = 0;
    u32 m_program_pulses = 0;
    u32 m_short_pulses = 0;
    std::optional<std::pair<u32, u32>> m_stuck;
};
