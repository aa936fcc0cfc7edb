// Short scans through the cable entry points (move_to, shift with and without the exit
// edge) must leave the board exactly as pin-level clocking does, edge by edge, whatever
// the scan's length against the lengths of the registers it passes.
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
#include <vector>

namespace {
using S = VB_TAP_STATE;

// Register lengths on both sides of a 64-bit word; instruction i + 1 selects the i-th.
constexpr u32 LENGTHS[] = {1, 7, 32, 63, 64, 65};
constexpr u64 C_IDCODE_INSTRUCTION = 0x06;

struct RIG {
    VB_BOARD board;
    VB_BASIC_DEVICE& a = board.add_basic_device("A", 4, 0x11111EFFu);
    VB_BASIC_DEVICE& b = board.add_basic_device("B", 6, std::nullopt);
    VB_BASIC_DEVICE& c = board.emplace_device<VB_BASIC_DEVICE>("C", 8, 0x22222EFFu, C_IDCODE_INSTRUCTION);
    RIG()
    {
        for (u32 i = 0; i < std::size(LENGTHS); ++i) {
            std::vector<u8> initial(vb_bytes_for_bits(LENGTHS[i]), static_cast<u8>(0x5A + i));
            a.add_register(i + 1, LENGTHS[i], initial);
        }
        b.add_register(0x21, 9);
    }
};

// The board under test through its entry points, and a twin clocked at its pins.
struct PAIR {
    RIG fast;
    RIG pins;
    std::mt19937 random{23};

    void pin_clock(bool tms, bool tdi)
    {
        pins.board.drive(true, tms, tdi);
        pins.board.drive(false, tms, tdi);
    }
    void move(S target)
    {
        for (bool tms : vb_tms_path(pins.board.state(), target)) pin_clock(tms, false);
        fast.board.move_to(target);
    }
    // n random bits from the state's shift, leaving it through EXIT1 when `exit`.
    void shift(u64 n, bool exit)
    {
        std::vector<u8> tdi(vb_bytes_for_bits(n) + 1);
        for (u8& byte : tdi) byte = static_cast<u8>(random());
        const u64 offset = random() % 8;  // the client's buffers start anywhere
        std::vector<u8> tdo_fast(tdi.size() + 1, 0xA5), tdo_pins(tdi.size() + 1, 0xA5);
        ASSERT_TRUE(fast.board.shift(tdi.data(), offset, tdo_fast.data(), offset, n, exit));
        for (u64 i = 0; i < n; ++i) {
            vb_set_bit(tdo_pins.data(), offset + i, pins.board.tdo());
            pin_clock(exit && i + 1 == n, vb_get_bit(tdi.data(), offset + i));
        }
        EXPECT_EQ(tdo_fast, tdo_pins) << n << " bits, exit " << exit;
    }
    void scan_ir(u64 instructions)
    {
        move(S::SHIFT_IR);
        std::vector<u8> bits = vb_bits_of(instructions, 18);
        std::vector<u8> out_fast(3), out_pins(3);
        ASSERT_TRUE(fast.board.shift(bits.data(), 0, out_fast.data(), 0, 18, true));
        for (u32 i = 0; i < 18; ++i) {
            vb_set_bit(out_pins.data(), i, pins.board.tdo());
            pin_clock(i == 17, vb_get_bit(bits.data(), i));
        }
        EXPECT_EQ(out_fast, out_pins);
        move(S::RUN_TEST_IDLE);
    }
};

void expect_same(RIG& x, RIG& y)
{
    EXPECT_EQ(x.board.state(), y.board.state());
    EXPECT_EQ(x.board.tdo(), y.board.tdo());
    EXPECT_EQ(x.board.now_ns(), y.board.now_ns());
    const VB_COUNTERS& p = x.board.counters();
    const VB_COUNTERS& q = y.board.counters();
    expect_same_tap_counters(p, q);
    for (u32 i = 0; i < std::size(LENGTHS); ++i) {
        EXPECT_EQ(x.a.register_bits(i + 1), y.a.register_bits(i + 1)) << LENGTHS[i] << "-bit register";
        EXPECT_EQ(x.a.update_count(i + 1), y.a.update_count(i + 1)) << LENGTHS[i] << "-bit register";
    }
    EXPECT_EQ(x.b.register_bits(0x21), y.b.register_bits(0x21));
    EXPECT_EQ(x.a.instruction_history(), y.a.instruction_history());
    EXPECT_EQ(x.c.instruction_history(), y.c.instruction_history());
    EXPECT_EQ(x.a.rti_clocks(), y.a.rti_clocks());
    for (u32 t = 0; t < x.board.tap_count(); ++t) {
        EXPECT_EQ(x.board.tap(t).last_update_bits(), y.board.tap(t).last_update_bits()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).instruction(), y.board.tap(t).instruction()) << "TAP " << t;
    }
}
}  // namespace

TEST(BoardShortScans, EveryLengthAgainstEveryRegisterMatchesPinLevelClocking)
{
    PAIR pair;
    pair.move(S::RUN_TEST_IDLE);
    const u64 lengths[] = {1, 2, 3, 4, 5, 9, 31, 33, 56, 63, 64, 65, 66, 100, 140};
    for (u32 reg = 0; reg < std::size(LENGTHS); ++reg) {
        // TDO side first: C's 8 bits, B's 6, A's 4. C in BYPASS and B's register, or C's
        // ID code and B in BYPASS.
        const u64 selected = reg % 2 == 0 ? 0xFF | (u64{0x21} << 8) : C_IDCODE_INSTRUCTION | (u64{0x3F} << 8);
        pair.scan_ir(selected | (u64{reg + 1} << 14));
        for (u64 n : lengths)
            for (bool exit : {true, false}) {
                pair.move(S::SHIFT_DR);
                pair.shift(n, exit);
                if (!exit) pair.shift(3, true);  // a scan that goes on before it ends
                pair.move(exit && n % 3 == 0 ? S::PAUSE_DR : S::RUN_TEST_IDLE);
                pair.move(S::RUN_TEST_IDLE);
            }
        expect_same(pair.fast, pair.pins);
    }
    EXPECT_EQ(pair.fast.a.update_count(5), std::size(lengths) * 2);
}

TEST(BoardShortScans, IrScansOfEveryLengthMatchPinLevelClocking)
{
    PAIR pair;
    pair.move(S::RUN_TEST_IDLE);
    for (u64 n : {1, 5, 17, 18, 19, 46, 47, 64, 65}) {
        pair.move(S::SHIFT_IR);
        pair.shift(n, true);
        pair.move(S::RUN_TEST_IDLE);
        pair.move(S::SHIFT_DR);  // whatever the IRs now select
        pair.shift(40, true);
        pair.move(S::RUN_TEST_IDLE);
    }
    expect_same(pair.fast, pair.pins);
}

// ---- raw sequences over a chain with a hub ----------------------------------------------
// A client may send a whole scan as one sequence (the walk in, the shift, the walk out, an
// idle run) or cut it anywhere. The board takes the walks a state change at a time, the
// held runs at once and a shift with the clock that ends it; every such path must leave the
// board as pin-level clocking does, the time each hook sees included.
namespace {
constexpr u64 HOST_DATA = 0x0E8;
constexpr u64 HOST_NODE_INSTRUCTION = 0x0E9;
constexpr u32 HUB_CHAIN_IR_BITS = 4 + 10 + 6 + 8;

// TAP 0 (TDI side) A, TAP 1 a hub host with a register node, TAP 2 B, TAP 3 a timed device.
struct HUB_RIG {
    VB_BOARD board;
    VB_BASIC_DEVICE& a = board.add_basic_device("A", 4, 0x11111EFFu);
    VB_HUB_HOST_DEVICE& host = board.emplace_device<VB_HUB_HOST_DEVICE>(VB_HUB_HOST_PARAMS{});
    VB_BASIC_DEVICE& b = board.add_basic_device("B", 6, std::nullopt);
    RECORDING_DEVICE& c = board.emplace_device<RECORDING_DEVICE>("C", 8, 0x33333EFFu);
    VB_REGISTER_NODE node;
    HUB_RIG()
    {
        a.add_register(2, 40);
        b.add_register(0x21, 9);
        c.add_register(0x11, 20);
        c.add_register(0x12, 64);
        node.add_register(1, 16);
        node.add_register(2, 40);
        host.hub().add_node(node);
        board.parameters().set("JtagClock", 7000000);  // a period of no whole ns
    }
};

// The hooks' events without their times (a board clocked at its pins lets a cycle's time
// pass at its rising edge, before the falling edge's update; the cable's paths after both).
std::vector<RECORDING_DEVICE::EVENT> untimed(std::vector<RECORDING_DEVICE::EVENT> events)
{
    for (RECORDING_DEVICE::EVENT& e : events) e.ns = 0;
    return events;
}

void expect_same_hub_rigs(HUB_RIG& x, HUB_RIG& y, bool hook_times)
{
    EXPECT_EQ(x.board.state(), y.board.state());
    EXPECT_EQ(x.board.tdo(), y.board.tdo());
    EXPECT_EQ(x.board.now_ns(), y.board.now_ns());
    expect_same_tap_counters(x.board.counters(), y.board.counters());
    EXPECT_EQ(x.a.register_bits(2), y.a.register_bits(2));
    EXPECT_EQ(x.a.update_count(2), y.a.update_count(2));
    EXPECT_EQ(x.b.register_bits(0x21), y.b.register_bits(0x21));
    EXPECT_EQ(x.c.register_bits(0x11), y.c.register_bits(0x11));
    EXPECT_EQ(x.c.register_bits(0x12), y.c.register_bits(0x12));
    if (hook_times)
        EXPECT_EQ(x.c.events, y.c.events);
    else
        EXPECT_EQ(untimed(x.c.events), untimed(y.c.events));
    EXPECT_EQ(x.a.rti_clocks(), y.a.rti_clocks());
    EXPECT_EQ(x.c.rti_clocks(), y.c.rti_clocks());
    EXPECT_EQ(x.host.instruction_history(), y.host.instruction_history());
    EXPECT_EQ(x.host.hub().instruction_updates(), y.host.hub().instruction_updates());
    for (u32 r : {1u, 2u}) {
        EXPECT_EQ(x.node.register_bits(r), y.node.register_bits(r)) << "node register " << r;
        EXPECT_EQ(x.node.update_count(r), y.node.update_count(r)) << "node register " << r;
        EXPECT_EQ(x.node.capture_count(r), y.node.capture_count(r)) << "node register " << r;
    }
    EXPECT_EQ(x.node.rti_clocks(), y.node.rti_clocks());
    EXPECT_EQ(x.node.resets(), y.node.resets());
    for (u32 t = 0; t < x.board.tap_count(); ++t) {
        EXPECT_EQ(x.board.tap(t).state(), y.board.tap(t).state()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).instruction(), y.board.tap(t).instruction()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).last_update_bits(), y.board.tap(t).last_update_bits()) << "TAP " << t;
    }
}

// TMS and TDI of a run of scans from Run-Test/Idle, as a client sends them.
struct HUB_SCRIPT : CLOCK_SCRIPT {
    using CLOCK_SCRIPT::CLOCK_SCRIPT;

    // `bits` (bit i shifted i-th) of a shift entered from its capture state; the last bit
    // leaves through EXIT1, and `pause` clocks in the pause state split it after `split`.
    void shift(const std::vector<bool>& bits, u64 split, u64 pause)
    {
        for (u64 i = 0; i < bits.size(); ++i) {
            const bool last = i + 1 == bits.size();
            const bool pause_here = pause != 0 && i + 1 == split && !last;
            add(last || pause_here, bits[i]);  // the bit goes in on the edge to EXIT1
            if (!pause_here) continue;
            for (u64 k = 0; k < pause; ++k) walk({false});  // PAUSE, held
            walk({true, false});                             // EXIT2, SHIFT again
        }
    }
    std::vector<bool> random_bits(u64 n)
    {
        std::vector<bool> bits(n);
        for (u64 i = 0; i < n; ++i) bits[i] = random() % 2 != 0;
        return bits;
    }
    void ir_scan(u64 value)
    {
        walk({true, true, false, false});  // SELECT-DR, SELECT-IR, CAPTURE-IR, SHIFT-IR
        std::vector<bool> bits(HUB_CHAIN_IR_BITS);
        for (u32 i = 0; i < HUB_CHAIN_IR_BITS; ++i) bits[i] = (value >> i) & 1u;
        shift(bits, 0, 0);
    }
    void dr_scan(const std::vector<bool>& bits, u64 pause)
    {
        walk({true, false, false});  // SELECT-DR, CAPTURE-DR, SHIFT-DR
        shift(bits, bits.size() / 2, pause);
    }
    // From EXIT1: UPDATE and on to Run-Test/Idle with an idle run, or straight to the
    // next scan's SELECT-DR (which the next scan's walk then starts from: one clock less).
    void finish(u64 idle)
    {
        walk({true, false});
        for (u64 k = 0; k < idle; ++k) walk({false});
    }
};

// IRs, TDO side first: C's 8 bits, B's 6, the host's 10, A's 4.
u64 hub_chain_irs(u64 a, u64 host, u64 b, u64 c) { return c | (b << 8) | (host << 14) | (a << 24); }

// A script of every kind of scan: node selections through the hub, long and short DR
// scans with and without pauses, idle runs of every length, resets held.
HUB_SCRIPT hub_script(u32 seed)
{
    HUB_SCRIPT s(seed);
    s.walk({true, true, true, true, true, false});  // reset, Run-Test/Idle
    for (u32 round = 0; round < 12; ++round) {
        // The node instruction register (9 bits: address 1, instruction 1 or 2) between
        // C's 20-bit register and B in BYPASS on the TDO side, A's 40 bits on the TDI side.
        s.ir_scan(hub_chain_irs(2, HOST_NODE_INSTRUCTION, 0x3F, 0x11));
        s.finish(s.random() % 3);
        std::vector<bool> bits = s.random_bits(21 + 9 + 40);
        const u32 node_instruction = 1 + round % 2;
        for (u32 i = 0; i < 9; ++i) bits[21 + i] = ((u32{1} << 8 | node_instruction) >> i) & 1u;
        s.dr_scan(bits, round % 3 == 0 ? 1 + s.random() % 5 : 0);
        s.finish(s.random() % 4);
        // The node's register through the data instruction, C's 64-bit one, B's.
        s.ir_scan(hub_chain_irs(0xF, HOST_DATA, 0x21, 0x12));
        s.finish(1);
        for (u32 k = 0; k < 4; ++k) {
            const u64 n = 1 + s.random() % (k < 2 ? 24 : 140);
            s.dr_scan(s.random_bits(n), k == 3 ? 2 : 0);
            s.finish(k == 1 ? 0 : s.random() % 90);
        }
        if (round % 5 == 4) s.walk({true, true, true, true, true, true, true, false});  // reset held
    }
    return s;
}

std::vector<u8> packed(const std::vector<bool>& bits, u64 from, u64 n)
{
    std::vector<u8> out(vb_bytes_for_bits(n) + 1, 0);
    for (u64 i = 0; i < n; ++i) vb_set_bit(out.data(), i, bits[from + i]);
    return out;
}

struct STUCK {
    i32 tap;  // -1: the board's TDO pin; -2: none
    bool level;
};

// Plays the script on a board through sequence() and clock_tms() in chunks cut at random,
// and clocks the same bits into a twin at its pins and into one through clock() edge by
// edge (the hooks' times are compared with that one); TDO must match wherever it is read.
void play_against_pins(const HUB_SCRIPT& script, u32 seed, STUCK stuck)
{
    HUB_RIG fast;
    HUB_RIG pins;
    HUB_RIG edges;
    edges.board.set_fast_path(false);
    for (HUB_RIG* rig : {&fast, &pins, &edges})
        if (stuck.tap != -2) rig->board.faults().stick_tdo(stuck.tap, stuck.level);
    std::mt19937 random(seed);
    std::vector<bool> tdi = script.tdi;
    const u64 n = script.tms.size();
    u64 compared = 0;
    for (u64 at = 0; at < n;) {
        const u64 chunk = std::min<u64>(n - at, 1 + random() % (random() % 4 == 0 ? 200 : 12));
        const bool tms_only = random() % 5 == 0;
        const std::vector<u8> tms = packed(script.tms, at, chunk);
        if (tms_only) {
            ASSERT_TRUE(fast.board.clock_tms(tms.data(), chunk));
            for (u64 i = 0; i < chunk; ++i) tdi[at + i] = false;  // TMS alone shifts zeros
        } else {
            const std::vector<u8> in = packed(tdi, at, chunk);
            std::vector<u8> out(in.size(), 0xA5);
            ASSERT_TRUE(fast.board.sequence(tms.data(), in.data(), out.data(), chunk));
            std::vector<u8> expected(in.size(), 0xA5);
            for (u64 i = 0; i < chunk; ++i) {
                vb_set_bit(expected.data(), i, pins.board.tdo());
                pins.board.drive(true, script.tms[at + i], tdi[at + i]);
                pins.board.drive(false, script.tms[at + i], tdi[at + i]);
            }
            EXPECT_EQ(out, expected) << "chunk of " << chunk << " clocks at " << at;
            compared += chunk;
            at += chunk;
            continue;
        }
        for (u64 i = 0; i < chunk; ++i) {
            pins.board.drive(true, script.tms[at + i], tdi[at + i]);
            pins.board.drive(false, script.tms[at + i], tdi[at + i]);
        }
        at += chunk;
    }
    for (u64 i = 0; i < n; ++i) edges.board.clock(script.tms[i], tdi[i]);
    EXPECT_GT(compared, n / 2);
    expect_same_hub_rigs(fast, pins, false);
    expect_same_hub_rigs(fast, edges, true);
}
}  // namespace

TEST(BoardShortScans, SequencesOverAHubChainMatchPinLevelClocking)
{
    const HUB_SCRIPT script = hub_script(5);
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        play_against_pins(script, seed, {-2, false});
    }
    // The script reaches the node's registers and the hooks at all.
    HUB_RIG rig;
    const std::vector<u8> tms = packed(script.tms, 0, script.tms.size());
    const std::vector<u8> tdi = packed(script.tdi, 0, script.tdi.size());
    ASSERT_TRUE(rig.board.sequence(tms.data(), tdi.data(), nullptr, script.tms.size()));
    EXPECT_GT(rig.node.update_count(1), 2u);
    EXPECT_GT(rig.node.update_count(2), 2u);
    EXPECT_GT(rig.node.rti_clocks(), 100u);
    EXPECT_GT(rig.c.update_count(0x12), 10u);
}

TEST(BoardShortScans, SequencesWithAStuckTdoMatchPinLevelClocking)
{
    const HUB_SCRIPT script = hub_script(9);
    const STUCK cases[] = {{1, false}, {2, true}, {3, false}, {-1, true}, {-1, false}};
    for (const STUCK& stuck : cases) {
        SCOPED_TRACE(stuck.tap);
        play_against_pins(script, 4, stuck);
    }
}
