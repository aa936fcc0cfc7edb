#pragma once
// DORV_CPLD_ALGORITHM: erases, programs, blank-checks, verifies and examines the
// JTAG-programmable EEPROM configuration devices (VANQ2, family 26), every such
// device of the chain in the same scans. A device holds 26,496 words of 64 bits,
// taken from its element's bit field (word n at byte 8n, least significant bit
// first). Programming shifts one word per scan under the program instruction and
// waits the word time; the read passes fetch 128-word blocks.
//
// Steps take a chain position or ALL_DEVICES; program, blank_check, verify and exam
// answer the number of devices done (0 on failure), init and erase 1 or 0.
#include "engine/dorv_jtag_algorithm.h"
#include "scan_client/scx_scoped_lock.h"

#include <string>
#include <vector>

class PGM_BIT_ARRAY;

class DORV_CPLD_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    static constexpr u32 FAMILY = 26;
    static constexpr u32 WORDS = 26496;
    static constexpr u32 WORD_BITS = 64;
    static constexpr u32 IMAGE_BYTES = WORDS * 8;
    static constexpr u32 BLOCK_WORDS = 128;
    static constexpr u32 ADDRESS_BITS = 15;
    static constexpr u32 STATUS_BITS = 3;
    static constexpr u32 SILICON_ID_BITS = 32;
    // Bit 30 of word 0: cleared once the device holds a complete image.
    static constexpr u32 COMPLETION_BYTE = 3;
    static constexpr u8 COMPLETION_MASK = 0x40;
    static constexpr u32 WORD_WAIT_US = 500;
    static constexpr u32 ERASE_BUDGET_US = 20000000;
    static constexpr u32 POLL_US = 10;
    static constexpr u32 ADDRESS_WAIT_US = 100;
    static constexpr u32 ISP_WAIT_US = 1000;
    static constexpr u32 INIT_CONFIG_CLOCKS = 256;

    // Instruction symbols of the device table.
    enum SYMBOL : u32 {
        SYM_ENTER = 5,
        SYM_LEAVE = 7,
        SYM_FIRST_WORD = 8,
        SYM_PASS_START = 9,
        SYM_ADDRESS = 10,
        SYM_ERASE = 11,
        SYM_PROGRAM = 12,
        SYM_READ = 15,
        SYM_STATUS = 16,
        SYM_SILICON_ID = 17,
        SYM_INIT_CONFIG = 18,
    };

    // quiet: the probe instance; an open refused with client error 38 is not reported.
    DORV_CPLD_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                        bool quiet = false);
    ~DORV_CPLD_ALGORITHM() override;

    u32 init(u32 device = ALL_DEVICES) override;
    u32 read_silicon_id(u32 device = ALL_DEVICES) override;
    u32 erase(u32 device = ALL_DEVICES) override;
    u32 program(u32 device = ALL_DEVICES) override;
    u32 blank_check(u32 device = ALL_DEVICES) override;
    u32 verify(u32 device = ALL_DEVICES) override;
    u32 exam(u32 device = ALL_DEVICES) override;
    u32 secure(u32) override { return 0; }
    bool status_check(u32) override { return false; }
    bool end(u32 device = ALL_DEVICES) override;
    bool set_active_device(u32 device, u32 op_mask) override;
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS); }

    // The open handle of every active element, in chain order, into handles (one slot
    // per open slot); then the step's lock of the first (given back by release_step_lock).
    // A client error is reported.
    bool get_locked_open_ids(SCX_OPEN** handles);
    // Gives back the lock get_locked_open_ids took (nothing when none is held).
    SCX_ERROR release_step_lock() { return m_step_lock.release(); }
    // Polls the status of the active devices (device or ALL_DEVICES) every 10 µs for
    // at most budget_us (one poll for 0); true once none is busy and none has an
    // error bit. opens null: the algorithm's open slots.
    bool wait_until_ready(u32 budget_us, SCX_OPEN** opens, u32 device, const char* step);

    bool rev_c() const { return m_rev_c; }
    bool programmed() const { return m_programmed; }
    // The silicon-ID text of a 32-bit register value: bytes 3, 2 and 1 as characters,
    // byte 0 as two upper-case hexadecimal digits.
    static std::string silicon_id_text(u32 value);

private:
    enum class READ_KIND { BLANK_CHECK, EXAM, VERIFY };

    // The common frame around a pass: progress reset, start message, active devices
    // and the lock. False when the lock failed (the devices are then closed).
    bool begin_step(u32 device, u32 op_mask, std::vector<SCX_OPEN*>& handles);
    // Unlocks and, on failure, closes the devices; the step's answer.
    u32 finish_step(bool ok, u32 op_mask);
    bool program_pass(SCX_OPEN** opens);
    bool read_pass(READ_KIND kind, SCX_OPEN** opens);
    // The element's image when it holds a whole device, else null (posted).
    const u8* image_of(const PGM_CHAIN_ELEMENT& element) const;
    bool compare_data(const std::vector<std::vector<u8>>& read, const std::vector<std::vector<u8>>& expected,
                      u32 bytes, bool blank_check);
    bool install_examined_image(PGM_CHAIN_ELEMENT& element, std::vector<u8>& image);
    // Per chain position: the register each active element scans.
    std::vector<const PGM_BIT_ARRAY*> active_registers(u32 n_bits);
    std::vector<const PGM_CHAIN_ELEMENT*> active_elements() const;
    bool delay(SCX_OPEN* open, u32 us);
    bool flush(SCX_OPEN* open);
    void post_start(u32 device, u32 op_mask);

    u32 m_read_instruction = SYM_READ;
    bool m_programmed = false;
    bool m_rev_c = false;
    // The lock of a step's first handle, from begin_step (or end's first pass) to its
    // finish; given back once, before any close.
    SCX_SCOPED_LOCK m_step_lock;
};
