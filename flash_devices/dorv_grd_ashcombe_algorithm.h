#pragma once
// DORV_GRD_ASHCOMBE_ALGORITHM: erases, programs, blank-checks, verifies and examines
// the flash configuration devices of family 72 (the default path): ASHCOMBE devices on
// their own TAP and VANQE devices, the same device on GRENDAL silicon, reached through
// the silicon's debug hub (node instruction register 0x00E takes code | 0x400, node
// data register 0x00C). It opens the whole chain itself and builds every IR and DR
// scan of the chain from per-position write and read data. The drive runs its steps
// twice: for the ASHCOMBE devices, then for the VANQE devices.
#include "engine/dorv_jtag_algorithm.h"
#include "engine/dorv_poll_watch.h"
#include "engine/dorv_scan_list.h"
#include "flash_devices/dorv_ashcombe_erased_spans.h"
#include "scan_client/scx_scoped_lock.h"

#include <string>
#include <vector>

class DORV_GRD_ASHCOMBE_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    enum SYMBOL : u32 {
        SYM_ISP_MODE = 5,
        SYM_IDCODE = 6,
        SYM_WAIT = 7,
        SYM_ADDRESS = 10,
        SYM_ERASE = 11,
        SYM_PROGRAM = 12,
        SYM_READ = 15,
        SYM_START = 18,
        SYM_SILICON_ID = 21,
        SYM_ARM_ERASE = 43,
    };
    static constexpr u32 ASHCOMBE_IDCODE = 0x0100A0DD;
    static constexpr u32 GRENDAL_IDCODE = 0x020A40DD;
    static constexpr u32 HUB_WORD_0 = 0x08086E0A;
    static constexpr u32 HUB_WORD_1 = 0x03806E00;
    static constexpr u32 CHUNK_WORDS = 2048;
    static constexpr u32 MAX_POLLS = 100;
    static constexpr u32 ERASE_WAIT_US = 6000000;
    static constexpr u32 WORD_WAIT_US = 400;
    static constexpr u32 END_WAIT_US = 1500;
    static constexpr u32 FIXED_WORD_WAIT_US = 200;
    static constexpr u32 SKIP_BOTTOM_BOOT_WORD = 32768;
    static constexpr u32 CONFIGURATION_WORD = 0x8000;  // byte 0x10000
    static constexpr u32 CONFIGURATION_BIT = 13;

    // fixed_word_wait: the cable waits a fixed time after each word (feature 0x400 or a
    // name of the "USB-Vextor" kind) instead of polling the device's status.
    DORV_GRD_ASHCOMBE_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                                bool fixed_word_wait);
    ~DORV_GRD_ASHCOMBE_ALGORITHM() override;

    // Marks the elements of family 72 whose operations meet op_mask (and dev, or all);
    // without keep_all only the running pass's kind. The number marked.
    u32 set_active_device(u32 device_index, u32 op_mask, bool keep_all);
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS, true); }
    // Locks the chain, opens it whole, unlocks it, locks the handle, resets the TAPs.
    bool open_chain_probe();
    // Lets devices left in ISP out, then unlocks and closes the whole-chain handle.
    void close_chain_probe();
    u32 read_idcode_sld(u32 device_index);
    bool check_pof_device_match(u32 device_index);
    u32 read_silicon_id(u32 device_index) override;
    // false: the ASHCOMBE pass; true: the VANQE pass.
    void set_pass(bool vanqe_pass);
    u32 erase(u32 device_index) override;
    u32 program(u32 device_index) override;
    u32 blank_check(u32 device_index) override;
    u32 verify(u32 device_index) override;
    u32 exam(u32 device_index) override;
    u32 secure(u32) override { return 0; }
    bool status_check(u32) override { return false; }
    bool end(u32 device_index) override;
    // Loads instruction `symbol` into every marked device: VANQE devices through their
    // hub, ASHCOMBE devices in the same IR scan; mode 1 adds 16 Run-Test/Idle clocks.
    bool load_ir(u32 symbol, u32 mode, u32* captured = nullptr) override;

private:
    enum class READ_STEP { BLANK, VERIFY, EXAM };
    // The next scan's data of one chain position: bits written and the number read.
    struct SCAN {
        std::vector<u8> write;
        u32 write_bits = 0;
        std::vector<u8> read;
        u32 read_bits = 0;
    };

    std::vector<PGM_CHAIN_ELEMENT*> marked() const;
    void clear_scan_arrays();
    void set_write(u32 position, u32 bits, u64 value);
    void set_read(u32 position, u32 bits);
    u64 read_value(u32 position) const;
    bool send_scan(bool ir, u32 clocks);
    // The chain's scan of the SCAN arrays in m_data, each TAP's first bit in m_offsets;
    // its length in bits.
    u32 lay_out_scan(bool ir);
    // One IR or DR scan of the chain (capture, may be null, gets all n bits), then the
    // idle clocks; a client error is posted.
    bool transfer(bool ir, const u8* data, u32 n, bool any_write, u8* capture, u32 clocks);
    bool send_bit_sequence(u32 n, u32 count, std::vector<u8>& tdo);
    // Reads `words` 16-bit words from every marked device into out[position].
    bool read_chunk(std::vector<std::vector<u8>>& out, u32 words);
    bool ir_code(u32 position, u32 symbol, u32& code) const;
    bool isp_mode(u32 mode);
    bool device_wait();
    bool wait_ready(u32 delay_us, bool reenter, bool idle_first);
    // The status read of the marked devices: one chain scan, each device's status bits at
    // their place in its capture.
    struct STATUS_POLL {
        u32 bits = 0;
        std::vector<u8> capture;
        struct PART {
            const PGM_CHAIN_ELEMENT* element;
            u32 at;  // the status's first bit in the capture
        };
        std::vector<PART> parts;
        DORV_SCAN_LIST read;  // the scan, as a list of its one step kept for every poll
    };
    void lay_out_status_poll(const std::vector<PGM_CHAIN_ELEMENT*>& parts, u32 bits, STATUS_POLL& poll);
    bool read_status(STATUS_POLL& poll);
    // What the last read says: every part ready, some busy (none failed), or one failed.
    enum class STATUS { READY, BUSY, FAILED };
    static STATUS status_of(const STATUS_POLL& poll);
    // Polls until every part says ready, each poll after `waits` waits; with `read` the
    // first poll's capture is already in `poll`. A failed or never-ready status is posted.
    bool poll_status(STATUS_POLL& poll, u32 waits, bool read, const DORV_POLL_WATCH& watch, bool after_erase);
    // One word of the polled program: m_word_list (its scan, its clocks and the first
    // status read of `poll`), then the other polls.
    bool program_word(STATUS_POLL& poll);
    bool load_address(u32 address);
    bool load_address_unchecked(u32 address);
    bool read_dword(const PGM_CHAIN_ELEMENT& element, u32 symbol, u32& out);
    bool hub_check(u32 position);
    bool program_setup(u32 device_index);
    bool delay(u32 us);
    bool flush();
    bool run_test_idle(u32 clocks);
    // Unmarks the devices that end at or before word w; true when the file leaves
    // [w, w + n) blank on all that remain.
    bool drop_ended(u32 w, u32 n);
    u32 max_vanq_bit_count() const;
    // True when this run erased words [w, w + n) of every device of parts (each over its own words).
    bool erased_in_this_run(const std::vector<PGM_CHAIN_ELEMENT*>& parts, u32 w, u32 n) const;
    void unmark(u32 position);
    u32 read_step(u32 device_index, READ_STEP step);

    bool m_fixed_word_wait = false;
    u32 m_current_instruction = 0;
    u32 m_device_index = ALL_DEVICES;
    SCX_OPEN* m_open = nullptr;
    u32 m_read_instruction = SYM_READ;
    bool m_programmed = false;
    bool m_poll_ready = true;
    std::vector<u8> m_grd_ashcombe;
    bool m_chain_got_ashcombe = false;
    bool m_chain_got_grd_ashcombe = false;
    std::vector<u16> m_silicon_ids;
    std::vector<u8> m_device_done;
    std::vector<u8> m_in_isp;
    bool m_chain_open = false;
    SCX_SCOPED_LOCK m_chain_lock;  // the lock of m_open while the probe holds the chain
    bool m_grd_pass = false;
    bool m_isp_reentered = true;
    // One TAP of the scanned chain: the working-chain position it carries (DUMMY_TAP for
    // a dummy position) and its instruction-register length.
    static constexpr u32 DUMMY_TAP = ~0u;
    struct TAP {
        u32 position;
        u32 ir_length;
    };
    void use_working_chain_layout();
    SCX_ERROR read_tap_layout(SCX_CHAIN* chain);

    DORV_ASHCOMBE_ERASED_SPANS m_erased;
    std::vector<SCAN> m_scan;
    // The TAPs of the scanned chain, first to last.
    std::vector<TAP> m_taps;
    // Buffers of the chain-wide scan, kept between scans.
    std::vector<u32> m_offsets;
    std::vector<u8> m_data, m_capture;
    // The word scans of one list, and the list.
    std::vector<u8> m_word_scans;
    DORV_SCAN_LIST m_list;
    STATUS_POLL m_status;
    DORV_SCAN_LIST m_word_list;
};
