// A raw TMS/TDI sequence on the board: runs that hold a state go through the TAPs at once,
// and the board must come out exactly as if every clock had gone edge by edge.
#include "support/board_twins.h"
#include "support/same_tap_counters.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {
using S = VB_TAP_STATE;

// Two devices with loop-back registers, one without an ID code.
struct RIG {
    VB_BOARD board;
    VB_BASIC_DEVICE& a = board.add_basic_device("A", 4, 0x11111EFFu);
    VB_BASIC_DEVICE& b = board.add_basic_device("B", 6, std::nullopt);
    RIG()
    {
        a.add_register(0x5, 40);
        b.add_register(0x21, 9);
    }
};

// TMS and TDI of a script: scans of both registers and of the IRs with long shifts,
// long idles, pauses in the middle of a scan, resets; every run long enough to cross words.
struct SCRIPT {
    std::vector<bool> tms, tdi;
    std::mt19937 random{11};
    void clocks(std::initializer_list<bool> levels)
    {
        for (bool level : levels) add(level, random() % 2 != 0);
    }
    void add(bool tms_level, bool tdi_level)
    {
        tms.push_back(tms_level);
        tdi.push_back(tdi_level);
    }
    void run(bool tms_level, u32 n)
    {
        for (u32 i = 0; i < n; ++i) add(tms_level, random() % 2 != 0);
    }
    // From Run-Test/Idle through one scan back to Run-Test/Idle, with a pause on the way.
    void scan(bool ir, u32 first, u32 second, u32 pause)
    {
        clocks({true});
        if (ir) clocks({true});
        clocks({false, false});  // capture, into shift
        run(false, first);
        clocks({true});          // exit1
        run(false, pause);       // pause (at least one clock)
        clocks({true, false});   // exit2, back into shift
        run(false, second);
        clocks({true, true, false});  // exit1, update, idle
    }
};

}  // namespace

TEST(BoardSequence, HeldRunsLeaveTheBoardAsEdgeByEdgeClocking)
{
    SCRIPT script;
    script.run(true, 9);  // reset, held
    script.clocks({false});
    for (int round = 0; round < 3; ++round) {
        // IRs: A's register (0x5), B's (0x21); TDO side first: B's 6 bits, then A's 4.
        const u64 instructions = 0x21 | (u64{0x5} << 6);
        script.clocks({true, true, false, false});
        for (u32 i = 0; i < 10; ++i) script.add(i == 9, (instructions >> i) & 1u);
        script.clocks({true, false});
        script.run(false, 150 + 70 * round);  // idle
        script.scan(false, 20 + 30 * round, 29, 100);
        script.run(false, 3);
        script.scan(false, 200, 1, 1);
        script.scan(true, 4, 5, 70);
        script.run(false, 65);
        script.run(true, 7 + round);  // to reset and held there
        script.clocks({false});
    }
    RIG bulk;
    RIG edges;
    edges.board.set_fast_path(false);
    const TWIN_TDO tdo = clock_twins(bulk.board, edges.board, script.tms, script.tdi);

    ASSERT_TRUE(tdo.sequence_taken);
    EXPECT_EQ(tdo.fast, tdo.edges);
    EXPECT_EQ(bulk.board.state(), edges.board.state());
    const VB_COUNTERS& x = bulk.board.counters();
    const VB_COUNTERS& y = edges.board.counters();
    EXPECT_EQ(x.tck_cycles, script.tms.size());
    expect_same_tap_counters(x, y);
    EXPECT_EQ(bulk.board.now_ns(), edges.board.now_ns());
    EXPECT_GT(bulk.a.rti_clocks(), 600u);
    EXPECT_EQ(bulk.a.rti_clocks(), edges.a.rti_clocks());
    EXPECT_EQ(bulk.b.rti_clocks(), edges.b.rti_clocks());
    EXPECT_EQ(bulk.a.instruction_history(), edges.a.instruction_history());
    EXPECT_EQ(bulk.b.instruction_history(), edges.b.instruction_history());
    EXPECT_EQ(bulk.a.update_count(0x5), 6u);
    EXPECT_EQ(bulk.a.register_bits(0x5), edges.a.register_bits(0x5));
    EXPECT_EQ(bulk.b.update_count(0x21), edges.b.update_count(0x21));
    EXPECT_EQ(bulk.b.register_bits(0x21), edges.b.register_bits(0x21));
}

TEST(BoardSequence, TmsAloneShiftsZerosAndCountsEveryClock)
{
    // The client's moves: a scan entered and left through TMS alone shifts zeros in.
    RIG rig;
    std::vector<bool> script = {true, true, true, true, true, false, true, true, false, false};
    for (u32 i = 0; i < 10; ++i) script.push_back(i == 9);  // both IRs: 10 bits of zeros
    script.insert(script.end(), {true, false});
    const std::vector<u8> tms = pack_bits(script);
    ASSERT_TRUE(rig.board.clock_tms(tms.data(), script.size()));
    EXPECT_EQ(rig.board.state(), S::RUN_TEST_IDLE);
    EXPECT_EQ(rig.board.counters().tck_cycles, script.size());
    EXPECT_EQ(rig.board.counters().ir_scans, 1u);
    ASSERT_FALSE(rig.a.instruction_history().empty());
    EXPECT_EQ(rig.a.instruction_history().back(), 0u);
    EXPECT_EQ(rig.b.instruction_history().back(), 0u);
}
