#pragma once
// A JTAG-programmable EEPROM configuration device (VANQ2) on a TAP, as its
// in-system configuration interface behaves (IEEE 1149.1 TAP, 1532-style ISC
// programming: enable, address, data, program, erase, read, status, disable):
//  - IDCODE; a 32-bit silicon-ID register read under its own instruction.
//  - ISP enable / exit: the array instructions (pass start, first word, address,
//    erase, program, read, status) act only between the two; outside ISP mode they
//    select BYPASS and do nothing.
//  - Array: WORDS words of 64 bits, erased to ones. Programming only clears bits
//    (the word becomes old AND new).
//  - Pass start (Update-IR) sets the address to 0 and clears the error bits.
//  - Address register: 15 bits, least significant first; Update-DR sets the address.
//  - First word: a 64-bit data register whose Update-DR only latches the word; the
//    program instruction becomes current with a latched word and programs it.
//  - Program: each Update-DR of the 64-bit data register programs the word at the
//    address and advances the address; the device is then busy for word_us. A word
//    that arrives while the device is busy is not programmed and sets error bit 0.
//  - Erase (Update-IR): every word back to ones; busy for erase_us.
//  - Read: each Capture-DR of the 64-bit data register captures the word at the
//    address and advances it. The rev-C variant's address does not carry across
//    128-word blocks (word 127 of a block is followed by word 0 of the same block).
//  - Status: 3 bits, bit 2 busy, bit 0 overrun (a word while busy), bit 1 program
//    failure (an injected fault).
//  - Initiate configuration: outside ISP mode, 256 Run-Test/Idle clocks under its
//    instruction start the configuration of the FPGA the device feeds (counted).
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <optional>
#include <string>
#include <vector>

struct VB_VANQ2_PARAMS {
    std::string part_name = "VQ2-C64";
    u32 idcode = 0;
    u32 silicon_id = 0;
    bool rev_c = false;              // reads do not carry across 128-word blocks
    u32 word_us = 500;               // busy time of one programmed word
    u32 erase_us = 1000000;          // busy time of the bulk erase
    // Instruction codes (10-bit IR).
    u64 ins_idcode = 0x059;
    u64 ins_isp_enable = 0x2CC;
    u64 ins_isp_exit = 0x201;
    u64 ins_first_word = 0x2E1;
    u64 ins_pass_start = 0x2E2;
    u64 ins_address = 0x203;
    u64 ins_erase = 0x2F2;
    u64 ins_program = 0x2F4;
    u64 ins_read = 0x2A7;
    u64 ins_status = 0x2E6;
    u64 ins_silicon_id = 0x2E7;
    u64 ins_init_config = 0x2E8;
};

class VB_VANQ2_MODEL : public VB_DEVICE_MODEL {
public:
    static constexpr u32 WORDS = 26496;
    static constexpr u32 ADDRESS_BITS = 15;
    static constexpr u32 STATUS_BITS = 3;
    static constexpr u32 BLOCK_WORDS = 128;
    static constexpr u32 INIT_CONFIG_CLOCKS = 256;
    static constexpr u32 STATUS_OVERRUN = 0x1;
    static constexpr u32 STATUS_FAILURE = 0x2;
    static constexpr u32 STATUS_BUSY = 0x4;

    explicit VB_VANQ2_MODEL(VB_VANQ2_PARAMS params);

    // ---- what tests read back and set ----
    const VB_VANQ2_PARAMS& params() const { return m_p; }
    u64 word(u32 address) const { return address < WORDS ? m_words[address] : 0; }
    void set_word(u32 address, u64 value)
    {
        if (address < WORDS)
            m_words[address] = value;
    }
    // The array as bytes, word n at byte 8n, least significant byte first.
    std::vector<u8> image() const;
    bool in_isp() const { return m_isp; }
    u32 address() const { return m_address; }
    u32 status() const;
    u32 words_programmed() const { return m_programmed; }
    u32 erases() const { return m_erases; }
    u32 configurations_initiated() const { return m_configurations; }
    // Captures of the status register.
    u64 status_reads() const { return m_status_reads; }
    // The instructions loaded, in order (the first 16384).
    const std::vector<u64>& instruction_history() const { return m_history.events(); }

    // ---- faults ----
    // A cell stuck at 1: programming never clears it.
    void stick_bit(u32 address, u32 bit) { m_stuck = {address, bit}; }
    // The erase never completes: the device stays busy.
    void set_endless_erase(bool on) { m_endless_erase = on; }
    // The next programmed word raises the program-failure bit.
    void fail_next_program() { m_fail_next_program = true; }
    void set_silicon_id(u32 id) { m_p.silicon_id = id; }
    void set_idcode(u32 id) { m_p.idcode = id; }
    void set_word_us(u32 us) { m_p.word_us = us; }

    // ---- VB_DEVICE_MODEL ----
    u32 ir_length() const override { return 10; }
    std::optional<u32> idcode() const override { return m_p.idcode; }
    u64 idcode_instruction() const override { return m_p.ins_idcode; }
    const char* part_name() const override { return m_p.part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void run_test_idle(u64 clocks) override;
    void test_logic_reset() override;

private:
    enum REGISTER_ID : u32 { SILICON_ID = 1, ADDRESS, LATCH, PROGRAM, READ, STATUS };

    bool busy() const;
    void program_word(u64 value);
    void advance_read_address();

    VB_VANQ2_PARAMS m_p;
    std::vector<u64> m_words;
    VB_RECORD<u64> m_history;
    u64 m_current = ~0ull;
    bool m_isp = false;
    u32 m_address = 0;
    std::optional<u64> m_latched;
    u64 m_busy_until_ns = 0;
    bool m_busy_forever = false;
    u32 m_errors = 0;
    u32 m_programmed = 0;
    u32 m_erases = 0;
    u64 m_init_clocks = 0;
    bool m_init_done = false;
    u32 m_configurations = 0;
    u64 m_status_reads = 0;
    std::optional<std::pair<u32, u32>> m_stuck;
    bool m_endless_erase = false;
    bool m_fail_next_program = false;
};
