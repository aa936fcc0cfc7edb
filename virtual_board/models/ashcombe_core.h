#pragma once
// The ISP interface of a flash configuration device (ASHCOMBE), whatever reaches it:
// its own TAP (VB_ASHCOMBE_MODEL) or a node behind a GRENDAL silicon's debug hub
// (VB_VANQE_MODEL). Flash of 16-bit words, erased to ones, programmed by AND.
//  - ISP mode instruction: a 2-bit register that captures 10b; the value written
//    selects mode 1 (erase) or 2 (silicon ID, program); two Run-Test/Idle clocks with
//    the instruction current select mode 3 (read). The exit instruction leaves ISP.
//  - Address: a 23-bit register, bit i = address bit i; it captures 10b.
//  - Silicon ID (mode 2): an 18-bit register, bit 1 = valid, bits 2..9 = byte 0 (the
//    high byte) at address 0, byte 1 at address 1.
//  - Block erase (mode 1): the first write of the 23-bit register after the
//    instruction is loaded, with a block's start word, erases that block; captures of
//    the register give the status in its low two bits: 01 busy, 10 done (00 or 11
//    failed, injected).
//  - Program (mode 2): a 16-bit write is latched when the capture of its own scan
//    found the device ready (10); the programming cycle starts with the second
//    Run-Test/Idle clock after it (as ISP programming actions run in Run-Test/Idle).
//    A latch not started when the next scan or instruction comes is dropped, so a
//    status read (a scan with no Run-Test/Idle clocks behind it) writes nothing. A
//    started cycle ANDs the word into the word at the address and moves on; the device
//    is then busy for a word time and captures busy (01); writes of scans that capture
//    busy are ignored. A word of ones needs no programming cycle (the address still
//    moves on).
//  - Read (mode 3): each 18-bit capture under the set-up/read instruction gives the
//    status (10) in bits 0..1 and the word at the address in bits 2..17, then moves on.
//  - Start configuration: the instruction and 256 Run-Test/Idle clocks start the FPGA
//    behind the device when bit 13 of word 0x8000 is 0.
// The VANQE variant (the same device built on GRENDAL silicon) works in mode 2 for
// erase, program and read alike, leaves ISP when an erase ends, and after each ISP
// entry ignores erase writes until its arm register (2 bits) has been written 1.
#include "base_types/base_types.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <optional>
#include <string>
#include <vector>

struct VB_ASHCOMBE_PARAMS {
    std::string part_name = "ASH-F04";
    u32 idcode = 0x0100A0DD;
    u32 words = 262144;
    u16 silicon_id = 0x00A4;
    std::vector<u32> block_starts;  // start word of every block
    u64 block_erase_ns = 50'000'000;
    u64 word_ns = 12'000;
    bool vanqe = false;
    // Instruction codes (10-bit IR).
    u64 ins_idcode = 0x059;
    u64 ins_isp_mode = 0x2CC;
    u64 ins_exit = 0x201;
    u64 ins_address = 0x203;
    u64 ins_erase = 0x2F2;
    u64 ins_program = 0x2F4;
    u64 ins_read = 0x2A7;
    u64 ins_start = 0x2E8;
    u64 ins_silicon_id = 0x2E9;
    u64 ins_arm_erase = 0x2EA;  // VANQE only
};

class VB_ASHCOMBE_CORE {
public:
    static constexpr u32 CONFIGURATION_WORD = 0x8000;
    static constexpr u32 CONFIGURATION_BIT = 13;
    static constexpr u64 START_CLOCKS = 256;
    static constexpr u64 PROGRAM_START_CLOCKS = 2;

    // `clock`: the model on the board whose virtual time the core keeps (its own TAP's, or
    // the host of its hub). Read inline, as every word asks it.
    VB_ASHCOMBE_CORE(VB_ASHCOMBE_PARAMS params, const VB_DEVICE_MODEL& clock);

    const VB_ASHCOMBE_PARAMS& params() const { return m_p; }
    const std::vector<u16>& words() const { return m_words; }
    void set_word(u32 w, u16 value) { m_words.at(w) = value; }
    u32 address() const { return m_address; }
    u32 mode() const { return m_mode; }
    bool in_isp() const { return m_mode != 0; }
    u32 block_erases() const { return m_block_erases; }
    u32 words_programmed() const { return m_words_programmed; }
    u32 ignored_writes() const { return m_ignored_writes; }
    u32 ignored_erases() const { return m_ignored_erases; }
    u32 configurations_started() const { return m_configurations; }
    const std::vector<u32>& erased_blocks() const { return m_erased_blocks; }
    // The instructions the core received, in order (the first 16384).
    const std::vector<u64>& instruction_history() const { return m_history.events(); }

    enum class STATUS_FAULT { NONE, NEVER_READY, FAILED };
    void set_status_fault(STATUS_FAULT fault)
    {
        m_fault = fault;
        update_plain();
    }
    void stick_bit_at_0(u32 word, u32 bit)
    {
        m_stuck = {word, bit};
        update_plain();
    }

    // The register an instruction selects (nullopt: none of the core's).
    std::optional<VB_DR_SELECTION> decode(u64 instruction) const;
    void update_ir(u64 instruction);
    // Inline, as are the idle clocks: the read and program registers take every word, and
    // their plain paths are a few loads and stores with no call to make room for; an erase
    // to settle, a fault, and the other registers, all rare, go through the full hooks.
    void capture_dr(u32 register_id, u8* bits, u32 length)
    {
        if (register_id == READ && m_plain && length >= READ_BITS) {
            m_latched.reset();
            if (reads_in(m_mode))
                capture_read(bits, m_address < m_p.words ? m_words[m_address] : u16{0xFFFF});
            return;
        }
        if (register_id == PROGRAM && m_plain && length >= STATUS_BITS) {
            m_latched.reset();
            capture_status(bits, busy() ? STATUS_BUSY : STATUS_DONE);
            return;
        }
        capture_dr_settled(register_id, bits, length);
    }
    void update_dr(u32 register_id, const u8* bits, u32 length)
    {
        if (register_id == PROGRAM && m_plain && length >= WORD_BITS) {
            latch_word(static_cast<u16>(bits[0] | bits[1] << 8));
            return;
        }
        // A read's update writes nothing.
        if (register_id == READ && m_plain)
            return;
        update_dr_settled(register_id, bits, length);
    }
    // Every idle batch of every scan comes here, and most find nothing to count; a word's
    // programming clocks are the common rest. The clocks that change nothing are counted
    // down in one number.
    void run_test_idle(u64 clocks)
    {
        if (clocks < m_idle_quiet) {
            m_idle_quiet -= clocks;
            return;
        }
        if (m_idle_counted) {
            count_idle_clocks(clocks);
            return;
        }
        // A word latched since is started by these clocks; one dropped since is gone.
        m_idle_quiet = NO_IDLE_WAIT;
        if (m_latched)
            start_latched();
    }
    // Something other than Run-Test/Idle clocks followed a scan (an IR scan of the host).
    void drop_latched_word() { m_latched.reset(); }

private:
    enum REGISTER_ID : u32 { MODE = 1, ADDRESS, SILICON_ID, ERASE, PROGRAM, READ, ARM };
    static constexpr u32 STATUS_BITS = 2, READ_BITS = 18, WORD_BITS = 16;
    static constexpr u32 STATUS_BUSY = 1, STATUS_DONE = 2;
    static constexpr u64 NO_IDLE_WAIT = ~u64{0};

    u64 now() const { return m_clock.now_ns(); }
    bool busy() const { return now() < m_busy_until_ns; }
    // The word registers' plain paths hold while no erase is to settle and no status fault
    // or stuck bit is set.
    void update_plain() { m_plain = !m_erasing && m_fault == STATUS_FAULT::NONE && !m_stuck; }
    // Inline: every hook settles first, and only an erase has anything to settle.
    void settle()
    {
        if (m_erasing)
            settle_erase();
    }
    void settle_erase();
    // The registers of every word are written a byte at a time (a shorter register, which
    // no instruction selects, bit by bit).
    // The status is read once: the time cannot move within a capture. The write of this
    // scan is latched when the capture found the device ready.
    void capture_status(u8* bits, u32 status)
    {
        bits[0] = static_cast<u8>((bits[0] & ~3u) | status);
        m_write_taken = status == STATUS_DONE;
    }
    void capture_status(u8* bits, u32 length, u32 status)
    {
        if (length >= STATUS_BITS)
            capture_status(bits, status);
        else {
            vb_set_bits(bits, 0, length, status);
            m_write_taken = status == STATUS_DONE;
        }
    }
    // The status in bits 0..1, the word at the address in bits 2..17; the address moves on.
    void capture_read(u8* bits, u16 word)
    {
        const u32 value = STATUS_DONE | u32{word} << STATUS_BITS;
        ++m_address;
        bits[0] = static_cast<u8>(value);
        bits[1] = static_cast<u8>(value >> 8);
        bits[2] = static_cast<u8>((bits[2] & ~3u) | value >> 16);
    }
    void capture_read(u8* bits, u32 length)
    {
        if (length >= READ_BITS) {
            capture_read(bits, read_word(m_address));
            return;
        }
        const u32 value = STATUS_DONE | u32{read_word(m_address)} << STATUS_BITS;
        ++m_address;
        vb_set_bits(bits, 0, length, value);
    }
    // The full hooks: the erase settled first.
    void capture_dr_settled(u32 register_id, u8* bits, u32 length);
    void update_dr_settled(u32 register_id, const u8* bits, u32 length);
    void latch_word(u16 word)
    {
        if (m_mode != 2)
            return;
        if (!m_write_taken) {
            ++m_ignored_writes;
            return;
        }
        m_write_taken = false;
        m_latched = word;
        m_latched_clocks = 0;
        m_idle_quiet = m_idle_counted ? 0 : PROGRAM_START_CLOCKS;
    }
    u32 status_bits() const
    {
        if (m_fault == STATUS_FAULT::NONE)
            return busy() ? STATUS_BUSY : STATUS_DONE;
        return m_fault == STATUS_FAULT::NEVER_READY ? STATUS_BUSY : 0;
    }
    u16 read_word(u32 w) const
    {
        if (w >= m_p.words)
            return 0xFFFF;
        return m_stuck ? stuck_word(w) : m_words[w];
    }
    u16 stuck_word(u32 w) const;
    bool reads_in(u32 mode) const { return mode == 3 || (m_p.vanqe && mode == 2); }
    bool erases_in(u32 mode) const { return m_p.vanqe ? mode == 2 : mode == 1; }
    // The latched word's programming cycle starts.
    void start_latched()
    {
        const u16 word = *m_latched;
        m_latched.reset();
        start_programming(word);
    }
    void start_programming(u16 word)
    {
        // A word of ones has no bit to clear: no programming cycle, the address moves on.
        if (word != 0xFFFF && m_address < m_p.words) {
            m_words[m_address] &= word;
            ++m_words_programmed;
            m_busy_until_ns = now() + m_p.word_ns;
        }
        ++m_address;
    }
    // The ISP clocks or the start clocks are counted from now on (or no longer).
    void set_idle_counted(bool counted)
    {
        m_idle_counted = counted;
        m_idle_quiet = counted ? 0 : NO_IDLE_WAIT;
    }
    void count_idle_clocks(u64 clocks);

    VB_ASHCOMBE_PARAMS m_p;
    const VB_DEVICE_MODEL& m_clock;
    std::vector<u16> m_words;  // m_p.words of them, always
    VB_RECORD<u64> m_history;
    u64 m_instruction = 0;
    u32 m_mode = 0;
    u32 m_address = 0;
    bool m_erase_armed = false;    // this load of the erase instruction may still erase
    bool m_vanqe_armed = false;    // VANQE: the arm register was written 1 since ISP entry
    bool m_write_taken = false;
    bool m_erasing = false;
    bool m_plain = true;           // see update_plain
    std::optional<u16> m_latched;
    u64 m_latched_clocks = 0;      // a latched word's clocks while clocks are counted
    // Run-Test/Idle clocks that may pass changing nothing: a latched word's clocks still
    // to come, none while the ISP or start clocks are counted, else all ones. A word
    // dropped leaves it be: the clocks that reach it then find nothing to start.
    u64 m_idle_quiet = NO_IDLE_WAIT;
    u64 m_busy_until_ns = 0;
    u64 m_start_clocks = 0;
    std::optional<u64> m_isp_clocks;  // Run-Test/Idle clocks since the ISP-mode instruction, until a mode is written
    bool m_idle_counted = false;      // ISP clocks or start clocks are counted (count_idle_clocks)
    STATUS_FAULT m_fault = STATUS_FAULT::NONE;
    std::optional<std::pair<u32, u32>> m_stuck;
    u32 m_block_erases = 0, m_words_programmed = 0, m_ignored_writes = 0, m_ignored_erases = 0, m_configurations = 0;
    std::vector<u32> m_erased_blocks;
};
