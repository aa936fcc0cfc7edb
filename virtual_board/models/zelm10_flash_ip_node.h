#pragma once
// The on-chip flash IP of a ZELM 10 design as a debug-hub node (maker 110, node 24),
// working on the device's own flash array. Node instructions:
//   10 reset: the operation, the burst queue, the counter and the error latches clear;
//    5 operation word (4-bit DR): 1 erase, 2 blank-check, 4 program, 8 verify;
//    4 parameter word (32-bit DR, read): memory count in bits 0..7, depth exponent in
//      bits 8..15 (a burst is depth = 1 << exponent words);
//    1 word address of the next burst (23-bit DR, least significant bit first);
//    2 burst: depth x 32 data bits (bit j = flash byte 4 * address + j / 8, bit j % 8),
//      or a single bit for bursts without data (erase, blank-check);
//    3 status (read): 3 bits per memory slot (bit 0 busy, bit 1 done, bit 2 error),
//      then the count of completed bursts, (20 - exponent) bits, least significant first;
//    6 nop (the host polls with it while the IP is busy).
// A burst is accepted only while fewer than `memory count` are in flight; each then
// takes `32 << exponent` Run-Test/Idle clocks of its own, one after the other; the
// first burst of an operation with erase first erases the block its address lies in
// (`erase_clocks` more). Program ANDs the words in; blank-check and verify set the
// slot's error bit when a word differs (from all ones, or from the burst's data).
#include "virtual_board/hub/vb_hub_node.h"

#include <deque>
#include <functional>
#include <vector>

struct VB_ZELM10_FLASH_IP_ACCESS {
    // n words from word_address on (a burst at a time).
    std::function<void(u32 word_address, u32 n, u32* out)> read_words;
    std::function<void(u32 word_address, const u32* values, u32 n)> program_words;
    // Erases the UFM/CFM block holding the word; false outside every block.
    std::function<bool(u32 word_address)> erase_block_of;
};

class VB_ZELM10_FLASH_IP_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 NODE_ID = 24;
    static constexpr u32 COUNTER_BITS_BASE = 20;

    VB_ZELM10_FLASH_IP_NODE(VB_ZELM10_FLASH_IP_ACCESS access, u32 memory_count = 8, u32 depth_exponent = 6,
                            u64 erase_clocks = 100000);

    u32 memory_count() const { return m_count; }
    u32 depth_exponent() const { return m_exponent; }
    u32 depth() const { return 1u << m_exponent; }
    // ---- what tests read back ----
    u64 bursts_completed() const { return m_bursts_done; }
    u32 operations() const { return m_operations; }
    u32 block_erases() const { return m_block_erases; }
    // Bursts refused (queue full, no operation, address outside the flash).
    u32 refused() const { return m_refused; }

    // ---- faults ----
    // Bursts never complete.
    void set_busy_forever(bool on) { m_busy_forever = on; }
    // The next n status reads show the error bit in slot 0.
    void fail_status_reads(u32 n) { m_bad_status_reads = n; }
    // The next n bursts to complete fail (the error latch sets, as for a bad word).
    void fail_bursts(u32 n) { m_failing_bursts = n; }

    // ---- VB_HUB_NODE ----
    u32 node_id() const override { return NODE_ID; }
    u32 version() const override { return 1; }
    u32 instruction_width() const override { return 4; }
    void update_instruction(u32 instruction) override;
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    void stream_capture(u32 instruction, u32 register_id) override;
    void stream_write(u32 instruction, u32 register_id, const u8* tdi, u64 offset, u64 n) override;
    void stream_update(u32 instruction, u32 register_id) override;
    void run_test_idle(u64 clocks) override;

private:
    enum REGISTER : u32 { ADDRESS = 1, BURST = 2, STATUS = 3, PARAMETERS = 4, OPERATION = 5 };
    struct BURST_JOB {
        u32 address;
        std::vector<u8> data;  // empty: no data
        u64 clocks_left;
        bool erase_first;
    };

    void reset();
    void complete(const BURST_JOB& job);

    VB_ZELM10_FLASH_IP_ACCESS m_access;
    u32 m_count;
    u32 m_exponent;
    u64 m_erase_clocks;
    u32 m_operation = 0;
    bool m_first_burst = true;
    u32 m_address = 0;
    // Drops all but the last `bits` bits of the scan so far.
    void keep_last_bits(u64 bits);

    std::vector<u8> m_scan;
    u64 m_scan_bits = 0;
    std::deque<BURST_JOB> m_queue;
    u64 m_counter = 0;
    bool m_error = false;
    u64 m_bursts_done = 0;
    u32 m_operations = 0;
    u32 m_block_erases = 0;
    u32 m_refused = 0;
    bool m_busy_forever = false;
    u32 m_bad_status_reads = 0;
    u32 m_failing_bursts = 0;
    std::vector<u32> m_words, m_read;  // one burst's words, reused
};
