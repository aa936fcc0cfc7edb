#pragma once
// A flash CPLD (GRENDAL, ZELMV) on a TAP, as its IEEE 1149.1 / 1532-style ISP
// interface behaves:
//  - IDCODE (also in ISP); a sample/preload boundary-scan register of 3 bits per cell
//    (input, output, output enable); from ISP enable to ISP exit the pins hold the
//    preloaded values (the clamp).
//  - ISP enable (or background ISP enable, where the user logic keeps running), ISP
//    exit (or background exit, which needs 500 ms before the next scan). The flash
//    instructions select BYPASS outside ISP.
//  - Address register: address_bits wide, the most significant bit shifted first.
//    Addresses 0..C-1 are the configuration flash (CFM), ufm_base.. the user flash
//    (UFM, two sectors of half its words), ufm_base + U + 32 .. +4 the silicon-ID row.
//  - Flash words are 16 bits; the data register shifts a word's most significant
//    bit first, so stored bit j is data-register bit 15 - j.
//  - Erase: an erase instruction at the address of an array's start erases it when
//    it lasts, until the next scan, long enough: the CFM one pulse of 500 ms, a UFM
//    sector one pulse of 500 ms, or ten pulses of 50 ms on ten-pulse silicon.
//  - Program: each Update-DR under the program instruction ANDs the 16 bits into the
//    word at the address (flash only clears bits) and moves to the next address
//    (across the UFM sector boundary too). A word sent less than 100 us after the
//    previous one finds the device busy: it is lost, and counted.
//  - Reads (normal, high-margin, low-margin): each Capture-DR gives the word at the
//    address and moves on. With both security bits 0, CFM reads past word 3 give 0
//    until the CFM is erased. Reads past the CFM of a smaller device give junk and
//    are counted.
//  - Debug hub (user mode and ISP): a write of the hub-select register rewinds the
//    hub-info pointer; each 4-bit hub-data capture gives the next nibble of the
//    64-bit hub info, least significant first.
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

struct VB_ZELMII_PARAMS {
    std::string part_name = "GRD-M02";
    u32 idcode = 0;
    u32 cfm_words = 1700;
    u32 ufm_words = 512;
    u32 ufm_base = 0x4000;
    u32 address_bits = 15;
    std::array<u8, 10> silicon_id{};
    bool ten_pulse = false;             // UFM sectors need ten 50 ms pulses
    u32 security_bit_1 = 3, security_bit_2 = 4;  // positions in CFM words 0..3
    u32 bsr_cells = 4;
    u64 hub_info = 0;                   // 64-bit hub info the hub-data reads give
    // A hub with one node whose register under node instruction 0x59 holds this word:
    // the hub-select register is then 11 bits ({address 1 bit, instruction 10 bits}),
    // and after it was written with node 1 and 0x59 a hub-data capture gives the
    // node's 32 bits (any other write goes back to the hub info).
    std::optional<u32> hub_node_word;
    // Instruction codes (10-bit IR).
    u64 ins_idcode = 0x059;
    u64 ins_sample = 0x055;
    u64 ins_isp_enable = 0x2CC;
    u64 ins_isp_enable_background = 0x2CD;
    u64 ins_override = 0x2CF;
    u64 ins_isp_exit = 0x201;
    u64 ins_isp_exit_background = 0x202;
    u64 ins_address = 0x203;
    u64 ins_erase = 0x2F2;
    u64 ins_program = 0x2F4;
    u64 ins_read = 0x2A7;
    u64 ins_read_high_margin = 0x2A6;
    u64 ins_read_low_margin = 0x2A5;
    u64 ins_hub_data = 0x00C;
    u64 ins_hub_select = 0x00E;
};

class VB_ZELMII_MODEL : public VB_DEVICE_MODEL {
public:
    static constexpr u64 WORD_TIME_NS = 100'000;
    static constexpr u64 ERASE_PULSE_NS = 500'000'000;
    static constexpr u64 SHORT_ERASE_PULSE_NS = 50'000'000;
    static constexpr u32 TEN_PULSES = 10;
    static constexpr u64 BACKGROUND_EXIT_NS = 500'000'000;
    static constexpr u16 JUNK = 0xA5A5;

    explicit VB_ZELMII_MODEL(VB_ZELMII_PARAMS params);

    // ---- what tests read back and set (words as stored: bit j = file bit j) ----
    const VB_ZELMII_PARAMS& params() const { return m_p; }
    const std::vector<u16>& cfm() const { return m_cfm; }
    const std::vector<u16>& ufm() const { return m_ufm; }
    void set_cfm_word(u32 w, u16 value)
    {
        m_cfm.at(w) = value;
        forget_security();
    }
    void set_ufm_word(u32 w, u16 value) { m_ufm.at(w) = value; }
    bool in_isp() const { return m_isp; }
    bool background_isp() const { return m_background; }
    bool override_seen() const { return m_override; }
    u32 cfm_erases() const { return m_cfm_erases; }
    u32 ufm_erases(u32 sector) const { return m_ufm_erases.at(sector); }
    u32 erase_pulses() const { return m_erase_pulses; }        // erase instructions loaded in ISP
    u32 incomplete_erases() const { return m_incomplete_erases; }
    u32 words_programmed() const { return m_words_programmed; }
    u32 lost_words() const { return m_lost_words; }
    u32 reads_past_end() const { return m_reads_past_end; }
    u32 short_background_exits() const { return m_short_background_exits; }
    // Address loads, in order (what the address register received in ISP).
    const std::vector<u32>& address_loads() const { return m_address_loads; }
    // The instructions loaded, in order (the first 16384).
    const std::vector<u64>& instruction_history() const { return m_history.events(); }
    const std::optional<std::vector<u8>>& clamp() const { return m_clamp; }
    bool secured() const;

    // ---- faults ----
    // A CFM bit that reads 0 whatever is programmed or erased.
    void stick_cfm_bit_at_0(u32 word, u32 bit)
    {
        m_stuck = {word, bit};
        update_plain_cfm();
    }
    // A CFM bit that reads inverted only under one margin read (its instruction code).
    void weaken_cfm_bit(u32 word, u32 bit, u64 margin_instruction)
    {
        m_weak = {word, bit, margin_instruction};
        update_plain_cfm();
    }

    // ---- VB_DEVICE_MODEL ----
    u32 ir_length() const override { return 10; }
    std::optional<u32> idcode() const override { return m_p.idcode; }
    u64 idcode_instruction() const override { return m_p.ins_idcode; }
    const char* part_name() const override { return m_p.part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    u64 capture_ir() override;
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void test_logic_reset() override;

private:
    enum REGISTER_ID : u32 { BSR = 1, ADDRESS, DATA, HUB_SELECT, HUB_DATA };
    static constexpr u32 SECURED_WORDS = 4;  // CFM words that stay readable on a secured device
    struct WEAK {
        u32 word, bit;
        u64 instruction;
    };

    void end_erase();
    // A plain word of either array (no fault armed, the CFM not secured past its first
    // words) inline, as every read asks; the rest apart.
    u16 read_word(u32 address, u64 instruction)
    {
        if (address < m_plain_cfm_end)
            return m_cfm[address];
        if (address >= m_p.cfm_words && address >= m_p.ufm_base && address < m_p.ufm_base + m_p.ufm_words)
            return m_ufm[address - m_p.ufm_base];
        return read_other_word(address, instruction);
    }
    // The CFM words that read as stored: none while a fault is armed or the security is
    // not known, the first ones on a secured device, else all.
    void update_plain_cfm()
    {
        m_plain_cfm_end = m_weak || m_stuck || !m_security_known ? 0
                          : m_secured                            ? std::min(SECURED_WORDS, m_p.cfm_words)
                                                                 : m_p.cfm_words;
    }
    void forget_security()
    {
        m_security_known = false;
        m_plain_cfm_end = 0;
    }
    u16 read_other_word(u32 address, u64 instruction);
    bool secured_now();
    // Inline: every capture comes here, and almost none has an erase or an exit to end.
    void after_scan()
    {
        if (m_erasing || m_background_exit_ns)
            end_pending();
    }
    void end_pending();
    void program_word(const u8* bits, u32 length);
    // A capture that ends an erase or an exit first.
    void capture_after_pending(u32 register_id, u8* bits, u32 length);
    // The data register's word at the address, whichever array or row holds it.
    void capture_data(u8* bits, u32 length);
    void capture_other(u32 register_id, u8* bits, u32 length);
    void update_other(u32 register_id, const u8* bits, u32 length);

    VB_ZELMII_PARAMS m_p;
    std::vector<u16> m_cfm, m_ufm;
    // secured() as of the last CFM change: reads ask on every word, writes are rare.
    bool m_security_known = false;
    bool m_secured = false;
    u32 m_plain_cfm_end = 0;  // see update_plain_cfm
    VB_RECORD<u64> m_history;
    std::vector<u32> m_address_loads;
    u64 m_instruction = 0;
    bool m_isp = false, m_background = false, m_override = false;
    u32 m_address = 0;
    bool m_erasing = false;
    u64 m_erase_start_ns = 0;
    u32 m_erase_address = 0;
    std::array<u32, 2> m_sector_pulses{};
    std::optional<u64> m_last_program_ns;
    std::optional<u64> m_background_exit_ns;
    u32 m_hub_nibble = 0;
    bool m_hub_node_selected = false;
    std::vector<u8> m_preload;
    std::optional<std::vector<u8>> m_clamp;
    u32 m_cfm_erases = 0, m_erase_pulses = 0, m_incomplete_erases = 0;
    std::array<u32, 2> m_ufm_erases{};
    u32 m_words_programmed = 0, m_lost_words = 0, m_reads_past_end = 0, m_short_background_exits = 0;
    std::optional<std::pair<u32, u32>> m_stuck;
    std::optional<WEAK> m_weak;
};
