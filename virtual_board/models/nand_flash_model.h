#pragma once
// An ONFI-style NAND flash as it behaves on its bus (command, address and data cycles
// on an 8- or 16-bit bus), two page kinds:
//  - small page: 512 data + 16 spare bytes, 32 pages per block; pointer commands 0x00
//    (first half), 0x01 (second half, x8 only, for the next operation), 0x50 (spare
//    area, kept until 0x00); a read starts after 1 column + 3 row address cycles;
//  - large page: 2048 data + 64 spare bytes, 64 pages per block; 2 column + 2 row
//    address cycles, a read starts at the confirm 0x30.
// Commands: 0x60/0xD0 block erase (row cycles only: 3 small, 2 large), 0x80/0x10 page
// program, 0x70 status, 0x90 read ID (address 0x00: maker, device, two more bytes;
// address 0x20: the "ONFI" signature when the part has a parameter page), 0xEC
// parameter page (3 copies of 256 bytes with their CRC-16), 0xFF reset, 0xEF set
// feature (address, then 4 parameter bytes; feature 0x90 bit 3 switches on the die's
// own single-bit correction, which makes a page read take 70 µs).
// Status: bit 7 WP# (0 = write-protected), bit 6 ready, bit 0 the last program or
// erase failed, bit 3 the die corrected a bit on the last read (rewrite recommended,
// with its correction on). While busy only 0x70 and 0xFF are taken.
// Columns count bus words (a 16-bit word holds two bytes, low byte first); programming
// only clears bits. Busy times run on the caller's clock (virtual time, ns).
#include "base_types/base_types.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct VB_NAND_PARAMS {
    std::string name = "NAND";
    // Maker bytes no maker holds (even parity): 0x03 small page, 0x05 large page;
    // device 0x30 + log2(Mbit) small x8, 0x40 + small x16, 0x50 + large x8, 0x60 + large x16.
    u8 maker = 0x03;
    u8 device = 0x37;
    u32 size_mbit = 128;     // data area, 8 .. 1024
    bool small_page = true;
    u32 bus_width = 8;       // 8 or 16
    bool onfi = true;        // answers the ONFI signature and a parameter page
    // Busy times, ns (0 for benchmarks that leave time out).
    u64 read_ns = 12000;     // tR (25 µs on large page; 70 µs with the die's correction)
    u64 program_ns = 200000;
    u64 erase_ns = 2000000;
    u64 feature_ns = 1000;

    static VB_NAND_PARAMS small(u32 mbit, u32 bus_width = 8);
    static VB_NAND_PARAMS large(u32 mbit, u32 bus_width = 8);
    // Busy times zero.
    VB_NAND_PARAMS& instant();
};

class VB_NAND_FLASH {
public:
    static constexpr u64 ON_DIE_READ_NS = 70000;

    explicit VB_NAND_FLASH(VB_NAND_PARAMS params);

    // ---- geometry ----
    const VB_NAND_PARAMS& params() const { return m_p; }
    u32 data_bytes_per_page() const { return m_p.small_page ? 512 : 2048; }
    u32 spare_bytes_per_page() const { return m_p.small_page ? 16 : 64; }
    u32 page_bytes() const { return data_bytes_per_page() + spare_bytes_per_page(); }
    u32 pages_per_block() const { return m_p.small_page ? 32 : 64; }
    u32 block_data_bytes() const { return data_bytes_per_page() * pages_per_block(); }
    u32 n_blocks() const { return static_cast<u32>((u64(m_p.size_mbit) << 17) / block_data_bytes()); }
    u32 word_bytes() const { return m_p.bus_width / 8; }
    // Spare-area byte of the factory bad-block marker (x8 small page: byte 5, else byte 0).
    u32 marker_spare_byte() const { return m_p.small_page && m_p.bus_width == 8 ? 5 : 0; }

    // ---- the bus ----
    void command(u8 value, u64 now_ns);
    void address(u8 value, u64 now_ns);
    void write_data(u32 word, u64 now_ns);
    u32 read_data(u64 now_ns);
    bool ready(u64 now_ns) const;
    u8 status(u64 now_ns) const;
    // The page register's data words (what the last page read loaded).
    const std::vector<u8>& page_register() const { return m_register; }

    // ---- memory (tests) ----
    // The data bytes of a page, its spare bytes, a block's data bytes in order.
    std::vector<u8> page_data(u32 block, u32 page) const;
    std::vector<u8> page_spare(u32 block, u32 page) const;
    std::vector<u8> read_bytes(u64 data_address, u64 n) const;
    // Whether every byte of the block (data and spare) is erased.
    bool block_erased(u32 block) const;
    // Writes a byte range of the data area directly (no bus cycles).
    void poke(u64 data_address, const std::vector<u8>& bytes);
    void poke_page(u32 block, u32 page, u32 byte_in_page, const std::vector<u8>& bytes);
    // Flips one stored bit of a page (byte index counts data then spare).
    void flip_stored_bit(u32 block, u32 page, u32 byte_in_page, u32 bit);
    u64 erases() const { return m_erases; }
    u64 programs() const { return m_programs; }
    // Programs of a page since its block was last erased (a part allows a page few
    // partial programs; the spare area's codes only hold after one).
    u32 page_programs(u32 block, u32 page) const;
    u64 page_reads() const { return m_page_reads; }
    // Sum of every busy time begun (reads, programs, erases, features), ns.
    u64 busy_ns_total() const { return m_busy_total_ns; }
    // Cycles the part could not place (wrong address count, command while busy...).
    u64 protocol_errors() const { return m_protocol_errors; }
    bool on_die_correction() const;

    // ---- faults ----
    // A factory bad-block marker (0x00) in page `page` of the block.
    void mark_factory_bad(u32 block, u32 page = 0);
    void fail_erase(u32 block) { m_fail_erase.insert(block); }
    void fail_program(u32 block, u32 page) { m_fail_program.insert({block, page}); }
    void fail_program_block(u32 block) { m_fail_program_block.insert(block); }
    // A bit that always reads 0.
    void stick_bit_at_zero(u32 block, u32 page, u32 byte_in_page, u32 bit) { m_stuck.insert({{block, page}, byte_in_page * 8 + bit}); }
    // Bits that read flipped (the cells drifted); erase clears them. With the die's
    // correction on, a page with one such bit reads correct and sets status bit 3.
    void add_read_flip(u32 block, u32 page, u32 byte_in_page, u32 bit) { m_flips.insert({{block, page}, byte_in_page * 8 + bit}); }
    // The next program or erase never finishes (the part stays busy, reset or not).
    void hang_next_operation() { m_hang_next = true; }
    void set_write_protect(bool on) { m_write_protect = on; }
    // Called as each page program begins (block, page): a test acts at a page of a run.
    void on_page_program(std::function<void(u32, u32)> hook) { m_on_page_program = std::move(hook); }
    // Answers this ID in place of its own.
    void set_id(u8 maker, u8 device) { m_p.maker = maker, m_p.device = device; }

private:
    enum class STATE { IDLE, READ_ADDRESS, READ_DATA, PROGRAM_ADDRESS, PROGRAM_DATA, ERASE_ADDRESS, ID_ADDRESS, ID_DATA,
                       STATUS, PARAM_ADDRESS, FEATURE_ADDRESS, FEATURE_DATA };
    using PAGE_KEY = std::pair<u32, u32>;

    // A block's bytes, pages one after another; null for an erased block, unless `create`
    // makes it (all ones).
    u8* block_store(u32 block, bool create);
    const u8* block_store(u32 block) const;
    u64 block_bytes() const { return u64(pages_per_block()) * page_bytes(); }
    u8 stored_byte(u32 block, u32 page, u32 byte) const;
    void load_page(u32 block, u32 page, u64 now_ns);
    void begin_busy(u64 now_ns, u64 ns);
    void begin_array_busy(u64 now_ns, u64 ns);
    u32 row_cycles() const { return m_p.small_page ? 3 : 2; }
    u32 column_cycles() const { return m_p.small_page ? 1 : 2; }
    // The word column a small-page pointer area starts at.
    u32 pointer_base() const;
    bool decode_page_address(u32* block, u32* page, u32* column) const;
    // The collected address decoded; a bad one counts a protocol error and leaves the command.
    bool take_page_address(u32* block, u32* page, u32* column);
    // Data cycles of a ready part but a program's, and a word into the program buffer.
    [[gnu::noinline]] void write_other(u32 word, u64 now_ns);
    void buffer_word(u32 word);
    void program_page(u64 now_ns);
    void erase_block(u64 now_ns);
    std::vector<u8> parameter_page() const;

    VB_NAND_PARAMS m_p;
    // The whole array's room, its pages first touched as blocks are first written (a part
    // of 1 Gbit is 138 MB of room, most of it never written in a job).
    struct ARRAY_FREE {
        u64 bytes;
        void operator()(u8* array) const;
    };
    std::unique_ptr<u8, ARRAY_FREE> m_array;
    std::vector<bool> m_written;  // per block; false: erased, whatever its room holds
    STATE m_state = STATE::IDLE;
    u8 m_pointer = 0x00;  // small page: 0x00, 0x01 or 0x50
    std::vector<u8> m_address;
    std::vector<u8> m_register;  // a whole page, data then spare
    u32 m_read_column = 0;       // in words
    u32 m_program_column = 0;
    u32 m_program_block = 0, m_program_page = 0;
    std::vector<u8> m_buffer;
    std::vector<u8> m_id;
    u32 m_id_index = 0;
    u8 m_feature_address = 0;
    std::array<u8, 4> m_feature_data{};
    u32 m_feature_index = 0;
    std::map<u8, std::array<u8, 4>> m_features;
    u64 m_busy_until = 0;
    bool m_fail = false;
    bool m_rewrite = false;
    bool m_never_ready = false;
    bool m_hang_next = false;
    bool m_write_protect = false;
    std::set<u32> m_fail_erase;
    std::set<PAGE_KEY> m_fail_program;
    std::set<u32> m_fail_program_block;
    std::set<std::pair<PAGE_KEY, u32>> m_stuck;
    std::set<std::pair<PAGE_KEY, u32>> m_flips;
    u64 m_busy_total_ns = 0;
    std::map<PAGE_KEY, u32> m_page_programs;
    std::function<void(u32, u32)> m_on_page_program;
    u64 m_erases = 0, m_programs = 0, m_page_reads = 0, m_protocol_errors = 0;
};
