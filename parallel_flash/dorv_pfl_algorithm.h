#pragma once
// DORV_PFL_ALGORITHM: CFI parallel flash behind the parallel flash loader logic of an
// FPGA. Every flash cycle goes through the loader node of the FPGA's debug hub (the
// node operations below); at the end the raw chain gives the flash back to the FPGA.
//
// The engine runs one object per chain position with loader work: init, then the
// erase pass of program, exam, the blank check (verify false), the program pass,
// verify, end. init leaves the node open and locked; end releases node, hubs and chain.
#include "base_types/base_types.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_jtag_algorithm.h"
#include "parallel_flash/dorv_loader_session.h"
#include "parallel_flash/dorv_pfl_block_plan.h"
#include "parallel_flash/dorv_pfl_options.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DORV_POLL_WATCH;
class PGM_CHAIN_ELEMENT;
class DORV_JTAG_CHAIN;

// One flash of the loader.
struct DORV_PFL_FLASH_RECORD {
    const char* name = "unknown";
    u32 command_set = 0;  // 0 unknown, CMD_KELVO, CMD_AMD
    u32 mode = 0;         // 0 not chosen, MOD_WORD, MOD_BUFF
    u32 density_mbit = 0;
    u32 data_width = 16;
    u32 program_time_us = 0;
    u32 max_program_time_us = 0;
    u32 buffer_size = 0;
    u8 check_status = 0;
    u8 dual_die = 0;
};

// The unpacked CFI query of one flash.
struct DORV_CFI_QUERY_DATA {
    static constexpr u32 WORDS = 0x3D;  // query addresses 0x00..0x3C
    u16 word[WORDS] = {};
    struct REGION {
        u32 blocks = 0;
        u32 block_bytes = 0;
    };
    std::vector<REGION> regions;         // in address order
    std::vector<REGION> second_die;      // dual die: the same regions reversed
    u8 pri[3] = {};                      // "PRI"
    u8 pri_major = 0;
    u8 pri_minor = 0;
    u8 pri_bytes[14] = {};               // P+5 .. P+18
    bool pri_read = false;
};

class DORV_PFL_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    static constexpr u32 CMD_KELVO = 1;
    static constexpr u32 CMD_AMD = 2;
    static constexpr u32 MOD_WORD = 1;
    static constexpr u32 MOD_BUFF = 2;
    static constexpr u32 MAX_FLASH = 16;
    static constexpr u32 LOADER_NODE_ID = 5;

    DORV_PFL_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle, u32 scx_pid,
                       u8 quiet);
    ~DORV_PFL_ALGORITHM() override;

    // ---- steps ----
    u32 init(u32 position = ALL_DEVICES) override;
    u32 exam(u32 position = ALL_DEVICES) override;
    u32 secure(u32) override { return 0; }
    bool end(u32 position = ALL_DEVICES) override;
    std::string get_cfi_name_of_device(u32 position) override;
    void reset_active_device() override;
    // Count of partitions with work for the pass (0 on failure).
    u32 program(u32 position, bool program_pass);
    u32 verify(u32 position, bool verify_pass);

    // ---- names ----
    void get_cfi_names(std::vector<std::string>* names, u32 position, u32 n);
    u32 get_n_cfi_flash(u32 position);

    // ---- what the drive and the tests read ----
    const std::vector<DORV_PFL_FLASH_RECORD>& flashes() const { return m_flash; }
    u64 flash_size_bits(u32 flash) const { return flash < m_flash_size_bits.size() ? m_flash_size_bits[flash] : 0; }
    bool virtual_32bit() const { return m_virtual_32bit != 0; }
    u32 ip_version() const { return m_pfl_ip_version; }

    // A hub error of a node call: 1 unknown hardware, 11 chain in use, else unexpected.
    static void report_jtag_error(i32 sld_code);
    // CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
    static u16 crc16_xmodem(const u8* data, u64 n);

private:
    // ---- node operations ----
    bool node_ir(u32 code);
    bool node_dr(u32 n_bits, const void* data, void* capture);
    bool pfl_control(bool request, bool bit1, bool pulse);
    bool select_flash(u32 flash);
    u32 read_n_flash();
    bool set_flash_address(u32 address, u32 code);
    bool write_command(u32 address, u32 data);
    bool write_data(u32 data);
    bool read_flash_block(u8* buffer, u64 byte_address, u32 n_bytes, bool unpack, u32 command, u32 command_address,
                          u8* high_buffer);
    bool wait_flash_access_granted();
    bool lock_node();
    // Keeps the first failing hub result of a step; report_hub_error posts and clears it.
    bool hub_ok(i32 result);
    bool flush_node();
    bool report_hub_error();
    // Idle clocks of the node: queued with the ones before them, sent as one call ahead
    // of the node's next traffic (emit_idle sends them now).
    bool node_idle(u32 clocks);
    bool emit_idle();
    // A wait of the node after its pending idle clocks; the hub result.
    i32 node_delay(u32 microseconds);
    // The steps node_dr and node_delay would queue, gathered in m_steps (room for
    // STEP_CHUNK_WORDS words; the idle clocks owed counted as they would count them) and
    // queued by queue_steps in one hub call. queue_steps: false at the first failed step,
    // whose result is kept as node_dr's, or given in *delay_error when node_delay would
    // have answered it. Inline: a page of words is a few of them per word.
    // STEP_GATHER gathers on a copy of the count and of the idle clocks owed, which a loop
    // over a chunk of words keeps at hand (keep_steps puts them back before queue_steps).
    struct STEP_GATHER {
        SLD_NODE_STEP* steps;
        u32 count;
        u32 pending;  // idle clocks owed
        u32 extra;    // idle clocks ahead of every scan (dr_prefix_clocks)
        void dr(u32 n_bits, const void* data, void* capture)
        {
            pending += extra;
            if (pending != 0)
                steps[count++] = {SLD_NODE_STEP::RTI, pending, nullptr, nullptr};
            steps[count++] = {SLD_NODE_STEP::DR, n_bits, data, capture};
            pending = 2;
        }
        void delay(u32 microseconds)
        {
            if (pending != 0)
                steps[count++] = {SLD_NODE_STEP::RTI, pending, nullptr, nullptr};
            pending = 0;
            steps[count++] = {SLD_NODE_STEP::DELAY, microseconds, nullptr, nullptr};
        }
    };
    STEP_GATHER gather_steps()
    {
        if (m_steps.empty()) [[unlikely]]
            make_step_room();
        return {m_steps.data(), m_step_count, m_idle_pending, dr_prefix_clocks()};
    }
    void make_step_room();
    void keep_steps(const STEP_GATHER& g)
    {
        m_step_count = g.count;
        m_idle_pending = g.pending;
    }
    void step_dr(u32 n_bits, const void* data, void* capture)
    {
        STEP_GATHER g = gather_steps();
        g.dr(n_bits, data, capture);
        keep_steps(g);
    }
    void step_delay(u32 microseconds)
    {
        STEP_GATHER g = gather_steps();
        g.delay(microseconds);
        keep_steps(g);
    }
    bool queue_steps(i32* delay_error);
    // `rounds` rounds of the `count` steps of `round` (a DR step's data `strides[i]` bytes
    // further each round), as queue_steps would queue them gathered one after another.
    bool queue_rounds(const SLD_NODE_STEP* round, const size_t* strides, u32 count, u32 rounds, i32* delay_error);
    // After a failed step: node_dr's result, or node_delay's in *delay_error (see queue_steps).
    void queue_failed(i32 result, SLD_NODE_STEP::KIND failed, SLD_NODE_STEP::KIND next, i32* delay_error);
    // A data word of the node's write register: write_data's scan of `data`.
    u64 write_word(u32 data) const
    {
        return m_virtual_32bit ? (u64(data) << 1) | (u64(data) << 17) | 1 : (u64(data) << 1) | 1;
    }
    static constexpr u32 NODE_WRITE = 56;
    static constexpr u32 STEP_CHUNK_WORDS = 256;
    // A word mode word: idle clocks, command, idle clocks, word, idle clocks, wait.
    static constexpr u32 MAX_STEPS_PER_WORD = 6;
    // Closes the loader session after the node's pending idle clocks.
    i32 close_session();
    u32 control_length() const { return m_pfl_ip_version >= 6 ? 32 : 23; }
    u32 address_length() const;
    u32 dr_prefix_clocks() const { return m_extra_clock ? m_extra_clock_count : 0; }

    // ---- identification ----
    bool discover(u32 position, bool with_messages);
    void read_options();
    bool identify_flash(u32 position, u32 flash);
    bool query_flash(u32 position, u32 flash, DORV_CFI_QUERY_DATA& query, bool& answered);
    bool classify(u32 position, u32 flash, DORV_CFI_QUERY_DATA& query, bool& accepted);
    void convert_cfi_query(DORV_CFI_QUERY_DATA& out, const u8* raw);
    void log_summary(u32 position, u32 flash, bool matched, const DORV_CFI_QUERY_DATA& query);

    // ---- chain elements ----
    bool set_active_device(u32 address, u32 op_mask, u32 position, bool search, bool reset_index);
    bool set_active_device(u32 device_index, u32 op_mask) override
    {
        return set_active_device(0xFFFFFFFF, op_mask, device_index, false, false);
    }
    PGM_CHAIN_ELEMENT* element_at(u32 position) const;
    PGM_CHAIN_ELEMENT* active_element() const;
    // Reports the flash being programmed still busy in an erase or program after the watch's time.
    void report_poll_timeout(const DORV_POLL_WATCH& watch, bool program) const;
    // The child of an element for a flash, or -1.
    i32 child_of_flash(const PGM_CHAIN_ELEMENT& element, u32 flash) const;
    const u8* flash_data(const PGM_CHAIN_ELEMENT& element, u32 flash) const;
    u64 flash_image_bytes(const PGM_CHAIN_ELEMENT& element, u32 flash) const;
    bool address_takes_part(const PGM_CHAIN_ELEMENT& element, u32 flash, u64 address, u32 op_mask) const;
    u64 distance_to_next_partition(u64 address, u64 length, u32 op_mask, u32 position) const;
    bool check_pfl_sizes(u32 position);
    void find_cfi_child_device(PGM_CHAIN_ELEMENT& element);

    // ---- erase regions ----
    u64 erase_block_size_at(const DORV_CFI_QUERY_DATA& query, u64 address) const;
    u64 next_block_address(const DORV_CFI_QUERY_DATA& query, u64 address) const;
    u32 gather_bits(const u8* bytes, u64 bit_offset) const;

    // ---- program ----
    u32 erase_or_program(u32 position, bool program_pass);
    u32 program_area_buffered(u32 position);
    u32 erase_block();
    u32 poll_status_paced(u32 budget_us, bool program, bool report);
    u32 poll_status_timed(u32 budget_us, bool program, bool report);
    u32 poll_ready_amd(u32 budget_us, bool program, bool report);
    u32 poll_finish(u32 first_read, bool program, bool report);
    bool read_status_word(u32* value, u32 bits);
    void set_progress(u64 done, u64 total);
    void reset_progress();
    bool send_words(const u8* data, u64 address, u64 n_bytes, bool word_mode, u32 pulse_us);
    // The step at `address`: its erase block, the bytes to program (trimmed to whole bus
    // words when `trim`), whether it starts off a buffer boundary (`buffer_mask`).
    DORV_PFL_BLOCK_PLAN plan_step(const DORV_CFI_QUERY_DATA& query, const u8* data, u64 address, u64 total, bool trim,
                                  u64 buffer_mask) const;
    // After a write buffer: 0 taken, 2 refused by the part (*ok false: the status could
    // not be read).
    u32 buffer_result(u32 width, bool program, bool report, bool* ok);

    // ---- state machine ----
    u32 program_state_machine(u32 position, bool area);
    bool sm_wait(u32 microseconds);

    // ---- verify ----
    u32 verify_bytes(u32 position, bool verify_pass);
    // The size check of every flash taking part; false when one does not fit.
    bool check_active_flash_sizes(u32 position);
    // Activates the element at `address`, or at the first partition taking part within
    // `length` bytes after it (*skip: the bytes before it); false when none does.
    bool activate_from_partition(u64 address, u64 length, u32 mask, u32 position, u64* skip);
    // The verify or blank-check announcement of one flash.
    void announce_check(bool verify_pass, u32 flash, u32 chain_position);
    u32 verify_blocks(u32 position, bool verify_pass);
    // Queues the block CRC of 2048 bytes from a word address; *out holds it after the
    // node's next flush.
    bool queue_block_crc(u32 word_address, u32* out);
    bool compare_data(const u8* read, const u8* expected, u32 count, u64 start, bool verify_pass, u32 position,
                      u64 skip_before);
    u32 read_array_command() const;

    DORV_PFL_FLASH_RECORD& record() { return m_flash.at(m_flash_index); }
    const DORV_PFL_FLASH_RECORD& record() const { return m_flash.at(m_flash_index); }
    void info(const std::string& text) const;     // IDORV_JBI_MESSAGE
    void dummy(const std::string& text) const;    // IDORV_JBI_DUMMY_MESSAGE

    u32 m_scx_pid = 0;
    std::vector<u32> m_flash_address;
    std::vector<u32> m_second_address;  // kept at all ones: the second address array of the record
    bool m_pfl_found = false;
    bool m_cfi_name_query = false;
    u32 m_pfl_ip_size = 0;
    u32 m_option_bits_address = 0;
    u64 m_pof_size_bits = 0;
    bool m_access_granted = false;
    u32 m_n_flash = 0;
    u32 m_flash_index = 0;
    std::vector<u64> m_flash_size_bits;
    std::vector<u32> m_active_flash_location;
    std::vector<DORV_CFI_QUERY_DATA> m_query;  // per flash
    u8 m_block_verify = 0;
    u8 m_status_bit31 = 0;
    u8 m_virtual_32bit = 0;
    u8 m_ext_feature = 0;
    u8 m_maker20_kelvo = 0;
    u8 m_maker20_amd = 0;
    u8 m_kelvo_code_0200 = 0;
    u8 m_kelvo_227e = 0;
    DORV_PFL_FLASH_RECORD m_flash_template;
    std::vector<DORV_PFL_FLASH_RECORD> m_flash;
    std::vector<std::string> m_flash_names;  // names taken from the user-defined list, per flash
    u32 m_current_ir = 255;
    u32 m_chain_ir = 0;
    bool m_extra_clock = false;
    u32 m_jtag_clock_mhz = 8;
    u32 m_extra_clock_count = 0;
    u32 m_program_position = 0;
    u32 m_saved_buffer_size = 0;
    u32 m_pfl_ip_version = 0;
    i32 m_hub_error = 0;
    u32 m_idle_pending = 0;
    // Steps gathered for queue_steps: the first m_step_count (room for a chunk of words,
    // made at the first gather: every job builds this algorithm to ask for its elements,
    // and most never queue a word).
    std::vector<SLD_NODE_STEP> m_steps;
    u32 m_step_count = 0;
    std::vector<u64> m_step_words;       // the data words they point at
    struct DATA_END_CACHE {
        const u8* data = nullptr;
        u64 block_end = 0;
        u64 from = 0;  // the step it was found from
        u64 end = 0;
    };
    mutable DATA_END_CACHE m_data_end_cache;  // the data end of the block plan_step saw last  // idle clocks owed to the node, sent with its next traffic
    DORV_LOADER_SESSION m_session;
    DORV_PFL_OPTIONS m_options;
};
