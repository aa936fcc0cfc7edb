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

// Which thread a client last locked from decides whether its lock is waited for. A client
// that locks again and again from one thread, then once from a second thread, then from
// the first again is on the first thread: a lock from the second thread, as another
// client, waits for it instead of failing at once.
TEST(ScxLockWait, AClientBackOnItsFirstThreadIsWaitedForFromTheSecond)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_HANDLE_CLOSER shared{t.open(0)};
    SCX_OPEN* theirs = nullptr;
    {
        SCX_CLIENT_SCOPE client(2, "Other Host");
        ASSERT_EQ(scx_open_device(t.chain(), 0, &theirs, nullptr, 0, "Other Host"), SCX_OK);
    }
    SCX_HANDLE_CLOSER theirs_closer{theirs};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(scx_lock(shared.h, 10000), SCX_OK);
        ASSERT_EQ(scx_unlock(shared.h), SCX_OK);
    }
    std::atomic<int> step{0};
    SCX_ERROR second_client = SCX_OK;
    std::thread other([&] {
        {
            SCX_CLIENT_SCOPE same(1);
            EXPECT_EQ(scx_lock(shared.h, 10000), SCX_OK);
            EXPECT_EQ(scx_unlock(shared.h), SCX_OK);
        }
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        SCX_CLIENT_SCOPE client(2, "Other Host");
        second_client = scx_lock(theirs, 10000);
        if (second_client == SCX_OK) {
            EXPECT_EQ(scx_unlock(theirs), SCX_OK);
        }
    });
    while (step != 1)
        std::this_thread::yield();
    EXPECT_EQ(scx_lock(shared.h, 10000), SCX_OK);
    step = 2;
    // A short step under the lock; the waiter may arrive before or after it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(scx_unlock(shared.h), SCX_OK);
    other.join();
    EXPECT_EQ(second_client, SCX_OK);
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
