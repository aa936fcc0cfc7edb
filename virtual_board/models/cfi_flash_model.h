#pragma once
// A CFI (JESD68) parallel NOR flash as it behaves on its bus, for one of the two
// command-set families:
//  - KELVO-style (primary command-set codes 1, 3 and 0x0200): read array 0xFF, read ID
//    0x90, query 0x98, read status 0x70, clear status 0x50, word program 0x40/0x10,
//    write to buffer 0xE8 (count - 1, words, confirm 0xD0), buffered program 0xE9 (same
//    cycles), block erase 0x20/0xD0, block lock 0x60/0x01 and unlock 0x60/0xD0. The
//    status register: SR.7 ready, SR.5 erase error, SR.4 program error, SR.1 locked.
//    With instant individual block locking (primary-table feature bit 5) every block
//    is locked at power-up.
//  - AMD-style (primary command-set codes 2 and 4): unlock cycles 0xAA at 0x555 and
//    0x55 at 0x2AA (0xAAA and 0x555 on an 8-bit bus), autoselect 0x90, program 0xA0,
//    unlock bypass 0x20 (program 0xA0 + data; exit 0x90 then 0x00), write buffer 0x25
//    (count - 1, words, confirm 0x29 at the sector), sector erase 0x80 ... 0x30, chip
//    erase 0x80 ... 0x10, reset 0xF0, query 0x98 at 0x55. While busy, reads give the
//    status: DQ7 the complement of the data bit programmed (0 while erasing), DQ6
//    toggling, DQ5 set on an error (the part then stays in status until reset).
// Programming only clears bits. Busy times run on the board's virtual time and come
// from the model's own query timing words (typical times, 2^n).
//
// The bus: `data_width` bits per bus word (8, 16 or 32); addresses are bus-word
// addresses. On an 8-bit bus the query table sits at even byte addresses (byte 2a is
// query address a) unless `query_packed` is set; a 32-bit part answers its query in
// the low byte of each word.
#include "base_types/base_types.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct VB_CFI_REGION {
    u32 blocks = 0;
    u32 block_bytes = 0;
};

struct VB_CFI_FLASH_PARAMS {
    std::string name = "CFI";
    u16 manufacturer = 0x89;
    u16 device = 0x8900;
    u16 extended_id1 = 0;    // AMD-style autoselect words 0x0E and 0x0F
    u16 extended_id2 = 0;
    u16 command_set = 1;     // query words 0x13/0x14
    u32 data_width = 16;     // 8, 16 or 32
    u16 interface_code = 1;  // query word 0x28: 0 x8, 1 x16, 2 x8/x16, 3 x32
    u32 size_log2 = 26;      // bytes = 2^size_log2 (query word 0x27)
    u32 buffer_log2 = 6;     // write buffer bytes = 2^n (query word 0x2A); 0: none
    std::vector<VB_CFI_REGION> regions = {{512, 128 * 1024}};  // in address order
    // What the query's erase-region table says, when it is not the layout above (some
    // 32-bit parts describe their blocks wrongly); empty: the layout.
    std::vector<VB_CFI_REGION> query_regions;
    // Timing words 0x1F..0x26: typical 2^n µs (program, buffer) and 2^n ms (block and
    // chip erase), maximum = typical × 2^m.
    u8 word_program_log2_us = 6;
    u8 buffer_program_log2_us = 8;
    u8 block_erase_log2_ms = 9;
    u8 chip_erase_log2_ms = 0;
    u8 word_program_max_log2 = 3;
    u8 buffer_program_max_log2 = 3;
    u8 block_erase_max_log2 = 3;
    u8 chip_erase_max_log2 = 0;
    // Primary extended table: its address (0 = none), version characters and bytes
    // P+5 .. P+18.
    u16 pri_address = 0x31;
    char pri_major = '1';
    char pri_minor = '1';
    std::vector<u8> pri_bytes = std::vector<u8>(14, 0);
    bool query_packed = false;  // 8-bit bus: the table at consecutive byte addresses
    // A top-boot part lists its erase regions from the top of the address space down
    // (AMD-style parts with primary-table boot type 3 do so whatever this says).
    bool regions_from_top = false;
    bool silent = false;        // no answer at all: reads float high, writes are lost
    // Two dies in one package: a second die of the same size above the first, with its
    // own command state and its erase regions in reverse order. The query (read from
    // the first die) describes one die; primary-table byte P+8 bit 6 tells.
    bool dual_die = false;
};

class VB_CFI_FLASH {
public:
    static constexpr u32 PAGE_BYTES = 64 * 1024;

    explicit VB_CFI_FLASH(VB_CFI_FLASH_PARAMS params);

    // ---- the bus ----
    void write(u64 word_address, u32 data, u64 now_ns);
    u32 read(u64 word_address, u64 now_ns);
    // The second die of a dual-die part (null otherwise); addresses above the first die
    // reach it.
    VB_CFI_FLASH* second_die() const { return m_second_die.get(); }

    // ---- what tests read back and set ----
    const VB_CFI_FLASH_PARAMS& params() const { return m_p; }
    // One die's bytes (both dies: package_bytes).
    u64 size_bytes() const { return 1ull << m_p.size_log2; }
    u64 package_bytes() const { return m_second_die ? 2 * size_bytes() : size_bytes(); }
    u32 bytes_per_word() const { return m_word_bytes; }
    u8 byte_at(u64 address) const;
    std::vector<u8> bytes(u64 address, u64 count) const;
    void set_bytes(u64 address, const std::vector<u8>& data);  // as if programmed earlier
    bool busy(u64 now_ns) const { return now_ns < m_busy_until_ns; }
    u64 busy_until_ns() const
    {
        return m_second_die ? std::max(m_busy_until_ns, m_second_die->m_busy_until_ns) : m_busy_until_ns;
    }
    bool kelvo_style() const { return kelvo(); }
    // The query table as a byte array indexed by query address.
    const std::vector<u8>& query_table() const { return m_query; }
    // Block start and size of the block holding a byte address.
    u64 block_start(u64 address) const;
    u64 block_bytes(u64 address) const;
    u32 block_erases(u64 address) const;
    u64 words_programmed() const { return m_words_programmed; }
    u64 busy_ns_total() const { return m_busy_total_ns; }
    u64 program_busy_ns() const { return m_program_busy_ns; }
    u64 erase_busy_ns() const { return m_erase_busy_ns; }
    // Typical busy times the timing words give.
    u64 word_program_ns() const { return (1ull << m_p.word_program_log2_us) * 1000; }
    u64 buffer_program_ns() const { return (1ull << m_p.buffer_program_log2_us) * 1000; }
    u64 block_erase_ns() const { return (1ull << m_p.block_erase_log2_ms) * 1000000ull; }
    // Scale of every busy time (0 makes the part instant; 1 the timing words).
    void set_time_scale(double scale)
    {
        m_time_scale = scale;
        m_word_program_scaled_ns = scaled(word_program_ns());
    }

    // ---- faults ----
    // Programming / erasing the block holding the address fails (status error bit).
    void fail_program_in_block(u64 address) { m_program_fail.insert(block_start(address)); }
    void fail_erase_in_block(u64 address) { m_erase_fail.insert(block_start(address)); }
    // Programming a word in that block takes `ns` instead of the typical time.
    void slow_program_in_block(u64 address, u64 ns) { m_slow_program[block_start(address)] = ns; }
    // The byte reads back with these bits flipped once programming has written it.
    void corrupt_after_program(u64 address, u8 flip) { m_corrupt[address] = flip; }

private:
    enum class MODE { ARRAY, STATUS, QUERY, ID };
    enum class PENDING {
        NONE, WORD_PROGRAM, BUFFER_COUNT, BUFFER_DATA, BUFFER_CONFIRM, ERASE_CONFIRM, LOCK_CONFIRM,
        AMD_UNLOCK1, AMD_UNLOCK2, AMD_ERASE1, AMD_ERASE2, AMD_ERASE3,
    };

    bool kelvo() const { return m_kelvo; }
    static bool kelvo_set(u16 command_set) { return command_set == 1 || command_set == 3 || command_set == 0x0200; }
    void build_query();
    u32 query_byte(u64 word_address) const;
    u32 read_array(u64 word_address) const;
    void program_word(u64 word_address, u32 data, u64 now_ns, bool buffered_word);
    void program_buffer(u64 now_ns);
    void erase_block(u64 word_address, u64 now_ns);
    void erase_chip(u64 now_ns);
    void set_busy(u64 now_ns, u64 ns, u64* account) { set_busy_scaled(now_ns, scaled(ns), account); }
    void set_busy_scaled(u64 now_ns, u64 scaled_ns, u64* account)
    {
        m_busy_until_ns = now_ns + scaled_ns;
        m_busy_total_ns += scaled_ns;
        *account += scaled_ns;
    }
    u64 scaled(u64 ns) const { return static_cast<u64>(static_cast<double>(ns) * m_time_scale); }
    // The cycles of a word-by-word program (a command, then the word) take the short way.
    void write_kelvo(u64 word_address, u32 data, u64 now_ns);
    [[gnu::noinline]] void write_kelvo_other(u64 word_address, u32 data, u64 now_ns);
    void write_amd(u64 word_address, u32 data, u64 now_ns);
    u32 amd_cycle_address(u64 word_address) const;
    // The page holding a byte address (made, erased, when `create`); null past the die.
    u8* page(u64 address, bool create)
    {
        const u64 index = address / PAGE_BYTES;
        if (index >= m_pages.size()) return nullptr;
        u8* p = m_pages[index].get();
        return p != nullptr || !create ? p : new_page(index);
    }
    const u8* page(u64 address) const
    {
        const u64 index = address / PAGE_BYTES;
        return index < m_pages.size() ? m_pages[index].get() : nullptr;
    }
    [[gnu::noinline]] u8* new_page(u64 index);
    // Bytes from a byte address to the end of its page, of the die, or of `left`.
    u64 page_run(u64 address, u64 left) const;
    // A bus word's bytes in a page, lowest address in the low byte.
    u32 word_value(const u8* word) const
    {
        switch (m_word_bytes) {
        case 1: return word[0];
        case 2: return u32(word[0]) | u32(word[1]) << 8;
        default: return u32(word[0]) | u32(word[1]) << 8 | u32(word[2]) << 16 | u32(word[3]) << 24;
        }
    }
    void set_word_value(u8* word, u32 value) const
    {
        switch (m_word_bytes) {
        case 1: word[0] = static_cast<u8>(value); return;
        case 2:
            word[0] = static_cast<u8>(value);
            word[1] = static_cast<u8>(value >> 8);
            return;
        default:
            for (u32 i = 0; i < 4; ++i) word[i] = static_cast<u8>(value >> (8 * i));
        }
    }
    bool block_locked(u64 address) const;

    VB_CFI_FLASH_PARAMS m_p;
    // Read off the parameters once: every bus cycle asks them.
    const bool m_kelvo;
    const u32 m_word_bytes;
    const u32 m_data_mask;   // the bus's data bits
    const u64 m_die_words;   // bus words of one die
    // Blocks may be locked: a KELVO-style part with instant individual locking (or a
    // primary table too short to tell, which block_locked then reports).
    const bool m_may_lock;
    std::unique_ptr<VB_CFI_FLASH> m_second_die;
    std::vector<u8> m_query;
    std::vector<std::unique_ptr<u8[]>> m_pages;
    MODE m_mode = MODE::ARRAY;
    PENDING m_pending = PENDING::NONE;
    u8 m_status = 0x80;
    bool m_bypass = false;
    bool m_amd_error = false;
    u32 m_last_data = 0xFF;
    bool m_last_was_erase = false;
    u64 m_busy_until_ns = 0;
    u32 m_toggle = 0;
    // Write buffer being filled.
    u32 m_buffer_left = 0;
    u64 m_buffer_block = 0;
    std::vector<std::pair<u64, u32>> m_buffer;
    u64 m_pending_address = 0;
    std::set<u64> m_unlocked;
    std::map<u64, u32> m_erases;
    std::set<u64> m_program_fail, m_erase_fail;
    std::map<u64, u64> m_slow_program;
    std::map<u64, u8> m_corrupt;
    u64 m_words_programmed = 0;
    u64 m_busy_total_ns = 0, m_program_busy_ns = 0, m_erase_busy_ns = 0;
    double m_time_scale = 1.0;
    // A word program's busy time at that scale (most bus cycles of a program set it).
    u64 m_word_program_scaled_ns = 0;
};
