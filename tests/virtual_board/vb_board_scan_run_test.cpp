// Long runs of scans of one shape with the same idle clocks between them, as a client
// sends a page of words, on chains of one, two and three TAPs: the board must come out as
// if every clock had gone edge by edge (the same TDO, counters and time, the same hooks
// in the same order with the same data, time and counts as they see them), also when the
// run is broken by another scan, a TDO is stuck or a hook changes the chain in the middle.
#include "recording_device.h"
#include "support/board_twins.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
// A recording device that also notes the board's counts as each capture and update sees them.
class WATCHING_DEVICE : public RECORDING_DEVICE {
public:
    using RECORDING_DEVICE::RECORDING_DEVICE;
    struct SEEN {
        char kind;
        u64 tck_cycles, shift_cycles, rti_cycles, ir_scans, dr_scans;
        bool operator==(const SEEN&) const = default;
    };
    std::vector<SEEN> seen;

    void capture_dr(u32 register_id, u8* bits, u32 length) override
    {
        note('c');
        RECORDING_DEVICE::capture_dr(register_id, bits, length);
    }
    void update_dr(u32 register_id, const u8* bits, u32 length) override
    {
        note('u');
        RECORDING_DEVICE::update_dr(register_id, bits, length);
    }
    u64 capture_ir() override
    {
        note('q');
        return RECORDING_DEVICE::capture_ir();
    }
    void update_ir(u64 instruction) override
    {
        note('i');
        RECORDING_DEVICE::update_ir(instruction);
    }

private:
    void note(char kind)
    {
        const VB_COUNTERS& c = board()->counters();
        seen.push_back({kind, c.tck_cycles, c.shift_cycles, c.rti_cycles, c.ir_scans, c.dr_scans});
    }
};

constexpr u64 R_WORD = 0x11;    // R's 20-bit register
constexpr u64 R_WIDE = 0x12;    // R's 64-bit register
constexpr u32 R_IR_BITS = 8;

// `taps` TAPs: A (IR 4, a 40-bit register) and B (IR 5, 12 bits) in front of R (the TDO
// side) as the chain is long; J waits off the chain and joins in front of R when asked.
struct RIG {
    VB_BOARD board;
    std::vector<VB_BASIC_DEVICE*> front;
    WATCHING_DEVICE& r;
    WATCHING_DEVICE j{"J", 6, 0x44444EFFu};
    explicit RIG(u32 taps) : r(add_chain(board, front, taps))
    {
        r.add_register(R_WORD, 20);
        r.add_register(R_WIDE, 64);
        j.add_register(0x2A, 33);
        board.add_detached_device(j);
        board.parameters().set("JtagClock", 7000000);  // a period of no whole ns
    }
    // IR bits selecting each TAP's register (R's `r_instruction`), TDO side first.
    u64 ir_length() const { return R_IR_BITS + (front.size() > 0 ? 4 : 0) + (front.size() > 1 ? 5 : 0); }
    u64 select(u64 r_instruction) const
    {
        u64 value = r_instruction;
        u32 at = R_IR_BITS;
        if (front.size() > 1) value |= u64{3} << at, at += 5;
        if (!front.empty()) value |= u64{2} << at;
        return value;
    }

private:
    static WATCHING_DEVICE& add_chain(VB_BOARD& board, std::vector<VB_BASIC_DEVICE*>& front, u32 taps)
    {
        if (taps > 1) {
            front.push_back(&board.add_basic_device("A", 4, 0x11111EFFu));
            front.back()->add_register(2, 40);
        }
        if (taps > 2) {
            front.push_back(&board.add_basic_device("B", 5, 0x22222EFFu));
            front.back()->add_register(3, 12);
        }
        return board.emplace_device<WATCHING_DEVICE>("R", R_IR_BITS, 0x33333EFFu);
    }
};

void expect_same_rigs(RIG& x, RIG& y)
{
    EXPECT_EQ(x.board.state(), y.board.state());
    EXPECT_EQ(x.board.tdo(), y.board.tdo());
    EXPECT_EQ(x.board.now_ns(), y.board.now_ns());
    expect_same_tap_counters(x.board.counters(), y.board.counters());
    EXPECT_EQ(x.board.tap_count(), y.board.tap_count());
    EXPECT_EQ(x.board.chain_generation(), y.board.chain_generation());
    EXPECT_EQ(x.r.events, y.r.events);
    EXPECT_EQ(x.r.seen, y.r.seen);
    EXPECT_EQ(x.j.events, y.j.events);
    EXPECT_EQ(x.j.seen, y.j.seen);
    for (u64 reg : {R_WORD, R_WIDE}) EXPECT_EQ(x.r.register_bits(reg), y.r.register_bits(reg)) << "R's " << reg;
    EXPECT_EQ(x.j.register_bits(0x2A), y.j.register_bits(0x2A));
    for (size_t k = 0; k < x.front.size(); ++k) {
        EXPECT_EQ(x.front[k]->rti_clocks(), y.front[k]->rti_clocks()) << "device " << k;
        EXPECT_EQ(x.front[k]->instruction_history(), y.front[k]->instruction_history()) << "device " << k;
    }
    for (u32 t = 0; t < std::min(x.board.tap_count(), y.board.tap_count()); ++t) {
        EXPECT_EQ(x.board.tap(t).state(), y.board.tap(t).state()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).instruction(), y.board.tap(t).instruction()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).last_update_bits(), y.board.tap(t).last_update_bits()) << "TAP " << t;
    }
}

// Runs of DR scans of R's word with 1, 2, 0 and 5 idle clocks after each; the second run
// broken in its middle by a longer scan, an IR scan, a paused scan and a longer gap; then
// runs past a word, of lone bits and of IR scans.
SCAN_SCRIPT runs(const RIG& rig, u32 seed)
{
    SCAN_SCRIPT s(seed);
    const auto word = [&] { return (u64{s.random()} << 32) | s.random(); };
    s.walk({true, true, true, true, true, false});  // reset, Run-Test/Idle
    s.ir_scan(rig.ir_length(), rig.select(R_WORD), 1);
    const u64 chain_dr = 20 + (rig.front.size() > 0 ? 40 : 0) + (rig.front.size() > 1 ? 12 : 0);
    for (u32 k = 0; k < 300; ++k) s.dr_scan(chain_dr, word(), false, 1);
    for (u32 k = 0; k < 300; ++k) {
        if (k == 150) {
            s.dr_scan(chain_dr + 1, word(), false, 2);
            s.ir_scan(rig.ir_length(), rig.select(R_WORD), 2);
            s.dr_scan(chain_dr, word(), true, 2);
            s.dr_scan(chain_dr, word(), false, 3);
        }
        s.dr_scan(chain_dr, word(), false, 2);
    }
    for (u32 k = 0; k < 200; ++k) s.dr_scan(chain_dr, word(), false, 0);
    for (u32 k = 0; k < 100; ++k) s.dr_scan(chain_dr, word(), false, 5);
    for (u32 k = 0; k < 50; ++k) s.dr_scan(70, word(), false, 2);
    for (u32 k = 0; k < 50; ++k) s.dr_scan(1, word(), false, 2);
    for (u32 k = 0; k < 50; ++k) s.ir_scan(rig.ir_length(), rig.select(R_WIDE), 1);
    s.ir_scan(rig.ir_length(), rig.select(R_WIDE), 1);
    for (u32 k = 0; k < 100; ++k) s.dr_scan(64 + chain_dr - 20, word(), false, 2);
    return s;
}

struct CASE {
    const char* name;
    i32 stuck_tap;  // counted from the TDO side (0: the last TAP); -1: the board's TDO pin; -2: none
    bool switching;
    u64 longest_call;  // the script goes to the board in calls of up to this many clocks
};

void play(const CASE& c, u32 taps)
{
    RIG walked(taps);
    RIG edges(taps);
    edges.board.set_fast_path(false);
    const SCAN_SCRIPT script = runs(walked, taps);
    for (RIG* rig : {&walked, &edges}) {
        if (c.stuck_tap >= 0) rig->board.faults().stick_tdo(static_cast<i32>(taps) - 1 - c.stuck_tap, true);
        if (c.stuck_tap == -1) rig->board.faults().stick_tdo(-1, true);
        if (c.switching) {
            rig->r.board_to_switch = &rig->board;
            rig->r.joiner = &rig->j;
            rig->r.join_at = 100;
            rig->r.leave_at = 400;
        }
    }
    std::mt19937 random(taps);
    // Buffers of exactly the bits of each call: the last scan ends at their last byte.
    ASSERT_EQ(clock_twins_in_calls(walked.board, edges.board, script.tms, script.tdi, random, c.longest_call, 0), "");
    expect_same_rigs(walked, edges);
    EXPECT_GT(walked.r.update_count(R_WORD), 1000u) << "the runs reached R";
    EXPECT_GT(walked.r.update_count(R_WIDE), 50u);
    if (c.switching) {
        EXPECT_GT(walked.j.rti_clocks(), 300u) << "J took part while on the chain";
    }
}
}  // namespace

TEST(BoardScanRun, RunsOfOneScanMatchEdgeByEdgeClockingOnEveryChainLength)
{
    const CASE cases[] = {
        {"all in one call", -2, false, ~u64{0} >> 1},
        {"calls cut anywhere", -2, false, 3000},
        {"calls of a few scans", -2, false, 150},
        {"a hook switches a TAP in and out mid-run", -2, true, ~u64{0} >> 1},
        {"a hook switches a TAP, calls cut anywhere", -2, true, 2000},
        {"TDO of the last TAP stuck", 0, false, ~u64{0} >> 1},
        {"the TDO pin stuck, a TAP switched", -1, true, 5000},
    };
    for (u32 taps : {1u, 2u, 3u})
        for (const CASE& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << taps << " TAP(s)");
            play(c, taps);
        }
}

TEST(BoardScanRun, RunsClockedByTmsAloneMatchEdgeByEdgeClocking)
{
    // clock_tms shifts zeros and reads nothing back.
    for (u32 taps : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << taps << " TAP(s)");
        RIG walked(taps);
        RIG edges(taps);
        edges.board.set_fast_path(false);
        const SCAN_SCRIPT script = runs(walked, taps);
        const std::vector<u8> tms = pack_bits(script.tms);
        ASSERT_TRUE(walked.board.clock_tms(tms.data(), script.tms.size()));
        for (bool level : script.tms) edges.board.clock(level, false);
        expect_same_rigs(walked, edges);
        EXPECT_GT(walked.r.events.size(), 100u) << "R saw its IR scans";
    }
}

namespace {
// A script cut in calls, as a client sends it.
struct CALLS {
    SCAN_SCRIPT script;
    std::vector<u64> lengths;
    void end_call()
    {
        u64 sent = 0;
        for (u64 length : lengths) sent += length;
        if (script.tms.size() > sent) lengths.push_back(script.tms.size() - sent);
    }
};

// Calls that each begin in Run-Test/Idle, as a client sends a word at a time: the same first
// scan (0, 1, 3 or a mix of idle clocks held before it) call after call, one or two scans
// after it, idle clocks to end the call. Now and then a call begins with another scan (an IR
// scan, a longer one, a lone bit), holds only its first scan (it ends in the update state),
// or is too short for a word of TMS.
CALLS calls_from_idle(const RIG& rig, u32 seed, u64 r_register, u64 r_bits)
{
    CALLS c{SCAN_SCRIPT(seed), {}};
    SCAN_SCRIPT& s = c.script;
    const auto word = [&] { return (u64{s.random()} << 32) | s.random(); };
    const u64 chain_dr = r_bits + (rig.front.size() > 0 ? 40 : 0) + (rig.front.size() > 1 ? 12 : 0);
    s.walk({true, true, true, true, true, false});  // reset, Run-Test/Idle
    s.ir_scan(rig.ir_length(), rig.select(r_register), 1);
    c.end_call();
    for (u32 k = 0; k < 400; ++k) {
        const u64 held = k < 100 ? 0 : k < 200 ? 1 : k < 300 ? 3 : s.random() % 3;
        for (u64 h = 0; h < held; ++h) s.walk({false});
        if (k % 50 == 17) s.ir_scan(rig.ir_length(), rig.select(r_register), 1);
        if (k % 50 == 23) s.dr_scan(chain_dr + 1, word(), false, 1);
        if (k % 50 == 29) s.dr_scan(1, word(), false, 0);
        s.dr_scan(chain_dr, word(), false, k % 10 == 4 ? 0 : 1);
        if (k % 50 == 31) {
            // Only the first scan: the call ends in the update state, the next begins there.
            s.tms.resize(s.tms.size() - 1);
            s.tdi.resize(s.tdi.size() - 1);
            c.end_call();
            s.walk({false});
            continue;
        }
        if (k % 50 == 37) {
            // A call of the first scan alone, its buffers shorter than a word.
            c.end_call();
            continue;
        }
        s.dr_scan(chain_dr, word(), false, 1);
        if (k % 2 != 0) s.dr_scan(chain_dr, word(), false, 2);
        c.end_call();
    }
    return c;
}

struct CALLS_CASE {
    const char* name;
    i32 stuck_tap;  // as in CASE
    bool switching;
    u64 spare;  // bytes past each call's bits in its buffers
};

void play_calls_from_idle(const CALLS_CASE& c, u32 taps, u64 r_register, u64 r_bits, const std::vector<u64>& extra)
{
    RIG walked(taps);
    RIG edges(taps);
    edges.board.set_fast_path(false);
    for (RIG* rig : {&walked, &edges}) {
        for (u64 bits : extra) rig->r.add_register(0x40 + bits, static_cast<u32>(bits));
        if (c.stuck_tap >= 0) rig->board.faults().stick_tdo(static_cast<i32>(taps) - 1 - c.stuck_tap, true);
        if (c.stuck_tap == -1) rig->board.faults().stick_tdo(-1, true);
        if (c.switching) {
            rig->r.board_to_switch = &rig->board;
            rig->r.joiner = &rig->j;
            rig->r.join_at = 150;
            rig->r.leave_at = 500;
        }
    }
    const CALLS calls = calls_from_idle(walked, taps, r_register, r_bits);
    ASSERT_EQ(clock_twins_in_these_calls(walked.board, edges.board, calls.script.tms, calls.script.tdi, calls.lengths, c.spare),
              "");
    expect_same_rigs(walked, edges);
    for (u64 bits : extra) EXPECT_EQ(walked.r.register_bits(0x40 + bits), edges.r.register_bits(0x40 + bits)) << bits;
    // Once J has joined, the scans no longer fit the chain and leave R's register alone.
    EXPECT_GT(walked.r.update_count(r_register), c.switching ? 100u : 900u) << "the calls reached R";
    if (c.switching) {
        EXPECT_GT(walked.j.rti_clocks(), 300u) << "J took part while on the chain";
    }
}
}  // namespace

TEST(BoardScanRun, CallsBeginningInRunTestIdleMatchEdgeByEdgeClocking)
{
    const CALLS_CASE cases[] = {
        {"buffers of the call's bits", -2, false, 0},
        {"a byte spare", -2, false, 1},
        {"a hook switches a TAP in and out", -2, true, 0},
        {"TDO of the last TAP stuck", 0, false, 0},
        {"the TDO pin stuck, a TAP switched", -1, true, 2},
    };
    for (u32 taps : {1u, 2u, 3u})
        for (const CALLS_CASE& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << taps << " TAP(s)");
            play_calls_from_idle(c, taps, R_WORD, 20, {});
        }
}

TEST(BoardScanRun, RegistersOfEveryLengthPassAsEdgeByEdgeClockingLeavesThem)
{
    // Registers of 1 to 72 bits and a long one, each alone on the chain and behind A's 40 bits:
    // the bits they hold, those of each update and TDO, byte sizes and word edges included.
    std::vector<u64> lengths;
    for (u64 bits = 1; bits <= 72; ++bits) lengths.push_back(bits);
    lengths.push_back(130);
    const CALLS_CASE c{"", -2, false, 0};
    for (u32 taps : {1u, 2u})
        for (u64 bits : lengths) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << taps << " TAP(s)");
            play_calls_from_idle(c, taps, 0x40 + bits, bits, lengths);
        }
}
