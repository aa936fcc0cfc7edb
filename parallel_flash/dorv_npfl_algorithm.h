#pragma once
// DORV_NPFL_ALGORITHM: NAND flash behind the NAND flash loader logic of an FPGA. Every
// NAND command, address byte and data word goes through one debug-hub node (the NPFL
// node, maker 110, node id 12); the node instruction (16 + mode) says what the loader
// does with the value.
//
// The engine runs init, erase (for erase and program requests), examine, blank check,
// program, verify, end. Bad blocks go to replacement blocks of the reserved block area
// (RBA) at the loader's fixed address; the mapping is a table stored in the RBA itself.
// Small-page parts get this system's own error-correcting code in their spare area.
#include "base_types/base_types.h"
#include "engine/dorv_jtag_algorithm.h"
#include "engine/dorv_loader_node_session.h"
#include "parallel_flash/dorv_npfl_block_walk.h"

#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
class DORV_JTAG_CHAIN;

class DORV_NPFL_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    static constexpr u32 LOADER_MAKER_ID = 110;
    static constexpr u32 NODE_ID = 12;
    static constexpr u32 OLD_NODE_ID = 7;

    DORV_NPFL_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle, u32 sld_hardware,
                        u8 quiet);
    ~DORV_NPFL_ALGORITHM() override;

    // ---- steps ----
    u32 init(u32 position = ALL_DEVICES) override;
    u32 program(u32 position = ALL_DEVICES) override;
    u32 blank_check(u32 position = ALL_DEVICES) override;
    u32 verify(u32 position = ALL_DEVICES) override;
    u32 exam(u32 position = ALL_DEVICES) override;
    bool end(u32 position = ALL_DEVICES) override;
    bool erase(u32 position, bool for_program);
    bool verify_nand(u32 position, bool verify, bool examine);

    // The NAND of a chain position by its size ("NAND_128Mb", "NAND_1Gb"); empty when
    // there is none.
    void get_nand_name(std::string* out, u32 position);

    // ---- what the tests read ----
    u32 nand_size_bits() const { return m_nand_size_bits; }
    u32 rba_first_block() const { return m_rba_first_block; }
    u32 rba_last_block() const { return m_rba_last_block; }
    u32 sld_round_trips() const { return m_flushes; }

    // A hub error: 1 unknown hardware, 11 chain in use, else unexpected.
    static void report_jtag_error(i32 sld_code);
    // Posts the first hub error of the step that just failed (once).
    void report_hub_error();

    // ---- error-correcting code of small-page parts ----
    // The three code bytes of a 128-byte chunk.
    static void ecc_compute(const u8* data128, u8 ecc[3], bool debug = false);
    // Checks one chunk against its stored code, correcting a single flipped data bit;
    // false for an uncorrectable chunk.
    static bool ecc_check(const u8 stored[3], const u8 computed[3], u8* data128, bool debug = false);
    // The spare-area byte sequence of a page's codes (3k + 3 bytes for k chunks).
    static std::vector<u8> ecc_spare_sequence(const u8* page, u32 n_bytes);
    // The page check: every chunk until one without a code; corrections are made in
    // `page`. `spare` is the page's spare bytes.
    static bool ecc_page_check(u8* page, u32 n_bytes, const u8* spare, u32 spare_bytes, bool debug = false);

    // Sorts keys ascending, moving values with them.
    static void quick_sort(u32* keys, u32* values, int low, int high);

private:
    struct PAGE_WAIT;

    // ---- node primitives (queued; captures valid after flush) ----
    bool load_node_ir(u32 mode);
    bool write_nand_command(u32 value);
    bool write_nand_address(u32 value);
    bool write_nand_address_cycles(u32 count);
    bool write_data_word(u32 value);
    bool queue_read(u8* capture, u32 bits);
    bool read_nand_word(u64* out);
    bool read_nand_words(u32 count, u32* out);
    bool node_delay(u32 microseconds);
    bool node_rti(u32 clocks);
    bool flush();
    void set_nand_address(u32 block, u32 page, u32 column);
    u8* capture_slot();
    // Frees the capture slots, first cancelling every capture of the node still queued
    // into them (a queue left behind by an early return must not write into freed slots).
    void drop_captures();
    bool hub_ok(i32 result);

    // ---- NAND operations ----
    bool nand_page_read_command(bool second_half, bool spare, bool command_only);
    // Polls the NAND's status until ready; one still busy at the limit is reported with
    // `step` (what it was doing).
    bool wait_nand_ready(u8* status, bool rewrite_check, const char* step);
    // Queues a status command and status reads for a wait of about `expected_us`.
    bool queue_ready_wait(PAGE_WAIT& wait, u32 expected_us);
    // After the flush: the first ready status word of a queued wait (false: none).
    bool queued_ready(const PAGE_WAIT& wait, u8* status) const;
    bool check_ready_status(u8 status, bool rewrite_check);
    bool erase_nand_block(u32 block);
    bool read_silicon_id();
    bool wait_flash_access_granted(u32* info, bool wait);
    bool set_active_device(u32 address, u32 op_mask, u32 position, bool next_flash, bool reset_index);
    bool set_active_device(u32 device_index, u32 op_mask) override
    {
        return set_active_device(0xFFFFFFFF, op_mask, device_index, false, false);
    }
    PGM_CHAIN_ELEMENT* active_element() const;

    // ---- bad-block table ----
    bool is_good_block(u32 block);
    bool nand_find_bad_block_table();
    bool nand_program_bad_block_table(bool complete);
    bool program_table_page(u32 block, u32 page, const std::vector<u8>& image);
    bool read_table_header(u32 block, u32 page, u32* header);
    bool find_replacement_block(u32* replacement, std::vector<u32>& run_bad, std::vector<u32>& run_replacement,
                                u32* counter, u32 bad_block);
    // The stored table entry of a block, -1 when none.
    i32 table_index(u32 block) const;
    bool in_rba(u32 block) const { return block >= m_rba_first_block && block <= m_rba_last_block; }
    bool is_replacement_in_use(u32 block, const std::vector<u32>& run_replacement) const;
    bool end_of_run(bool is_erase, bool for_program, bool nand_processed, bool full_chip, bool found_table,
                    std::vector<u32>& run_bad, std::vector<u32>& run_replacement, u32 manufacturer, u32 developed,
                    bool blank_check_asked);

    // ---- partitions ----
    using PARTITION = DORV_NPFL_PARTITION;
    // The partitions from the NAND partition on whose masks ask for op_mask (taking_part),
    // or those whose masks do not.
    std::vector<PARTITION> partitions(PGM_CHAIN_ELEMENT& element, u32 op_mask, bool taking_part = true) const;
    // The blocks of the partitions taking part (whole_chip: every block of the NAND).
    DORV_NPFL_BLOCK_WALK block_walk(PGM_CHAIN_ELEMENT& element, u32 op_mask, bool whole_chip = false) const;
    // A partition with bytes in the reserved block area: posted, and the step refused.
    bool refuse_reserved_overlap(const DORV_NPFL_BLOCK_WALK& walk, u32 position);
    void debug_partition(const PARTITION& p);
    // Reads the bytes of partitions not taking part from the blocks about to be erased
    // into m_kept_images; false (posted, naming the partition) when they cannot be read.
    bool read_kept_bytes(const DORV_NPFL_BLOCK_WALK& walk, u32 position);
    // Writes a block's kept bytes back into the erased block `target`.
    bool restore_kept_bytes(u32 block, u32 target, u32 position);
    // At the end of the run: kept bytes of blocks erased for a program step that did not
    // take them (a failed or stopped run) are written back.
    void write_back_kept_bytes();
    u64 block_bytes() const { return u64(m_nand_block_size) * (m_data_bus_width / 8); }
    u64 page_bytes() const { return u64(m_nand_page_size) * (m_data_bus_width / 8); }

    // ---- program and read-back ----
    bool program_partitions(u32 position);
    // Programs the pages of one block from `image` (the block's bytes; 0xFF past the
    // data); false on a failed page.
    bool program_nand_block(u32 block, const std::vector<u8>& image, u32* fail_count);
    bool program_page_slow(u32 block, u32 page, const std::vector<u8>& image);
    void queue_page_program(u32 block, u32 page, const u8* bytes);
    bool page_has_data(const u8* bytes) const;
    // Reads pages of one block into `out` (data bytes, page after page), each page's
    // spare into `spare`; false on a read failure or an uncorrectable page.
    bool read_nand_block(u32 block, u32 first_page, u32 n_pages, std::vector<u8>& out, std::vector<u8>& spare,
                         bool* uncorrectable, u64 first_address);
    bool read_nand_page_slow(u32 block, u32 page, u8* data, u8* spare);
    bool read_nand_page_with_header(u32 block, u32 page, u8* data, u8* spare);
    bool compare_nand_data(const u8* read, const u8* expected, u32 count, u64 address, bool verify, u32 position);
    bool stopped();
    void progress(u64 done, u64 total);
    void info(const std::string& text) const;

    u32 m_sld_hardware = 0;
    DORV_LOADER_NODE_SESSION m_session;
    bool m_ip_found = false;
    bool m_name_query = false;
    u32 m_nand_index = 0;
    std::array<u32, 4> m_address_bytes{};
    u32 m_nand_size_bits = 0;
    u32 m_nand_n_blocks = 0;
    u32 m_nand_pages_per_block = 0;
    u32 m_data_bus_width = 8;
    u32 m_nand_marker_column = 0;
    u32 m_nand_block_size = 0;        // data words per block
    u32 m_nand_spare_block_size = 0;
    u32 m_nand_page_size = 0;         // data words per page
    u32 m_nand_spare_size = 0;        // spare words per page
    u32 m_nand_single_page_size = 0;
    u32 m_nand_bbt_block = 0;
    u32 m_nand_bbt_total_bad_block = 0;
    std::vector<u32> m_nand_bbt_bad;
    std::vector<u32> m_nand_bbt_replacement;
    u32 m_rba_start = 0;
    u32 m_rba_end = 0;
    u32 m_rba_first_block = 0;
    u32 m_rba_last_block = 0;
    bool m_nand_bbt_pending = false;
    bool m_nand_bbt_complete = false;
    bool m_small_page = false;
    u32 m_pfl_node = 0;
    u32 m_current_ir = 15;
    i32 m_hub_error = 0;
    u32 m_flushes = 0;
    // The program busy time learnt from the first page polled (µs).
    u32 m_program_wait_us = 0;
    u64 m_uncorrectable_address = 0;  // first byte of the last page read without a correct code
    // Per block about to be erased: an image holding the bytes of partitions not taking
    // part (0xFF elsewhere). The program step starts that block's image from it.
    struct KEPT_IMAGE {
        std::vector<u8> image;
        u32 position = 0;     // chain position of the element
        bool erased = false;  // the block was erased and waits for the program step
    };
    std::map<u32, KEPT_IMAGE> m_kept_images;
    // While kept bytes are written back a stop is not heeded: they would be lost.
    bool m_writing_back = false;
    // Module options (read by init).
    bool m_full_chip_erase = false;
    bool m_ecc_disabled = true;
    bool m_disable_verify_with_header = true;
    bool m_extended_debug = false;
    u32 m_ip_version = 0;
    u32 m_read_delay = 25;
    std::deque<std::array<u8, 4>> m_captures;
};
