#pragma once
// DORV_MOSSGRAVE_ALGORITHM: programs, erases, blank-checks, verifies and examines the
// flash of ZELM 10 flash FPGAs (family 75), every taking-part device in the same
// scans through a batched JTAG engine, and programs their key words (the key
// instance). The flash is addressed by byte; blocks by index:
//   0 ICB/DSM area (programmed last), 1 UFM1, 2 UFM0, 3 CFM2, 4 CFM1, 5 CFM0,
//   6 the done words (its "size" is the flash width in bits).
// A device boots from its flash only when both done words are written; they are
// written last, after everything else passed.
#include "engine/dorv_algorithm.h"
#include "engine/dorv_poll_watch.h"
#include "engine/dorv_scan_list.h"

#include <memory>
#include <string>
#include <vector>

class JAPI_ENGINE;
class PGM_JTAG_BSR;
class PGM_CHAIN_ELEMENT;

struct DORV_MOSSGRAVE_FLASH_ROW {
    u32 address = 0;  // current byte address
    u32 block_op_mask[7] = {};
    u32 block_start_addr[7] = {};
    u32 block_byte_size[7] = {};
    std::vector<u8> data;  // one chunk read back
};

class DORV_MOSSGRAVE_ALGORITHM : public DORV_ALGORITHM {
public:
    enum SYMBOL : u32 {
        SYM_BSR_CAPTURE = 1,
        SYM_BSR_PRELOAD = 2,
        SYM_IDCODE = 3,
        SYM_ENABLE_ISP = 5,
        SYM_ENABLE_ISP_CLAMP = 6,
        SYM_EXIT_ISP = 7,
        SYM_ADDRESS = 10,
        SYM_ERASE = 11,
        SYM_READ_LOW_MARGIN = 13,
        SYM_READ_HIGH_MARGIN = 14,
        SYM_READ = 15,
        SYM_BGP_ENABLE = 25,
        SYM_BGP_EXIT = 26,
        SYM_ISC_PROGRAM = 44,
        SYM_DSM_ICB_PROGRAM = 45,
        SYM_DSM_CLEAR = 47,
        SYM_STATUS = 48,
    };
    static constexpr u32 CHUNK_BYTES = 2048;
    static constexpr u32 CHUNK_WORDS = CHUNK_BYTES / 4;
    static constexpr u32 ADDRESS_BITS = 23;
    static constexpr u32 DONE_WORD = 0xF0A51236;
    static constexpr u32 ERASE_WAIT_US = 350000;
    static constexpr u32 PROGRAM_WAIT_US = 320;
    // Words per scan list of a one-element write (the stop is read between lists).
    static constexpr u32 LIST_WORDS = 64;
    static constexpr u32 ISP_WAIT_US = 10000;
    static constexpr u32 REALTIME_ISP_WAIT_US = 350000;
    static constexpr u32 NO_DEVICE = ~0u;

    DORV_MOSSGRAVE_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle,
                             u32 hardware_id, bool key_instance);
    ~DORV_MOSSGRAVE_ALGORITHM() override;

    u32 init(u32 device) override;
    u32 read_idcode(u32 device, bool display = true, bool report = true) override;
    u32 erase(u32 device) override;
    u32 blank_check(u32 device) override;
    // The examined position, or NO_DEVICE.
    u32 exam(u32 device) override;
    bool end(u32 device) override;
    bool status_check(u32) override { return false; }

    bool check_active_device_op(u32 op_bits, u32 device, u32 from_index, u32 to_index) const;
    bool select_active_devices(u32 device);
    bool step_elements(bool ok, u32 device);
    bool program_block(u32 device, u32 first_block, u32 last_block);
    bool verify(u32 device, u32 read_instruction);
    void check_icb_backup();
    bool check_pof_speedmode();
    bool load_speedmode_image(u32 device);
    bool program_ekp_activation(u32 device);
    // One block through the on-chip flash IP node; operation: 1 erase, 2 blank-check,
    // 4 program, 8 verify.
    bool flash_block_operation(u32 node, u32 position, u32 block, u32 memory_count, u32 depth_exponent,
                               u32 total_words, u32 progress_base, u32 operation);
    // The IP's status: false on an error bit in a slot (or a failed client call, then
    // *hub_error is set); *counter gets the completed bursts.
    bool read_ip_status(u32 node, u32* counter, u32 memory_count, u32 counter_bits, i32* hub_error = nullptr);
    // The status read queued on the node (its capture arrives at the next flush), and
    // what a captured status says.
    i32 queue_ip_status(u32 node, std::vector<u8>& capture, u32 memory_count, u32 counter_bits);
    bool decode_ip_status(const std::vector<u8>& capture, u32* counter, u32 memory_count, u32 counter_bits) const;

    bool is_ekp() const { return m_is_ekp; }
    u32 total_work() const { return m_total_work; }
    const DORV_MOSSGRAVE_FLASH_ROW* row(u32 position) const
    {
        return position < m_data.size() ? &m_data[position] : nullptr;
    }
    // Client calls of the engine so far (benchmarks).
    u64 client_calls() const;

private:
    bool ok_or_report(SCX_ERROR error);
    void unmark_all();
    void mark(u32 position) { m_marked.at(position) = true; }
    bool marked(u32 position) const { return position < m_marked.size() && m_marked[position]; }
    bool possibly_active(u32 position) const;
    bool of_device(u32 position, u32 device) const { return device == ALL_DEVICES || device == position; }
    PGM_CHAIN_ELEMENT* element_at(u32 position) const;
    void set_instruction_all(u32 symbol);
    void set_instruction_one(u32 position, u32 symbol);
    void set_dr_all(u32 write_bits, u32 read_bits, u32 capture_bits, u32 value);
    void set_current_address(u32 block);
    bool load_address();
    bool load_block_address(u32 block);
    bool load_key_address();
    bool send_address_value(const std::vector<u32>& word_address_per_position);
    bool enable_isp_clamp(u32 device);
    bool isp_clamp(u32 device);
    // Sets the oe and output bits of boundary-scan cell `index` in vector.
    void overwrite_io_clamp_bit(const PGM_JTAG_BSR& bsr, u8* vector, u32 index, bool oe, bool output) const;
    // The clamp vector of a position from its sampled pins, the clamp cells set as given.
    std::vector<u8> clamp_vector(u32 position, bool first_on, bool second_on) const;
    u32 read_block_info(u32 device);
    void load_flash_constants(u32 device);
    bool process_block(u32 block, u32 instruction, bool blank, u8* exam_data);
    bool program_chunk(u32 instruction);
    bool read_and_compare(u32 instruction, bool blank, u8* exam_data);
    bool verify_block(bool recover);
    bool dsm_clear(bool ignore_errors, bool skip_check, u32 device);
    bool program_done_word(u32 mode);
    // Speed mode: ISP entry with `entry` (25 or 5), optional DSM clear and ICB/done-word
    // program, exit, and the position closed in the engine.
    bool dsm_operation(u32 position, u32 entry, bool clear, bool program);
    bool reopen_position(u32 position);
    void report_hub_error(i32 result);
    // Detects node 24 of the position; with keep_open its hub and node stay open.
    bool open_flash_ip(u32 position, bool keep_open, u32* hub, u32* node, const char* debug_format);
    bool speedmode_blocks(u32 position, u32 node);
    bool load_speedmode_position(u32 position);
    void report_percent(u32 percent);
    u32 percent_of(u64 part) const;
    bool zeros() { return m_zeros; }
    // The mapping text of an examined image; with a backup ICB in it, the image's ICB
    // area is rebuilt from the backup and the option list. False, with a message, when
    // the device's layout or list does not fit.
    bool build_icb_options(std::string& text, u8* image, u32 position) const;
    bool check_icb_backup_block(u32 position);
    const u8* image_of(u32 position) const;
    // True when element p has words to program (its image, or zeros programming); else
    // says so and returns false.
    bool program_data_present(u32 p, const u8* image) const;
    // The one marked element whose words go out as scan lists (its handle is the one the
    // engine's waits use), or -1.
    i32 listed_element() const;
    bool program_key_words(u32 instruction, bool words_b);
    bool verify_key_words_a();

    u32 m_hardware_id;
    std::unique_ptr<JAPI_ENGINE> m_engine;
    std::vector<DORV_MOSSGRAVE_FLASH_ROW> m_data;
    std::vector<bool> m_marked;
    bool m_realtime_isp = false;
    bool m_isp_clamp_used = false;
    bool m_isp_entered = false;
    u32 max_block_byte_size[6] = {};
    u32 block_progress_base[6] = {};
    u32 m_total_work = 0;
    bool m_is_ekp;
    bool m_zeros = false;
    std::vector<u8> m_zero_word;
    DORV_SCAN_LIST m_list;  // kept between chunks: no allocation per list
    // Per position: the boundary-scan description of a clamped device and its sampled pins.
    std::vector<std::unique_ptr<PGM_JTAG_BSR>> m_bsr;
    std::vector<std::vector<u8>> m_clamp_data;
    // The block operation's busy poll: started with its first poll; m_block_stayed_busy
    // when the last try ran out with the IP still busy.
    DORV_POLL_WATCH m_block_watch;
    bool m_block_stayed_busy = false;
};
