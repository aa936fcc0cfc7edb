#pragma once
// DORV_PR_ALGORITHM: partially reconfigures a running FPGA. It finds the PR controller
// (maker 110, node 113) among the debug-hub nodes of the selected device and streams
// the element's PR bitstream into it, 16 bits per data scan, watching the
// controller's status word. An element has PR work when its PR request (the operation
// word of its PR file) is set and it names a file (or was found with the controller).
// The drive makes one object that counts the positions with PR work and then one
// object per position (dorv_drive_pr.h).
#include "configuration/dorv_pr_words.h"
#include "engine/dorv_jtag_algorithm.h"
#include "engine/dorv_loader_node_session.h"

#include <string>
#include <vector>

class DORV_POLL_WATCH;

class DORV_PR_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    // Node instructions of the PR controller.
    enum NODE_INSTRUCTION : u32 {
        INS_PRE = 1,             // before counting PR_DONE patterns, before a reset of an idle IP
        INS_DOUBLE_CYCLE = 2,
        INS_REQUEST = 3,
        INS_RESET = 4,
        INS_DATA = 5,
        INS_END_OF_DATA = 6,
        INS_STATUS = 7,
        INS_BEFORE_STATUS = 8,
        INS_RELEASE = 9,
        INS_NONE = 15,
    };
    // Status-word bits.
    enum STATUS_BIT : u32 {
        ST_CRC_ERROR = 1u << 0,
        ST_PR_ERROR = 1u << 1,
        ST_PR_DONE = 1u << 2,
        ST_PR_READY = 1u << 3,
        ST_FREEZE = 1u << 4,
        ST_READY_FOR_DATA = 1u << 5,
        ST_JTAG_IDLE = 1u << 6,
        ST_CRC_ERROR_REG = 1u << 10,
        ST_PR_ERROR_REG = 1u << 11,
        ST_PR_DONE_REG = 1u << 12,
        ST_INTERNAL_HOST = 1u << 13,
        ST_INCOMPATIBLE = 1u << 14,
        ST_ENHANCED_DECOMPRESSION = 1u << 15,
        ST_FIFO_EMPTY = 1u << 16,
    };
    static constexpr u32 PR_MAKER_ID = 110;
    static constexpr u32 PR_NODE_ID = 113;
    static constexpr u32 NODE_LOCK_MS = 10000;
    static constexpr u32 RESET_IDLE_CLOCKS = 5000;
    static constexpr u32 END_OF_DATA_IDLE_CLOCKS = 1000;
    static constexpr u32 BACK_TO_BACK_IDLE_CLOCKS = 5000;
    static constexpr u32 STATUS_RETRY_IDLE_CLOCKS = 5000;
    static constexpr u32 WAIT_ROUND_IDLE_CLOCKS = 1000;
    static constexpr u32 WAIT_ROUNDS = 100;
    static constexpr u32 RESET_ATTEMPTS = 8;
    static constexpr u32 STATUS_TIMEOUT_SECONDS = 10;
    static constexpr u32 FIFO_WAIT_WORDS = 32;

    // hardware_id: the JTAG client's id of the hardware whose debug hubs are used.
    DORV_PR_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle, u32 hardware_id);
    ~DORV_PR_ALGORITHM() override;

    // The counting variant: the positions of the elements on hardware number
    // `hardware_number` (0: the programmer's own) with PR work, recorded in positions().
    u32 count_work(u32 hardware_number, u32 op_mask = ~0u, u32 device_index = ALL_DEVICES);
    const std::vector<u32>& positions() const { return m_positions; }

    // device_index ALL_DEVICES selects every element with PR work whose request meets op_mask.
    bool set_active_device(u32 device_index, u32 op_mask) override;
    using DORV_ALGORITHM::init;
    using DORV_ALGORITHM::program;
    u32 init(u32 device_index) override;
    u32 program(u32 device_index) override;
    // Loads instruction 9, unlocks and closes the node and every hub opened.
    bool end(u32 device_index = ALL_DEVICES) override;
    // What the drive runs in place of end: the release instruction unless it is the
    // current one, the unlock (its error reported), then the node and every hub closed.
    bool release_node();

    // --- pieces, public for their tests ---------------------------------------------
    // Exactly two PR_DONE patterns in the n words of data: true, with the first one's
    // word index and whether it was a compressed pattern.
    bool count_pr_done(const DORV_PR_WORDS& data, u32 n_words, u32& first, bool& compressed);
    static bool is_ready(u32 status);

    bool ip_found() const { return m_ip_found; }
    u32 ip_version() const { return m_ip_version; }
    u32 node() const { return m_session.node(); }

private:
    bool load_instruction(u32 instruction);
    bool program_device(PGM_CHAIN_ELEMENT& element);
    bool stream(const DORV_PR_WORDS& data, u32 n_words, u32 first, bool pause_at_first, bool enhanced,
                bool& error_seen);
    // Data words [from, to) of the stream with nothing else to do, each after a read of
    // the stop flag, queued a chunk per hub call; false at a stop (m_stopped) or an error.
    bool stream_words(const DORV_PR_WORDS& data, u32 from, u32 to);
    static constexpr u32 STREAM_CHUNK_WORDS = 256;
    bool reset_pr_ip();
    // The status word (0 when the read failed); wait_ready polls until ready.
    bool read_status(u32* status, bool wait_ready);
    void log_status_word(u32 status);
    bool check_final_status(u32 status);
    bool wait_status_bit(u32 bit, const char* timeout_text, const char* step);
    // Names the device whose PR IP stayed busy, the step, and the time waited.
    void report_poll_timeout(const DORV_POLL_WATCH& watch, const char* step) const;
    bool wait_fifo_empty();
    bool wait_pr_done();
    static void report_pr_jtag_error(i32 code);
    bool has_work(const PGM_CHAIN_ELEMENT& element) const;

    u32 m_hardware_id = 0;
    bool m_ip_found = false;
    bool m_double_cycle_switch = false;
    std::vector<u32> m_positions;
    DORV_LOADER_NODE_SESSION m_session;
    u32 m_current_instruction = INS_NONE;
    u32 m_ip_version = 0;
    bool m_released = false;
    bool m_stopped = false;
    // The device being reconfigured, for the report of a wait that runs out.
    std::string m_device_name;
    u32 m_device_number = 0;
};
