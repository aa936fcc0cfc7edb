// A long client script run on a board that takes runs of clocks in bulk, and the same
// script on a board that takes every clock edge by edge: the client's work per call may
// change, what reaches the cable may not. Same counters, same time, same captures, same
// device state.
#include "scx_test_board.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"

#include <random>
#include <vector>

namespace {

// What one run leaves behind, copied out so that two runs can be compared after their boards are
// gone. Captured bytes are appended in call order, so the first differing byte leads back to the
// call that differed.
struct OUTCOME {
    VB_COUNTERS counters;
    u64 now_ns = 0;
    std::vector<u8> captures;
    std::vector<u64> history_a, history_b;
    std::vector<u8> register_a, register_b, register_b2;
    u64 rti_a = 0, rti_b = 0;
    u32 updates_a = 0, updates_b = 0;
};

void append(std::vector<u8>& to, const std::vector<u8>& bits) { to.insert(to.end(), bits.begin(), bits.end()); }

OUTCOME run_script(bool fast_path)
{
    SCX_TEST_BOARD t;
    // Set before a device is added or a handle opened, so the whole script runs in one mode.
    t.board.set_fast_path(fast_path);
    VB_BASIC_DEVICE& a = t.board.add_basic_device("A", 4, 0x0A000EFFu);
    VB_BASIC_DEVICE& b = t.board.add_basic_device("B", 6, 0x0B000EFFu);
    a.add_register(0x5, 300, vb_bits_of(0x123456789ull, 40));
    b.add_register(0x21, 1000);
    b.add_register(0x22, 13);
    // With a round trip that costs virtual time, an extra or missing one shows up in now_ns.
    t.board.set_round_trip_latency_ns(125000);

    OUTCOME o;
    // The fixed seed gives both runs the same data, as long as bits() is called equally often and
    // in the same order.
    std::mt19937 random(5);
    auto bits = [&](u32 n) {
        std::vector<u8> v((n + 7) / 8);
        for (auto& x : v) x = static_cast<u8>(random());
        return v;
    };
    SCX_OPEN* ha = t.open(0);
    SCX_OPEN* hb = t.open(1);
    SCX_OPEN* hc = t.open_chain();
    EXPECT_EQ(scx_lock(ha, 1000), SCX_OK);
    EXPECT_EQ(scx_lock(hb, 1000), SCX_OK);
    EXPECT_EQ(scx_lock(hc, 1000), SCX_OK);
    for (u32 round = 0; round < 4; ++round) {
        u32 ir = 0;
        EXPECT_EQ(scx_access_ir(ha, 0x5, &ir, 0), SCX_OK);
        o.captures.push_back(static_cast<u8>(ir));
        // Long and short DR scans with odd offsets on both sides.
        for (u32 n : {300u, 17u, 1u, 64u, 299u}) {
            // The thirteen spare bits cover the largest write offset: in the last round it is 5 +
            // 3 = 8, and w is at most n.
            const std::vector<u8> in = bits(n + 13);
            std::vector<u8> out((n + 7) / 8 + 2, 0);
            // For n = 300 this writes 200 bits and reads 240; for n = 17 it is 12 and 14, for n =
            // 1 one bit each. The offsets count into the caller's buffers, not the register, so
            // the one-bit scan can use them too.
            const u32 w = n - n / 3, r = n - n / 5;
            EXPECT_EQ(scx_access_dr(ha, n, 0, 5 + round, w, in.data(), 3, r, out.data()), SCX_OK);
            append(o.captures, out);
        }
        EXPECT_EQ(scx_run_test_idle(ha, 1000 + 333 * round), SCX_OK);
        EXPECT_EQ(scx_access_ir(hb, 0x21, nullptr, 0), SCX_OK);
        // A stream of short deferred reads, flushed once.
        std::vector<std::vector<u8>> deferred(40, std::vector<u8>(4, 0));
        for (u32 i = 0; i < 40; ++i) {
            const std::vector<u8> word = bits(16);
            // Scans are 16 to 22 bits long and reads 9 to 15, stored from bit 0 to 4 on, so a
            // capture fits its 32-bit buffer. Those buffers are allocated before the loop and stay
            // in place until the flush, after which they are read.
            EXPECT_EQ(scx_access_dr(hb, 16 + i % 7, SCX_DR_DEFERRED_READ, 0, 16, word.data(), i % 5, 9 + i % 7,
                                    deferred[i].data()),
                      SCX_OK);
        }
        EXPECT_EQ(scx_flush(hb), SCX_OK);
        for (const auto& d : deferred) append(o.captures, d);
        // One long register written in chunks that keep the shift open.
        const std::vector<u8> big = bits(1000);
        std::vector<u8> big_out(125, 0);
        EXPECT_EQ(scx_access_dr(hb, 400, SCX_DR_MORE_FOLLOWS, 0, 400, big.data(), 0, 400, big_out.data()), SCX_OK);
        EXPECT_EQ(scx_access_dr(hb, 600, SCX_DR_CONTINUATION, 400, 600, big.data(), 0, 600, big_out.data() + 50),
                  SCX_OK);
        append(o.captures, big_out);
        // Both devices in one scan.
        SCX_OPEN* const opens[2] = {ha, hb};
        const u32 values[2] = {0x5, 0x22};
        u32 caps[2] = {};
        EXPECT_EQ(scx_access_ir_multiple(2, opens, values, caps), SCX_OK);
        const u32 lengths[2] = {300, 13};
        const std::vector<u8> wa = bits(300), wb = bits(13);
        const u8* const writes[2] = {wa.data(), wb.data()};
        std::vector<u8> ra(38, 0), rb(2, 0);
        u8* const reads[2] = {ra.data(), rb.data()};
        EXPECT_EQ(scx_access_dr_multiple(2, 0, opens, lengths, nullptr, nullptr, writes, nullptr, nullptr, reads),
                  SCX_OK);
        append(o.captures, ra);
        append(o.captures, rb);
        // Raw TMS/TDI through the whole chain: into Shift-DR, a long shift, back to idle.
        std::vector<u8> tms(40, 0), tdi = bits(320), tdo(40, 0);
        vb_set_bit(tms.data(), 0, true);  // Select-DR, Capture, Shift ...
        // Bit 0 leaves Run-Test/Idle, the zeros pass Capture-DR and hold Shift-DR, bit 317 goes to
        // Exit1-DR, bit 318 to Update-DR and the final zero back to idle. Clocks 3 to 317 shift,
        // 315 in all, two more than the 300 + 13 bits of the selected registers.
        vb_set_bit(tms.data(), 317, true);
        vb_set_bit(tms.data(), 318, true);
        EXPECT_EQ(scx_any_sequence(hc, 320, tdi.data(), tms.data(), tdo.data()), SCX_OK);
        append(o.captures, tdo);
        if (round % 2 == 1) {
            EXPECT_EQ(scx_test_logic_reset(hc), SCX_OK);
        }
        EXPECT_EQ(scx_run_test_idle(hc, 70000), SCX_OK);
    }
    EXPECT_EQ(scx_unlock(hc), SCX_OK);
    EXPECT_EQ(scx_unlock(hb), SCX_OK);
    EXPECT_EQ(scx_unlock(ha), SCX_OK);
    scx_close_device(hc);
    scx_close_device(hb);
    scx_close_device(ha);

    // Read after the closes, so that traffic they cause is counted too, and before t and its
    // devices are destroyed.
    o.counters = t.board.counters();
    o.now_ns = t.board.now_ns();
    o.history_a = a.instruction_history();
    o.history_b = b.instruction_history();
    o.register_a = a.register_bits(0x5);
    o.register_b = b.register_bits(0x21);
    o.register_b2 = b.register_bits(0x22);
    o.rti_a = a.rti_clocks();
    o.rti_b = b.rti_clocks();
    o.updates_a = a.update_count(0x5);
    o.updates_b = b.update_count(0x21);
    return o;
}

TEST(ScxFastPath, LongScriptRunFastLeavesWhatEdgeByEdgeClockingLeaves)
{
    const OUTCOME fast = run_script(true);
    const OUTCOME edges = run_script(false);
    // Guards the length of the script: the four idle runs of 70000 clocks come to 280000 by
    // themselves.
    EXPECT_GT(fast.counters.tck_cycles, 250000u);
    expect_same_traffic(fast.counters, edges.counters);
    EXPECT_EQ(fast.counters.client_calls, edges.counters.client_calls);
    EXPECT_EQ(fast.now_ns, edges.now_ns);
    EXPECT_EQ(fast.captures, edges.captures);
    EXPECT_EQ(fast.history_a, edges.history_a);
    EXPECT_EQ(fast.history_b, edges.history_b);
    EXPECT_EQ(fast.register_a, edges.register_a);
    EXPECT_EQ(fast.register_b, edges.register_b);
    EXPECT_EQ(fast.register_b2, edges.register_b2);
    EXPECT_EQ(fast.rti_a, edges.rti_a);
    EXPECT_EQ(fast.rti_b, edges.rti_b);
    EXPECT_EQ(fast.updates_a, edges.updates_a);
    EXPECT_EQ(fast.updates_b, edges.updates_b);
    // Two equal zeros would pass the comparison above, so this makes sure B's register was really
    // updated.
    EXPECT_GT(fast.updates_b, 0u);
}

}  // namespace
