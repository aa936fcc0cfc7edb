#pragma once
// A row-organised EEPROM CPLD (ZELMS) on a TAP, with an in-system programming
// interface in the style of IEEE 1532. Rows hold 16-bit words; the row register of
// every row instruction is W·16 bits, W the longest row's word count; word k of a row
// sits at register bits 16k..16k+15 (bit 0 shifted first). Instructions (10-bit IR):
//   0x059 IDCODE      32-bit ID code.
//   0x2CC ISP_ENABLE  enters ISP mode when it becomes current (Update-IR).
//   0x201 ISP_EXIT    leaves ISP mode when it becomes current.
//   0x203 ADDRESS     16-bit row address; Update-DR selects the row. Rows 0..R-1 are
//                     the array; INFO_ROW is the silicon-ID/security row; any other
//                     value selects nothing (reads give ones, programming nothing).
//   0x2F4 PROGRAM     row register. Update-DR latches the row and starts a program
//                     pulse on the selected row, then the selection moves to the next
//                     row. The pulse ends at the next IR capture, DR capture of this
//                     device or test-logic reset; it acts only when it lasted the
//                     device's program time (virtual time), and then ANDs the latch
//                     into the row (programming only clears bits).
//   0x2F2 ERASE       a bulk-erase pulse from Update-IR to the next IR capture or
//                     reset; when it lasted the erase time every array row and the
//                     security word become all ones.
//   0x2A7 READ        row register. Capture-DR loads the selected row (an array row
//                     reads as zeros while the device is secured); Update-DR moves the
//                     selection to the next row.
// ADDRESS, PROGRAM, ERASE and READ act only in ISP mode; outside it they select BYPASS.
// Test-logic reset leaves ISP mode. The info row's word 0 is the factory silicon ID
// (read only); word 1 is the security word: the device is secured once bit 0 of it
// is cleared, until the next erase. Its other words read as ones.
#include "virtual_board/vb_device_model.h"

#include <string>
#include <vector>

struct VB_ZELMS_JTAG_PARAMS {
    std::string part_name = "ZLS-S32";
    u32 idcode = 0;
    u32 ir_length = 10;
    u16 silicon_id = 0;
    std::vector<u32> row_words;  // words of each array row
    u64 program_ns = 0;          // the shortest program pulse that acts
    u64 erase_ns = 0;            // the shortest erase pulse that acts
};

class VB_ZELMS_JTAG_MODEL : public VB_DEVICE_MODEL {
public:
    static constexpr u64 IR_IDCODE = 0x059;
    static constexpr u64 IR_ISP_ENABLE = 0x2CC;
    static constexpr u64 IR_ISP_EXIT = 0x201;
    static constexpr u64 IR_ADDRESS = 0x203;
    static constexpr u64 IR_PROGRAM = 0x2F4;
    static constexpr u64 IR_ERASE = 0x2F2;
    static constexpr u64 IR_READ = 0x2A7;
    static constexpr u32 ADDRESS_BITS = 16;
    static constexpr u32 INFO_ROW = 0x8000;
    static constexpr u16 SECURITY_BIT = 0x0001;

    explicit VB_ZELMS_JTAG_MODEL(VB_ZELMS_JTAG_PARAMS params);

    // ---- what tests read back and set ----
    const VB_ZELMS_JTAG_PARAMS& params() const { return m_p; }
    u32 row_count() const { return static_cast<u32>(m_rows.size()); }
    const std::vector<u16>& row(u32 r) const { return m_rows.at(r); }
    void set_row(u32 r, std::vector<u16> words);
    // The whole array, rows one after the other, each row_register_bits() long
    // (bit 16k+b: bit b of word k; a short row's missing words as ones).
    std::vector<u8> array_bits() const;
    u32 row_register_bits() const { return m_register_words * 16; }
    u16 security_word() const { return m_security; }
    bool secured() const { return (m_security & SECURITY_BIT) == 0; }
    bool in_isp() const { return m_isp; }
    u32 isp_entries() const { return m_isp_entries; }
    u32 erases() const { return m_erases; }
    u32 program_pulses() const { return m_program_pulses; }  // pulses that acted
    u32 short_pulses() const { return m_short_pulses; }      // pulses too short to act

    // ---- VB_DEVICE_MODEL ----
    u32 ir_length() const override { return m_p.ir_length; }
    std::optional<u32> idcode() const override { return m_p.idcode; }
    u64 idcode_instruction() const override { return IR_IDCODE; }
    const char* part_name() const override { return m_p.part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    u64 capture_ir() override;
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void test_logic_reset() override;

private:
    enum : u32 { REG_ADDRESS = 1, REG_PROGRAM, REG_READ };
    enum class PULSE { NONE, PROGRAM, ERASE };

    void end_pulse();
    void next_row();
    bool is_array_row(u32 address) const { return address < m_rows.size(); }
    // Word k of a row as the register shows it (missing words as ones).
    u16 read_word(u32 address, u32 k) const;

    VB_ZELMS_JTAG_PARAMS m_p;
    std::vector<std::vector<u16>> m_rows;
    u32 m_register_words = 1;
    u16 m_security = 0xFFFF;
    bool m_isp = false;
    u32 m_address = 0;
    PULSE m_pulse = PULSE::NONE;
    u64 m_pulse_start = 0;
    u32 m_pulse_row = 0;
    std::vector<u16> m_latch;
    u32 m_isp_entries = 0;
    u32 m_erases = 0;
    u32 m_program_pulses = 0;
    u32 m_short_pulses = 0;
};
