// The scoped lock gives back exactly what it took, once.
#include "scx_test_board.h"

#include "scan_client/scx_scoped_lock.h"

#include <utility>

namespace {
size_t calls(VB_BOARD& board, const char* function) { return board.log().calls(function).size(); }
}  // namespace

TEST(ScxScopedLock, ReleasesOnceWhetherByCallOrByScope)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_HANDLE_CLOSER h{t.open(0)};
    {
        SCX_SCOPED_LOCK lock;
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.release(), SCX_OK);  // nothing held: no call
        EXPECT_EQ(calls(t.board, "scx_unlock"), 0u);
        ASSERT_EQ(lock.lock(h.h, 10000, 1), SCX_OK);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(lock.open(), h.h);
        EXPECT_EQ(lock.release(), SCX_OK);
        EXPECT_EQ(lock.release(), SCX_OK);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(calls(t.board, "scx_unlock"), 1u);
        ASSERT_EQ(lock.lock(h.h, 10000, 1), SCX_OK);
    }
    EXPECT_EQ(calls(t.board, "scx_unlock"), 2u) << "the scope released it";

    // Locked twice (the client's lock is re-entrant): both given back at the release.
    {
        SCX_SCOPED_LOCK lock;
        ASSERT_EQ(lock.lock(h.h, 10000, 1), SCX_OK);
        ASSERT_EQ(lock.lock(h.h, 10000, 1), SCX_OK);
        SCX_SCOPED_LOCK moved = std::move(lock);
        EXPECT_FALSE(lock.held());
        EXPECT_TRUE(moved.held());
    }
    EXPECT_EQ(calls(t.board, "scx_unlock"), 4u);
    EXPECT_EQ(t.board.sessions().locked_handle_count(), 0u);
    EXPECT_EQ(t.board.sessions().unbalanced_unlocks(), 0u);
}

TEST(ScxScopedLock, AFailedLockHoldsNothingAndGivesNothingBack)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_HANDLE_CLOSER h{t.open(0)};
    t.board.faults().fail_call("scx_lock", SCX_ERR_DEVICE_IN_USE, 1, "injected");
    {
        SCX_SCOPED_LOCK lock;
        EXPECT_EQ(lock.lock(h.h, 10000, 1), SCX_ERR_DEVICE_IN_USE);
        EXPECT_FALSE(lock.held());
    }
    EXPECT_EQ(calls(t.board, "scx_unlock"), 0u);
    EXPECT_EQ(t.board.sessions().unbalanced_unlocks(), 0u);
}

TEST(ScxScopedLock, HoldsTheChainOrOneHandleNotBoth)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_HANDLE_CLOSER h{t.open(0)};
    {
        SCX_SCOPED_LOCK lock;
        ASSERT_EQ(lock.lock_chain(t.chain(), 10000), SCX_OK);
        EXPECT_EQ(t.board.sessions().chain_lock_depth(), 1u);
        EXPECT_EQ(lock.lock(h.h, 10000, 0), SCX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(calls(t.board, "scx_lock"), 0u);
    }
    EXPECT_EQ(t.board.sessions().chain_lock_depth(), 0u);
    EXPECT_EQ(calls(t.board, "scx_unlock_chain"), 1u);
    EXPECT_EQ(t.board.sessions().unbalanced_unlocks(), 0u);
}
