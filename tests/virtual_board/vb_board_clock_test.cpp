// The clock that follows a board's virtual time: readings, sleeps, and a time-out of
// seconds polled through the round-trip latency without a second of real time.
#include "base_general/gen_clock.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/vb_memory_device.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_board_clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VbBoardClock, ReadingsFollowTheBoardAndSleepsPassOnIt)
{
    VB_BOARD board;
    VB_BOARD_CLOCK clock(board);
    const auto steady = clock.steady_now();
    const auto wall = clock.wall_now();
    board.wait_ns(5'000'000'000);
    EXPECT_EQ(clock.steady_now() - steady, 5s);
    EXPECT_EQ(clock.wall_now() - wall, 5s);

    GEN_SCOPED_CLOCK scoped(clock);
    EXPECT_EQ(&gen_clock(), &clock);
    gen_clock().sleep_for(2ms);
    EXPECT_EQ(board.now_ns(), 5'002'000'000u);
    board.set_round_trip_latency_ns(125'000);
    board.count_round_trip();
    EXPECT_EQ(clock.steady_now() - steady, 5'002'125us);
}

TEST(VbBoardClock, ATimeOutOfSecondsRunsInVirtualTimeThroughThePolls)
{
    // A write keeps the memory busy for 10 s; a 3 s time-out on the engine's clock runs
    // out while polling through a 125 us cable, and a 7 s wait on that clock lets it finish.
    VB_BOARD board;
    auto& mem = board.emplace_device<VB_MEMORY_DEVICE>("MEM", 0x0D000EFFu, 16);
    mem.set_write_busy_ns(10'000'000'000);
    board.set_round_trip_latency_ns(125'000);
    board.log().set_enabled(false);
    SCX_HARDWARE_REGISTRATION hardware(4243, "USB-Vextor [USB-0]", board);
    SCX_HARDWARE record{};
    ASSERT_EQ(scx_find_hardware(hardware.id(), &record, 0), SCX_OK);
    SCX_OPEN* open = nullptr;
    ASSERT_EQ(scx_open_device(record.chain, 0, &open, nullptr, 0, "Test Programmer"), SCX_OK);
    VB_BOARD_CLOCK clock(board);
    GEN_SCOPED_CLOCK scoped(clock);

    const u8 byte = 0x3C;
    ASSERT_EQ(scx_access_ir(open, VB_MEMORY_DEVICE::IR_WRITE, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(open, 8, 0, 0, 8, &byte, 0, 0, nullptr), SCX_OK);
    ASSERT_EQ(scx_access_ir(open, VB_MEMORY_DEVICE::IR_STATUS, nullptr, 0), SCX_OK);
    auto ready = [&] {
        u8 status = 0xFF;
        EXPECT_EQ(scx_access_dr(open, 8, 0, 0, 0, nullptr, 0, 8, &status), SCX_OK);
        return (status & 1) == 0;
    };
    const u64 written = board.now_ns();
    const auto deadline = gen_clock().steady_now() + 3s;
    bool done = false;
    u64 polls = 0;
    while (!done && gen_clock().steady_now() < deadline) {
        done = ready();
        ++polls;
    }
    EXPECT_FALSE(done);
    EXPECT_GE(board.now_ns() - written, 3'000'000'000u);
    EXPECT_LT(board.now_ns() - written, 3'000'000'000u + 1'000'000u);
    EXPECT_LE(polls, 3'000'000'000u / 125'000u + 1);

    gen_clock().sleep_for(7s);
    EXPECT_TRUE(ready());
    EXPECT_EQ(scx_close_device(open), SCX_OK);
}
