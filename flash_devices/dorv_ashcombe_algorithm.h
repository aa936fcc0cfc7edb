#pragma once
// DORV_ASHCOMBE_ALGORITHM: erases, programs, blank-checks, verifies and examines the
// flash configuration devices of family 72 over JTAG, every taking-part device of the
// chain in the same scans (the older path, taken when "DORV_REVERT_ASHCOMBE_ALGO" is
// on). The device is flash of 16-bit words behind a 23-bit address register; the
// element's data is word w at bytes 2w, 2w + 1.
#include "engine/dorv_jtag_algorithm.h"
#include "engine/dorv_scan_list.h"
#include "scan_client/scx_scoped_lock.h"
#include "flash_devices/dorv_ashcombe_erased_spans.h"

#include <vector>

class PGM_BIT_ARRAY;

class DORV_ASHCOMBE_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    enum SYMBOL : u32 {
        SYM_ISP_MODE = 5,
        SYM_WAIT = 7,
        SYM_ADDRESS = 10,
        SYM_ERASE = 11,
        SYM_PROGRAM = 12,
        SYM_SETUP_READ = 15,
        SYM_START = 18,
        SYM_SILICON_ID = 21,
    };
    static constexpr u32 CHUNK_WORDS = 2048;
    static constexpr u32 MAX_POLLS = 100;
    static constexpr u32 ERASE_WAIT_US = 6000000;
    static constexpr u32 END_WAIT_US = 1500;
    static constexpr u32 WORD_WAIT_US = 200;
    static constexpr u32 FEATURE_WORD_BY_WORD = 0x400;
    // Words per scan list of the word-by-word write (the stop is read between lists).
    static constexpr u32 LIST_WORDS = 128;
    // Words per scan list of a one-device read, as the chain's read loop sends them.
    static constexpr u32 READ_LIST_WORDS = 2048;
    static constexpr u32 SKIP_BOTTOM_BOOT_WORD = 32768;
    static constexpr u32 CONFIGURATION_WORD = 0x8000;  // byte 0x10000
    static constexpr u32 CONFIGURATION_BIT = 13;

    // word_by_word: the cable writes word by word (feature 0x400 or a name of the
    // "USB-Vextor" kind), else in batches of repeated writes.
    DORV_ASHCOMBE_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                            bool word_by_word);
    ~DORV_ASHCOMBE_ALGORITHM() override;

    u32 init(u32 device_index) override;
    u32 read_silicon_id(u32 device_index) override;
    u32 erase(u32 device_index) override;
    u32 program(u32 device_index) override;
    u32 blank_check(u32 device_index) override;
    u32 verify(u32 device_index) override;
    u32 exam(u32 device_index) override;
    u32 secure(u32) override { return 0; }
    bool status_check(u32) override { return false; }
    bool end(u32 device_index) override;
    bool set_active_device(u32 device_index, u32 op_mask) override;
    // A pass's lock still held is given back before the handles close.
    bool unlock_devices(bool all) override;
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS); }
    // Sends the ISP exit to every device when one was put in ISP and not let out.
    void leave_isp();

private:
    enum class READ_STEP { BLANK, VERIFY, EXAM };

    bool ir(u32 symbol, u32 mode);
    bool lock_open_ids(u64* largest_bits);
    bool unlock_first();
    bool flush();
    bool delay(u32 us);
    std::vector<PGM_CHAIN_ELEMENT*> takers() const;
    // DRs of the taking-part elements (others 1 bit) with value, or the element's own.
    std::vector<const PGM_BIT_ARRAY*> drs(u32 bits, u64 value);
    std::vector<PGM_BIT_ARRAY*> capture_drs(u32 bits);
    bool isp_mode(u32 mode);
    bool load_address(u32 address);
    bool device_wait();
    bool wait_ready(u32 delay_us, bool reenter);
    void drop_device(u32 position);
    // Drops the taking-part devices that end at or before word w; true when the file
    // leaves [w, w + n) blank on all that remain.
    bool drop_ended(u32 w, u32 n);
    bool program_chunk(u32 w, u32 n);
    // Word by word on one device: each word's scan, idle clocks and wait as steps of a
    // scan list (`data` the image of `words` words; blank past it), the stop read
    // between lists.
    bool program_words_listed(const u8* data, u32 words, u32 w, u32 n);
    // One device's n words from the address on into `out` (two bytes a word, least
    // significant first): the calls the chain's read loop makes (a deferred read of the
    // record and one idle clock a word, a scan list per READ_LIST_WORDS words, then the
    // flush), with each word taken straight out of its record.
    bool read_words_listed(u8* out, u32 n);
    // True when this run erased words [w, w + n) of every taking-part device (each over its own words).
    bool erased_in_this_run(u32 w, u32 n) const;
    u32 read_step(u32 device_index, READ_STEP step);
    u32 fail();

    bool m_word_by_word = false;
    u32 m_read_instruction = SYM_SETUP_READ;
    bool m_programmed = false;
    bool m_isp_entered = false;
    u32 m_current_instruction = 0;
    std::vector<u16> m_silicon_ids;
    std::vector<SCX_OPEN*> m_handles;  // taking-part elements in chain order, then null
    SCX_SCOPED_LOCK m_lock;  // of m_handles.front() while a pass runs
    DORV_ASHCOMBE_ERASED_SPANS m_erased;
    // The word-by-word write's list over m_list_words (two bytes a word), and the
    // one-device read's over m_records (its captures): each built once and sent again.
    DORV_SCAN_LIST m_word_writes;
    std::vector<u8> m_list_words = std::vector<u8>(2 * size_t{LIST_WORDS});
    DORV_SCAN_LIST m_word_reads;
    std::vector<u8> m_records;
};
