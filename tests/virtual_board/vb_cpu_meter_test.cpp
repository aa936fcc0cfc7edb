// The board's meter of the time it spends in its entry points: off unless switched on,
// and an entry point that runs inside another is not counted twice.
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using S = VB_TAP_STATE;

// Reset, into SHIFT-DR, a long held shift (the sequence hands it to the shift entry),
// out to RUN-TEST/IDLE and a held idle there: entry points inside one another. The
// shift is most of the work.
std::vector<u8> script_tms(u64& n)
{
    std::vector<bool> tms = {true, true, true, true, true, false, true, false, false};
    tms.insert(tms.end(), 1u << 21, false);
    tms.insert(tms.end(), {true, true, false});
    tms.insert(tms.end(), 3000, false);
    std::vector<u8> bits(vb_bytes_for_bits(tms.size()), 0);
    for (size_t i = 0; i < tms.size(); ++i) vb_set_bit(bits.data(), i, tms[i]);
    n = tms.size();
    return bits;
}
}  // namespace

TEST(BoardCpuMeter, CountsOnlyWhileSwitchedOnAndEachSpanOnce)
{
    VB_BOARD board;
    board.add_basic_device("A", 8, 0x11111EFFu);
    board.add_basic_device("B", 6, std::nullopt);
    u64 n = 0;
    const std::vector<u8> tms = script_tms(n);

    ASSERT_TRUE(board.clock_tms(tms.data(), n));
    board.idle(100);
    EXPECT_FALSE(board.cpu_meter().enabled());
    EXPECT_EQ(board.cpu_meter().ticks(), 0u);

    board.cpu_meter().set_enabled(true);
    const u64 start = VB_CPU_METER::now_ticks();
    ASSERT_TRUE(board.clock_tms(tms.data(), n));
    const u64 span = VB_CPU_METER::now_ticks() - start;
    ASSERT_EQ(board.state(), S::RUN_TEST_IDLE);
    const u64 metered = board.cpu_meter().ticks();
    EXPECT_GT(metered, 0u);
    // Counted twice, the held shift inside the sequence would make the board's time
    // longer than the span around it.
    EXPECT_LE(metered, span);

    board.cpu_meter().set_enabled(false);
    ASSERT_TRUE(board.clock_tms(tms.data(), n));
    EXPECT_EQ(board.cpu_meter().ticks(), metered);
}

TEST(BoardCpuMeter, PickingTimesAShareOfTheShortEntriesEachCountedForItsShareAndEveryLongOne)
{
    VB_BOARD board;
    board.add_basic_device("A", 8, 0x11111EFFu);
    u64 n = 0;
    const std::vector<u8> tms = script_tms(n);
    ASSERT_TRUE(board.clock_tms(tms.data(), n));

    // One in 16: some of 4096 entries are timed, each counted 16 times.
    board.cpu_meter().set_enabled(true, 16);
    for (int i = 0; i < 4096; ++i) board.idle(10);
    const u64 picked = board.cpu_meter().ticks();
    EXPECT_GT(picked, 0u);
    EXPECT_EQ(picked % 16, 0u);

    // Nested entries under picking leave the meter at the outermost level: switched back
    // to timing every entry, the next one is counted.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(board.clock_tms(tms.data(), n));
    board.cpu_meter().set_enabled(true);
    const u64 before = board.cpu_meter().ticks();
    board.idle(10);
    EXPECT_GT(board.cpu_meter().ticks(), before);

    // A pick as rare as one in 2^30 times none of a few short entries, and every long one.
    board.cpu_meter().set_enabled(true, u32{1} << 30);
    const u64 rare = board.cpu_meter().ticks();
    for (int i = 0; i < 64; ++i) board.idle(10);
    EXPECT_EQ(board.cpu_meter().ticks(), rare);
    for (int i = 0; i < 8; ++i) {
        const u64 long_before = board.cpu_meter().ticks();
        board.idle(VB_CPU_METER::LONG_WORK);
        const u64 counted = board.cpu_meter().ticks() - long_before;
        EXPECT_GT(counted, 0u);
        EXPECT_LT(counted, u64{1} << 30);  // once, not as a pick's share
    }
}
