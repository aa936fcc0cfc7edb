// TAP behaviour seen at the pins: every bit clocked by hand through both edges.
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <vector>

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

namespace {
// Keeps the device model's own idle hook behind a count of the calls that reach it.
class IDLE_UNUSED : public VB_BASIC_DEVICE {
public:
    using VB_BASIC_DEVICE::VB_BASIC_DEVICE;
    void run_test_idle(u64 clocks) override
    {
        ++calls;
        VB_DEVICE_MODEL::run_test_idle(clocks);
    }
    u32 calls = 0;
};
}  // namespace

TEST(Tap, AModelWithoutAnIdleHookIsAskedOnceAndItsNeighbourHearsEveryClock)
{
    // From Test-Logic-Reset to Run-Test/Idle, then three rounds of an IR scan of 8 bits,
    // 7 idle clocks and a DR scan of 2 bits, each scan back to Run-Test/Idle.
    std::vector<bool> tms{false};
    for (int round = 0; round < 3; ++round) {
        for (bool t : {true, true, false, false}) tms.push_back(t);
        for (int i = 0; i < 8; ++i) tms.push_back(i == 7);
        for (bool t : {true, false}) tms.push_back(t);
        tms.insert(tms.end(), 7, false);
        for (bool t : {true, false, false}) tms.push_back(t);
        for (int i = 0; i < 2; ++i) tms.push_back(i == 1);
        for (bool t : {true, false}) tms.push_back(t);
    }
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "one sequence" : "clock by clock");
        // The same clocks on two boards: the second's first device has an idle hook of its own.
        VB_BOARD with_unused, with_counting;
        auto& unused = with_unused.emplace_device<IDLE_UNUSED>("U", 4, 0x10000EFFu);
        auto& beside_unused = with_unused.add_basic_device("B", 4, 0x10000EFFu);
        auto& counting = with_counting.add_basic_device("U", 4, 0x10000EFFu);
        auto& beside_counting = with_counting.add_basic_device("B", 4, 0x10000EFFu);
        for (VB_BOARD* board : {&with_unused, &with_counting}) {
            for (int i = 0; i < 5; ++i) board->clock(true, false);
            if (!whole) {
                for (bool t : tms) board->clock(t, true);
                continue;
            }
            std::vector<u8> tms_bits((tms.size() + 7) / 8), tdi_bits(tms_bits.size(), 0xFF), tdo(tms_bits.size());
            for (size_t i = 0; i < tms.size(); ++i) tms_bits[i / 8] |= static_cast<u8>(tms[i] << (i % 8));
            ASSERT_TRUE(board->sequence(tms_bits.data(), tdi_bits.data(), tdo.data(), tms.size()));
        }
        EXPECT_EQ(unused.calls, 1u);
        EXPECT_FALSE(unused.hears_idle());
        EXPECT_TRUE(beside_unused.hears_idle());
        EXPECT_GE(counting.rti_clocks(), 3u * 7u);
        EXPECT_EQ(beside_unused.rti_clocks(), counting.rti_clocks());
        EXPECT_EQ(beside_counting.rti_clocks(), counting.rti_clocks());
    }
}

// A loader's job loads instructions by the million: the records tests read back keep the
// first of them in order and stop growing, and the device still takes every load.
TEST(Tap, InstructionRecordsOfALongJobKeepTheirFirstLoadsAndStopGrowing)
{
    VB_BOARD board;
    auto& dev = board.add_basic_device("A", 4, 0x10000EFFu);
    constexpr u32 LOADS = 20001;
    for (u32 k = 0; k < LOADS; ++k) scan(board, true, 4, k % 2 != 0 ? 0x5 : 0x3);
    const std::vector<u64>& history = dev.instruction_history();
    ASSERT_EQ(history.size(), 16384u);
    u32 out_of_order = 0;
    for (std::size_t k = 0; k < history.size(); ++k) out_of_order += history[k] != (k % 2 != 0 ? 0x5u : 0x3u);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(board.tap(0).instruction_history().size(), 4096u);
    EXPECT_EQ(board.tap(0).instruction_history().back(), 0x5u);
    EXPECT_EQ(board.tap(0).instruction(), 0x3u);  // the last load, past both records
}

namespace {
// A 12-bit register written only (its capture hook would fill it with ones), and a read
// register beside it.
class WRITE_ONLY_DEVICE : public VB_DEVICE_MODEL {
public:
    u32 ir_length() const override { return 4; }
    std::optional<u32> idcode() const override { return 0x0F100EFFu; }
    u64 idcode_instruction() const override { return 0x1; }
    const char* part_name() const override { return "WO"; }
    VB_DR_SELECTION decode(u64 instruction) const override
    {
        if (instruction == 0x5) return VB_DR_SELECTION::write_only(1, 12);
        if (instruction == 0x6) return VB_DR_SELECTION::reg(2, 12);
        return VB_DEVICE_MODEL::decode(instruction);
    }
    void capture_dr(u32 id, u8* bits, u32 length) override
    {
        ++captures[id];
        vb_fill_bits(bits, 0, length, true);
    }
    void update_dr(u32 id, const u8* bits, u32 length) override
    {
        if (id == 1) written.push_back(vb_get_bits(bits, 0, length));
    }
    u32 captures[3] = {};
    std::vector<u64> written;
};
}  // namespace

// A register written only captures zeros without asking its model, edge by edge and as
// whole scans, and its model gets every word written; a register read beside it is captured.
TEST(Tap, AWriteOnlyRegisterCapturesZerosWithoutItsHookAndTakesEveryWord)
{
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "whole scans" : "edge by edge");
        WRITE_ONLY_DEVICE dev;
        VB_BOARD board;
        board.add_device(dev);
        board.set_fast_path(fast);
        scan(board, true, 4, 0x5);
        std::vector<u64> read;
        for (const u64 word : {0xABCu, 0x123u, 0xFFFu}) {
            if (fast) {
                // From Run-Test/Idle: the scan and back, in one call.
                std::vector<u8> tms(4, 0), tdi(4, 0), tdo(4, 0);
                vb_set_bits(tms.data(), 0, 3, 0b001);
                vb_set_bits(tms.data(), 14, 3, 0b011);
                vb_set_bits(tdi.data(), 3, 12, word);
                board.sequence(tms.data(), tdi.data(), tdo.data(), 17);
                read.push_back(vb_get_bits(tdo.data(), 3, 12));
            } else {
                read.push_back(scan(board, false, 12, word));
            }
        }
        EXPECT_EQ(read, (std::vector<u64>{0, 0, 0}));
        EXPECT_EQ(dev.captures[1], 0u);
        EXPECT_EQ(dev.written, (std::vector<u64>{0xABC, 0x123, 0xFFF}));
        scan(board, true, 4, 0x6);
        EXPECT_EQ(scan(board, false, 12, 0), 0xFFFu);
        EXPECT_EQ(dev.captures[2], 1u);
    }
}
