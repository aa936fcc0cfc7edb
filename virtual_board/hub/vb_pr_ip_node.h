#pragma once
// The partial-reconfiguration controller of an FPGA as a debug-hub node (maker 110,
// node 113), as such a controller behaves towards its JTAG host:
//  - its status word (15 bits on version 1, 17 on later versions) is read through
//    instruction 7: bit 0 CRC_ERROR, 1 PR_ERROR, 2 PR_DONE, 3 PR_READY, 4 FREEZE,
//    5 READY_FOR_PR_DATA, 6 JTAG_STATE_IDLE, 7..9 JTAG state, 10 CRC_ERROR_REG,
//    11 PR_ERROR_REG, 12 PR_DONE_REG, 13 internal host, 14 incompatible bitstream,
//    15 enhanced decompression enabled, 16 FIFO empty;
//  - a request (3) freezes the region and becomes ready after some idle clocks;
//    instruction 2 before it asks for two PR cycles;
//  - every 16-bit data scan under instruction 5 is one word of the PR bitstream
//    (share/doc/dorv/pgmio_programming_file_format.md, "PR bitstream"): words enter a
//    FIFO that drains at once for plain streams and slowly, over the scans' own clocks
//    and idle clocks, for enhanced-compressed ones; a full FIFO latches PR_ERROR;
//  - a frame whose CRC holds is written into the region of the host's configuration
//    memory; a bad CRC latches CRC_ERROR_REG, a frame for another region (or of
//    another size) latches INCOMPATIBLE; its PR_DONE pattern ends the cycle, and
//    PR_DONE_REG latches when the cycles asked for are done;
//  - a frame after the first without instruction 2, or sooner than 5000 idle clocks
//    after the first cycle ended, latches PR_ERROR;
//  - end of data (6) leaves the IP idle (the region unfrozen when all went well);
//    reset (4) with idle clocks clears FREEZE and the latched bits.
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/vb_record.h"

#include <deque>
#include <functional>
#include <vector>

struct VB_PR_IP_PARAMS {
    u32 version = 2;
    bool internal_host = true;
    bool enhanced_decompression = true;
    u32 region_id = 1;
    u64 region_offset_bits = 0;   // where the region lies in the host's configuration memory
    u64 region_bits = 0;          // its size; a frame's payload must have exactly this many bits
    u32 ready_after_clocks = 2000;  // idle clocks from the request to ready
    u32 reset_clocks = 1000;        // idle clocks a reset takes
    u32 fifo_words = 64;
    u32 enhanced_clocks_per_word = 40;  // drain rate of an enhanced-compressed stream
    u32 back_to_back_clocks = 5000;     // idle clocks needed between two PR cycles
};

class VB_PR_IP_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 NODE_ID = 113;

    // Writes region bits into the host's configuration memory: (bit offset, bits, count).
    using REGION_WRITER = std::function<void(u64, const u8*, u64)>;

    explicit VB_PR_IP_NODE(VB_PR_IP_PARAMS params, REGION_WRITER writer = {});

    // ---- what tests read back ----
    const VB_PR_IP_PARAMS& params() const { return m_p; }
    // Every data word received since the model was made, in order.
    const std::vector<u16>& words() const { return m_words; }
    // Instructions loaded, in order (the first 16384).
    const std::vector<u32>& instructions() const { return m_instructions.events(); }
    // Idle-clock runs of at least `min_clocks`, as the number of data words received
    // before each.
    std::vector<u64> idle_runs_after_words(u64 min_clocks) const;
    u32 frames_written() const { return m_frames_written; }
    u32 cycles_done() const { return m_cycles_done; }
    u32 resets() const { return m_resets; }
    u32 current_status() const { return compose_status(); }

    // ---- preloaded states and faults ----
    void set_frozen(bool on) { m_frozen = on; m_idle = !on; }
    // Reset never clears FREEZE.
    void set_stuck_frozen(bool on) { m_stuck_frozen = on; }
    // A request never becomes ready.
    void set_never_ready(bool on) { m_never_ready = on; }
    // The next frame's CRC fails whatever it carries.
    void inject_crc_error() { m_force_crc_error = true; }

    // ---- VB_HUB_NODE ----
    u32 maker_id() const override { return LOADER_MAKER_ID; }
    u32 node_id() const override { return NODE_ID; }
    u32 version() const override { return m_p.version; }
    u32 instruction_width() const override { return 4; }
    void update_instruction(u32 instruction) override;
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    void run_test_idle(u64 clocks) override;

private:
    enum REGISTER : u32 { STATUS_REGISTER = 1, DATA_REGISTER = 2 };
    enum class PARSE { HUNT, SYNC_B, REGION, LENGTH_LO, LENGTH_HI, PAYLOAD, CRC_LO, CRC_HI, PATTERN };

    u32 compose_status() const;
    void take_word(u16 word);
    // Whether the FIFO drains at the decompressor's pace (else at once).
    bool paced() const;
    void drain(u64 clocks);
    void process(u16 word);
    void start_frame(bool compressed);
    void finish_frame(u32 crc);
    void end_cycle();
    void clear_cycle();

    VB_PR_IP_PARAMS m_p;
    REGION_WRITER m_writer;
    std::vector<u16> m_words;
    VB_RECORD<u32> m_instructions;
    std::vector<std::pair<u64, u64>> m_idle_runs;  // (words before, clocks)
    u32 m_instruction = 0;

    // Status.
    bool m_frozen = false;
    bool m_idle = true;
    bool m_ready = false;
    bool m_crc_error = false;
    bool m_pr_error = false;
    bool m_done = false;
    bool m_incompatible = false;
    bool m_stuck_frozen = false;
    bool m_never_ready = false;
    bool m_force_crc_error = false;

    // Request, reset and cycles.
    bool m_requested = false;
    u64 m_ready_countdown = 0;
    bool m_resetting = false;
    u64 m_reset_countdown = 0;
    u32 m_resets = 0;
    bool m_double_cycle = false;
    u32 m_cycles_done = 0;
    u64 m_idle_since_cycle = 0;
    u32 m_frames_written = 0;

    // FIFO and parser.
    std::deque<u16> m_fifo;
    u64 m_drain_credit = 0;
    bool m_enhanced = false;
    u64 m_cycle_words = 0;
    PARSE m_parse = PARSE::HUNT;
    bool m_compressed = false;
    u32 m_region = 0;
    u32 m_length_words = 0;
    std::vector<u8> m_payload;  // the frame's words so far, low byte first
    u64 payload_words() const { return m_payload.size() / 2; }
    u16 m_run_count = 0;
    bool m_have_run_count = false;
    u32 m_crc_lo = 0;
    u32 m_pattern_index = 0;
};
