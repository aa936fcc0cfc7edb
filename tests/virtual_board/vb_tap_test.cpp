// TAP behaviour seen at the pins: every bit clocked by hand through both edges.
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

namespace {
using S = VB_TAP_STATE;

void go(VB_BOARD& board, S target)
{
    for (bool tms : vb_tms_path(board.state(), target)) board.clock(tms, false);
}

// Shifts `in` (LSB first) through the IR or DR path and returns what came out of TDO.
u64 scan(VB_BOARD& board, bool ir, u32 n, u64 in)
{
    go(board, S::RUN_TEST_IDLE);
    go(board, ir ? S::SHIFT_IR : S::SHIFT_DR);
    u64 out = 0;
    for (u32 i = 0; i < n; ++i) {
        out |= static_cast<u64>(board.tdo()) << i;  // sampled before the rising edge
        board.clock(i + 1 == n, (in >> i) & 1);
    }
    go(board, S::RUN_TEST_IDLE);
    return out;
}
}  // namespace

TEST(Tap, IrCaptureEndsInBinaryZeroOneOnEveryDevice)
{
    VB_BOARD board;
    auto& a = board.add_basic_device("A", 4, 0x11111EFFu);
    auto& b = board.add_basic_device("B", 6, std::nullopt);
    a.set_ir_capture(0xE);  // status bits above the fixed 01; the low two bits are forced
    b.set_ir_capture(0x0);
    board.set_fast_path(false);
    // TDO side first: B's 6 captured bits, then A's 4.
    const u64 out = scan(board, true, 10, 0x3FF);
    EXPECT_EQ(out & 0x3F, 0x01u);
    EXPECT_EQ((out >> 6) & 0xF, 0xDu);
}

TEST(Tap, ResetSelectsIdcodeOrBypassForDevicesWithoutOne)
{
    VB_BOARD board;
    board.add_basic_device("WITH_ID", 10, 0x020A1FFFu);
    board.add_basic_device("NO_ID", 5, std::nullopt);
    for (int i = 0; i < 5; ++i) board.clock(true, false);
    EXPECT_EQ(board.tap(0).instruction(), 0x006u);
    EXPECT_EQ(board.tap(1).instruction(), 0x1Fu);
    // DR path after reset: NO_ID's bypass bit (0), then the 32-bit ID code.
    const u64 out = scan(board, false, 33 + 8, 0);
    EXPECT_EQ(out & 1, 0u);
    EXPECT_EQ((out >> 1) & 0xFFFFFFFFu, 0x020A1FFFu);
}

TEST(Tap, TdoChangesOnTheFallingEdgeOnly)
{
    // The low twelve ID bits 0xEFF run 1,1,1,1,1,1,1,1,0,1,1,1: TDO must fall and rise
    // again, each time on a falling TCK edge.
    constexpr u32 ID = 0x020A1EFFu;
    VB_BOARD board;
    board.add_basic_device("A", 4, ID);
    for (bool tms : vb_tms_path(board.state(), S::SHIFT_DR)) {
        board.drive(false, tms, false);
        board.drive(true, tms, false);
    }
    for (u32 bit = 0; bit < 12; ++bit) {
        const bool expected = (ID >> bit) & 1u;
        board.drive(false, false, false);  // falling edge in SHIFT-DR presents the bit
        EXPECT_EQ(board.tdo(), expected) << "after the falling edge, bit " << bit;
        board.drive(true, false, false);   // rising edge shifts; TDO holds
        EXPECT_EQ(board.tdo(), expected) << "after the rising edge, bit " << bit;
    }
}

TEST(Tap, UpdateDrHandsTheShiftedBitsToTheModelAndTrstResets)
{
    VB_BOARD board;
    auto& dev = board.add_basic_device("A", 4, 0x10000EFFu);
    dev.add_register(0x5, 12, vb_bits_of(0x0AB, 12));
    board.set_fast_path(false);
    scan(board, true, 4, 0x5);
    EXPECT_EQ(board.tap(0).instruction(), 0x5u);
    EXPECT_EQ(dev.instruction_history(), std::vector<u64>{0x5});
    const u64 out = scan(board, false, 12, 0xCDE);
    EXPECT_EQ(out, 0x0ABu);  // captured initial value
    EXPECT_EQ(vb_get_bits(dev.register_bits(0x5).data(), 0, 12), 0xCDEu);
    EXPECT_EQ(dev.update_count(0x5), 1u);
    board.set_trst(true);
    EXPECT_EQ(board.state(), S::TEST_LOGIC_RESET);
    EXPECT_EQ(board.tap(0).instruction(), 0x6u);
}

TEST(Tap, CountersFollowTheClock)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x10000EFFu);
    scan(board, true, 4, 0xF);  // 1 (to idle) + 4 (to shift) + 4 + 2
    EXPECT_EQ(board.counters().tck_cycles, 11u);
    EXPECT_EQ(board.counters().shift_cycles, 4u);
    EXPECT_EQ(board.counters().ir_scans, 1u);
    EXPECT_EQ(board.counters().dr_scans, 0u);
    // 6 MHz default TCK: 11 cycles of 166,666 ps.
    EXPECT_EQ(board.now_ns(), 11u * 166666u / 1000u);
}
