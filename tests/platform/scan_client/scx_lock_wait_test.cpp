// A lock held by a client on another thread of this process is waited for, as the
// server waits for another application, instead of failing at once.
#include "scx_test_board.h"

#include <atomic>
#include <thread>

namespace {

TEST(ScxLockWait, ChainLockOfAnotherThreadIsWaitedFor)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_CHAIN* chain = t.chain();
    std::atomic<bool> held{false};
    std::thread other([&] {
        SCX_CLIENT_SCOPE client(2, "Other Host");
        ASSERT_EQ(scx_lock_chain(chain, 10000), SCX_OK);
        held = true;
        // A short step under the lock; the waiter may arrive before or after it ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(scx_unlock_chain(chain), SCX_OK);
    });
    while (!held)
        std::this_thread::yield();
    const u64 before = t.board.now_ns();
    EXPECT_EQ(scx_lock_chain(chain, 10000), SCX_OK);
    other.join();
    // The wait was for the other thread, not a time-out run out in virtual time.
    EXPECT_LT(t.board.now_ns() - before, 10'000'000'000u);
    EXPECT_EQ(scx_unlock_chain(chain), SCX_OK);
    EXPECT_EQ(t.board.sessions().unbalanced_unlocks(), 0u);
}

TEST(ScxLockWait, DeviceLockWaitsForTheChainLockOfAnotherThread)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_CHAIN* chain = t.chain();
    SCX_HANDLE_CLOSER mine{t.open(0)};
    std::atomic<bool> held{false};
    std::thread other([&] {
        SCX_CLIENT_SCOPE client(2, "Other Host");
        ASSERT_EQ(scx_lock_chain(chain, 10000), SCX_OK);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(scx_unlock_chain(chain), SCX_OK);
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(scx_lock(mine.h, 10000, 1), SCX_OK);
    other.join();
    EXPECT_EQ(scx_unlock(mine.h), SCX_OK);
}

// One thread acting as two clients cannot let go while it waits: the wait runs out
// in virtual time at once, as before.
TEST(ScxLockWait, SameThreadContentionStillRunsOutInVirtualTime)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    ASSERT_EQ(scx_lock_chain(t.chain(), 10000), SCX_OK);
    const u64 before = t.board.now_ns();
    {
        SCX_CLIENT_SCOPE other(2, "Other App");
        EXPECT_EQ(scx_lock_chain(t.chain(), 3000), SCX_ERR_CHAIN_IN_USE);
    }
    EXPECT_EQ(t.board.now_ns() - before, 3'000'000'000u);
    EXPECT_EQ(scx_unlock_chain(t.chain()), SCX_OK);
}

}  // namespace
