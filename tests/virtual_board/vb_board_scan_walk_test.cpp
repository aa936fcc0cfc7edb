// Runs of whole scans in one sequence (idle clocks, the walk in, the shift, the update,
// idle again) take the board's scan walk; the board must come out as if every clock had
// gone edge by edge: the same TDO, counters and time, and the same hooks in the same
// order with the same data at the same time, also when a hook changes the chain, a TDO
// is stuck or a call listener is set.
#include "recording_device.h"
#include "support/board_twins.h"
#include "support/same_tap_counters.h"

#include "virtual_board/hub/vb_hub_host_device.h"
#include "virtual_board/hub/vb_register_node.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {
constexpr u64 HOST_DATA = 0x0E8;
constexpr u64 HOST_NODE_INSTRUCTION = 0x0E9;

// TAP 0 (TDI side) A, TAP 1 a hub host with a register node, TAP 2 a recording device;
// J waits off the chain.
struct RIG {
    VB_BOARD board;
    VB_BASIC_DEVICE& a = board.add_basic_device("A", 4, 0x11111EFFu);
    VB_HUB_HOST_DEVICE& host = board.emplace_device<VB_HUB_HOST_DEVICE>(VB_HUB_HOST_PARAMS{});
    RECORDING_DEVICE& r = board.emplace_device<RECORDING_DEVICE>("R", 8, 0x33333EFFu);
    RECORDING_DEVICE j{"J", 6, 0x44444EFFu};
    VB_REGISTER_NODE node;
    RIG()
    {
        a.add_register(2, 40);
        r.add_register(0x11, 20);
        r.add_register(0x12, 64);
        j.add_register(0x2A, 33);
        node.add_register(1, 16);
        node.add_register(2, 40);
        host.hub().add_node(node);
        board.add_detached_device(j);
        board.parameters().set("JtagClock", 7000000);  // a period of no whole ns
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
    EXPECT_EQ(x.j.events, y.j.events);
    EXPECT_EQ(x.a.register_bits(2), y.a.register_bits(2));
    EXPECT_EQ(x.a.rti_clocks(), y.a.rti_clocks());
    EXPECT_EQ(x.a.instruction_history(), y.a.instruction_history());
    EXPECT_EQ(x.j.register_bits(0x2A), y.j.register_bits(0x2A));
    EXPECT_EQ(x.host.hub().instruction_updates(), y.host.hub().instruction_updates());
    for (u32 reg : {1u, 2u}) {
        EXPECT_EQ(x.node.register_bits(reg), y.node.register_bits(reg)) << "node register " << reg;
        EXPECT_EQ(x.node.update_count(reg), y.node.update_count(reg)) << "node register " << reg;
        EXPECT_EQ(x.node.capture_count(reg), y.node.capture_count(reg)) << "node register " << reg;
    }
    EXPECT_EQ(x.node.rti_clocks(), y.node.rti_clocks());
    for (u32 t = 0; t < std::min(x.board.tap_count(), y.board.tap_count()); ++t) {
        EXPECT_EQ(x.board.tap(t).state(), y.board.tap(t).state()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).instruction(), y.board.tap(t).instruction()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).last_update_bits(), y.board.tap(t).last_update_bits()) << "TAP " << t;
    }
}

// TMS and TDI of scans as a client sends them: from Run-Test/Idle or straight from the
// last update, IR and DR scans of every length (one bit, a word, past a word), idle runs
// of every length, now and then a pause in a shift or a reset held.
struct SCRIPT : SCAN_SCRIPT {
    using SCAN_SCRIPT::SCAN_SCRIPT;
    using SCAN_SCRIPT::ir_scan;
    void ir_scan(u64 value, u64 idle) { ir_scan(4 + 10 + 8, value, idle); }
};

// IRs, TDO side first: R's 8 bits, the host's 10, A's 4.
u64 chain_irs(u64 a, u64 host, u64 r) { return r | (host << 8) | (a << 18); }

SCRIPT scans(u32 seed)
{
    SCRIPT s(seed);
    s.walk({true, true, true, true, true, false});  // reset, Run-Test/Idle
    const u64 lengths[] = {1, 2, 3, 20, 31, 63, 64, 65, 70, 100, 140};
    const u64 idles[] = {0, 1, 1, 2, 3, 9, 70};
    for (u32 round = 0; round < 40; ++round) {
        const u64 idle = idles[s.random() % std::size(idles)];
        switch (round % 4) {
        case 0:  // the node's instruction register (address 1, instruction 1 or 2) after R's 20 bits
            s.ir_scan(chain_irs(2, HOST_NODE_INSTRUCTION, 0x11), s.random() % 3);
            s.dr_scan(20 + 9 + 40, (u64{(1u << 8) | (1 + round / 4 % 2)} << 20) | (s.random() % (1u << 20)), false,
                      idle);
            break;
        case 1:  // the node's data register, R's 64 bits, A's 40
            s.ir_scan(chain_irs(2, HOST_DATA, 0x12), idle);
            break;
        default:
            s.dr_scan(lengths[s.random() % std::size(lengths)], (u64{s.random()} << 32) | s.random(),
                      s.random() % 6 == 0, idle);
            break;
        }
        if (round % 13 == 12) s.walk({true, true, true, true, true, true, false});  // reset held
    }
    return s;
}

struct CASE {
    const char* name;
    i32 stuck_tap;  // -1: the board's TDO pin; -2: none
    bool listener;
    bool switching;
    u64 longest_chunk;  // the script goes to the board in chunks of up to this many clocks
};

void play(const CASE& c, u32 seed)
{
    const SCRIPT script = scans(seed);
    RIG walked;
    RIG edges;
    edges.board.set_fast_path(false);
    std::vector<std::string> calls;
    for (RIG* rig : {&walked, &edges}) {
        if (c.stuck_tap != -2) rig->board.faults().stick_tdo(c.stuck_tap, true);
        if (c.listener) rig->board.set_call_listener([&](const std::string& f) { calls.push_back(f); });
        if (c.switching) {
            rig->r.board_to_switch = &rig->board;
            rig->r.joiner = &rig->j;
            rig->r.join_at = 5;
            rig->r.leave_at = 12;
        }
    }
    std::mt19937 random(seed);
    EXPECT_EQ(clock_twins_in_calls(walked.board, edges.board, script.tms, script.tdi, random, c.longest_chunk, 1), "");
    expect_same_rigs(walked, edges);
    EXPECT_TRUE(calls.empty()) << "a sequence makes no client call";
    // The script reaches the hooks it is meant to.
    EXPECT_GT(walked.node.update_count(1) + walked.node.update_count(2), 2u);
    EXPECT_GT(walked.r.update_count(0x12), 2u);
    EXPECT_GT(walked.a.rti_clocks(), 100u);
    if (c.switching) {
        EXPECT_GT(walked.j.events.size(), 2u) << "J took part while on the chain";
    }
}
}  // namespace

TEST(BoardScanWalk, RunsOfScansLeaveTheBoardAsEdgeByEdgeClocking)
{
    const CASE cases[] = {
        {"whole script in one call", -2, false, false, ~u64{0} >> 1},
        {"chunks cut anywhere", -2, false, false, 300},
        {"short chunks", -2, false, false, 12},
        {"a hook switches a TAP in and out", -2, false, true, ~u64{0} >> 1},
        {"a hook switches a TAP, chunks", -2, false, true, 200},
        {"a call listener set", -2, true, false, ~u64{0} >> 1},
        {"TDO of the last TAP stuck", 2, false, false, ~u64{0} >> 1},
        {"the TDO pin stuck", -1, false, true, 500},
    };
    for (const CASE& c : cases)
        for (u32 seed : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
            play(c, seed);
        }
}

TEST(BoardScanWalk, ClockTmsAloneMatchesEdgeByEdgeClocking)
{
    // clock_tms shifts zeros and reads nothing back.
    SCRIPT script = scans(3);
    std::fill(script.tdi.begin(), script.tdi.end(), false);
    RIG walked;
    RIG edges;
    edges.board.set_fast_path(false);
    const std::vector<u8> tms = pack_bits(script.tms, 0, script.tms.size());
    ASSERT_TRUE(walked.board.clock_tms(tms.data(), script.tms.size()));
    for (bool level : script.tms) edges.board.clock(level, false);
    expect_same_rigs(walked, edges);
    EXPECT_GT(walked.r.events.size(), 40u);
}

namespace {
// A run of scans of one kind and length (the walk takes a repeat of the last scan's shape
// with one test), with the idle clocks after each.
struct RUN {
    bool ir;
    u64 length;  // DR scans
    bool pause;
    u64 idle;
    u32 times;
    bool pause_after_last = false;  // EXIT1 to PAUSE, held, EXIT2, then the update
};

struct REPEAT_CASE {
    const char* name;
    std::vector<RUN> runs;
    u32 scans_per_call;  // a sequence per this many scans (each with its idle clocks after); 0: one in all
    bool switching = false;  // R joins J in front of itself at its 5th DR update, lets it go at the 12th
};

void play_runs(const REPEAT_CASE& c)
{
    SCRIPT s(7);
    s.walk({true, true, true, true, true, false});  // reset, Run-Test/Idle
    // R's 64-bit register, the host's information window, A's 40 bits.
    s.ir_scan(chain_irs(2, HOST_DATA, 0x12), 1);
    std::vector<u64> ends{s.tms.size()};
    for (const RUN& run : c.runs)
        for (u32 k = 0; k < run.times; ++k) {
            if (run.ir) {
                s.ir_scan(chain_irs(2, HOST_DATA, 0x12), run.idle);
            } else if (run.pause_after_last) {
                s.walk({true, false, false});
                s.shift(run.length, (u64{s.random()} << 32) | s.random(), false);
                s.walk({false, false, true});
                s.finish(run.idle);
            } else {
                s.dr_scan(run.length, (u64{s.random()} << 32) | s.random(), run.pause, run.idle);
            }
            ends.push_back(s.tms.size());
        }
    if (c.scans_per_call == 0) {
        ends = {ends.back()};
    } else {
        std::vector<u64> calls;
        for (size_t k = 0; k < ends.size(); k += c.scans_per_call) calls.push_back(ends[k]);
        if (calls.back() != ends.back()) calls.push_back(ends.back());
        ends = calls;
    }
    RIG walked;
    RIG edges;
    edges.board.set_fast_path(false);
    if (c.switching)
        for (RIG* rig : {&walked, &edges}) {
            rig->r.board_to_switch = &rig->board;
            rig->r.joiner = &rig->j;
            rig->r.join_at = 5;
            rig->r.leave_at = 12;
        }
    u64 at = 0;
    for (const u64 end : ends) {
        const u64 n = end - at;
        // Buffers of exactly the bits of the call: the last scan ends at their last byte.
        std::vector<u8> tms = pack_bits(s.tms, at, n), tdi = pack_bits(s.tdi, at, n);
        tms.resize(vb_bytes_for_bits(n));
        tdi.resize(vb_bytes_for_bits(n));
        std::vector<u8> out(vb_bytes_for_bits(n), 0xA5), expected(vb_bytes_for_bits(n), 0xA5);
        ASSERT_TRUE(walked.board.sequence(tms.data(), tdi.data(), out.data(), n));
        for (u64 i = 0; i < n; ++i) {
            vb_set_bit(expected.data(), i, edges.board.tdo());
            edges.board.clock(s.tms[at + i], s.tdi[at + i]);
        }
        EXPECT_EQ(out, expected) << "call of " << n << " clocks at " << at;
        at = end;
    }
    expect_same_rigs(walked, edges);
    EXPECT_GT(walked.r.update_count(0x12), 2u);
    if (c.switching) {
        EXPECT_GT(walked.j.events.size(), 2u) << "J took part while on the chain";
    }
}
}  // namespace

TEST(BoardScanWalk, RepeatedScansAndTheirNearMissesMatchEdgeByEdgeClocking)
{
    const REPEAT_CASE cases[] = {
        {"one DR scan over and over, idle between", {{false, 48, false, 3, 30}}, 0},
        {"one DR scan straight from each update", {{false, 20, false, 0, 30}}, 0},
        {"a word's scan over and over", {{false, 64, false, 2, 12}, {false, 64, false, 0, 12}}, 0},
        {"a bit longer, a bit shorter after a run",
         {{false, 30, false, 1, 10}, {false, 31, false, 1, 1}, {false, 30, false, 1, 5}, {false, 29, false, 1, 1},
          {false, 30, false, 1, 2}},
         0},
        {"a pause in a scan of the run's length",
         {{false, 30, false, 2, 10}, {false, 30, true, 2, 1}, {false, 30, false, 2, 3}},
         0},
        {"a pause after the last bit of a scan of the run's length",
         {{false, 30, false, 2, 10}, {false, 30, false, 2, 1, true}, {false, 30, false, 0, 3},
          {false, 30, false, 0, 1, true}, {false, 30, false, 1, 2}},
         0},
        {"IR and DR scans of one length by turns",
         {{false, 22, false, 1, 4}, {true, 22, false, 1, 1}, {false, 22, false, 1, 3}, {true, 22, false, 0, 2},
          {false, 22, false, 0, 2}},
         0},
        {"past a word after a run of words", {{false, 60, false, 1, 6}, {false, 65, false, 1, 2}, {false, 60, false, 1, 2}},
         0},
        {"the run, a call per scan", {{false, 48, false, 3, 10}, {false, 47, false, 0, 3}, {true, 22, false, 2, 2}},
         1},
        {"lone bits after a run", {{false, 10, false, 1, 5}, {false, 1, false, 1, 3}, {false, 10, false, 1, 2}},
         1},
        // A call per word as a flash road sends it: one scan and idle clocks after, or the
        // same scan twice with idle clocks between and after; the first from RUN-TEST/IDLE.
        {"a scan and idle clocks a call", {{false, 16, false, 4, 12}}, 1},
        {"the same scan twice a call, idle between and after",
         {{false, 40, false, 3, 1}, {false, 40, false, 5, 1}, {false, 40, false, 3, 1}, {false, 40, false, 5, 1},
          {false, 40, false, 3, 1}, {false, 40, false, 5, 1}, {false, 40, false, 3, 1}, {false, 40, false, 5, 1}},
         2},
        {"a run ending in one idle clock a call", {{false, 24, false, 2, 7}, {false, 24, false, 1, 1}}, 3},
        {"a hook switches a TAP in and out of a run", {{false, 48, false, 2, 30}}, 0, true},
        {"a hook switches a TAP, a call per two scans", {{false, 20, false, 0, 10}, {false, 20, false, 3, 12}}, 2,
         true},
    };
    for (const REPEAT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        play_runs(c);
    }
}
