// The scoped lock gives back exactly what it took, once.
#include "scx_test_board.h"

#include "scan_client/scx_scoped_lock.h"

#include <utility>

namespace {
// Counts the log entries for one function. The log adds up over the life of a board unless it is
// cleared, so the counts expected in a test are running totals.
size_t calls(VB_BOARD& board, const char* function) { return board.log().calls(function).size(); }
}  // namespace

TEST(ScxScopedLock, ReleasesOnceWhetherByCallOrByScope)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    // Declared after the board, so it is destroyed first: the handle is closed before the board's
    // destructor expects idle sessions.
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
        // The second release adds no call, because the first one already emptied the lock object.
        EXPECT_EQ(calls(t.board, "scx_unlock"), 1u);
        // A released object can lock again. This hold is left for the destructor, which brings the
        // total from 1 to 2.
        ASSERT_EQ(lock.lock(h.h, 10000, 1), SCX_OK);
    }
    EXPECT_EQ(calls(t.board, "scx_unlock"), 2u) << "the scope released it";

    // Locked twice (the client's lock is re-entrant): both given back at the release.
    {
        SCX_SCOPED_LOCK lock;
        ASSERT_EQ(lock.lock(h.h, 10000, 1), SCX_OK);
        ASSERT_EQ(lock.lock(h.h, 10000, 1), SCX_OK);
        // The move carries both holds over. At the scope's end `moved` gives back two and the
        // emptied `lock` none, so the total goes from 2 to 4; a hold kept by both objects would
        // show up as unbalanced unlocks.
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
    // A destructor that unlocked after the failed lock would be counted here.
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
        // The object refuses by itself while it holds the chain: no scx_lock reaches the client,
        // and the chain hold stays in place for the destructor to give back.
        EXPECT_EQ(lock.lock(h.h, 10000, 0), SCX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(calls(t.board, "scx_lock"), 0u);
    }
    EXPECT_EQ(t.board.sessions().chain_lock_depth(), 0u);
    EXPECT_EQ(calls(t.board, "scx_unlock_chain"), 1u);
    EXPECT_EQ(t.board.sessions().unbalanced_unlocks(), 0u);
}

// Relocking gives back whatever is held and takes the handle once: the chain, another
// handle, the handle held twice, nothing, or the handle held once (then one client call).
// A failed unlock or lock leaves nothing held and nothing to give back.
TEST(ScxScopedLock, RelockHoldsTheHandleOnceWhateverWasHeld)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    t.board.add_basic_device("B", 4, 0x0B000EFFu);
    SCX_HANDLE_CLOSER a{t.open(0)};
    SCX_HANDLE_CLOSER b{t.open(1)};
    struct CASE {
        const char* held;
        int take;  // 0 nothing, 1 the chain, 2 B, 3 A once, 4 A twice
        const char* failing;  // the call an armed error answers, or null
        SCX_ERROR answer;
        // What the relock alone may cause. `unlocks` adds handle and chain unlocks, and a failed
        // call still counts. For A held twice, 2 unlocks and 1 lock make 3 client calls; for A
        // held once, the log still shows 1 and 1, but they travel in a single client call. When
        // the unlock fails, no lock is tried.
        size_t unlocks, locks, client_calls;
    };
    const CASE cases[] = {
        {"nothing", 0, nullptr, SCX_OK, 0, 1, 1},
        {"the chain", 1, nullptr, SCX_OK, 1, 1, 2},
        {"another handle", 2, nullptr, SCX_OK, 1, 1, 2},
        {"the handle once", 3, nullptr, SCX_OK, 1, 1, 1},
        {"the handle twice", 4, nullptr, SCX_OK, 2, 1, 3},
        {"the handle once, the unlock failing", 3, "scx_unlock", SCX_ERR_NOT_RESPONDING, 1, 0, 1},
        {"the handle once, the lock failing", 3, "scx_lock", SCX_ERR_NOT_RESPONDING, 1, 1, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.held);
        {
            SCX_SCOPED_LOCK lock;
            if (c.take == 1) {
                ASSERT_EQ(lock.lock_chain(t.chain(), 1000), SCX_OK);
            }
            if (c.take == 2) {
                ASSERT_EQ(lock.lock(b.h, 1000), SCX_OK);
            }
            // Starting at 3 makes `take` 3 lock A once and 4 lock it twice; smaller values skip
            // the loop.
            for (int k = 3; k <= c.take; ++k) ASSERT_EQ(lock.lock(a.h, 1000), SCX_OK);
            // Drops the entries of the setup locks, so the log counts below belong to the relock.
            // The client call counter is not cleared, hence the difference from `before`.
            t.board.log().clear();
            // Armed only after the setup, or the error would hit the locks taken above instead of
            // the relock.
            if (c.failing) t.board.faults().fail_call(c.failing, SCX_ERR_NOT_RESPONDING, 1, "armed");
            const u64 before = t.board.counters().client_calls;
            EXPECT_EQ(lock.relock(a.h, 1000, 2), c.answer);
            EXPECT_EQ(t.board.counters().client_calls - before, c.client_calls);
            EXPECT_EQ(calls(t.board, "scx_unlock") + calls(t.board, "scx_unlock_chain"), c.unlocks);
            EXPECT_EQ(calls(t.board, "scx_lock"), c.locks);
            t.board.faults().clear_call_errors();
            EXPECT_EQ(t.board.sessions().chain_lock_depth(), 0u);
            // Even when the unlock itself answers an error, the board no longer counts the handle
            // as locked, so the object must forget it too.
            EXPECT_EQ(t.board.sessions().locked_handle_count(), c.answer == SCX_OK ? 1u : 0u);
            EXPECT_EQ(lock.held(), c.answer == SCX_OK);
            EXPECT_EQ(lock.open(), c.answer == SCX_OK ? a.h : nullptr);
        }
        EXPECT_EQ(t.board.sessions().locked_handle_count(), 0u);
        // Checked after the destructor ran: a second unlock following a failed relock would appear
        // here.
        EXPECT_EQ(t.board.sessions().unbalanced_unlocks(), 0u);
    }
}
