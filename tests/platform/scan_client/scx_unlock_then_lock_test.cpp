// A lock given back and taken again in one client call (scx_unlock_then_lock) against the
// two calls: the same answers and error texts, the same ledger after every step, the same
// TAP traffic and virtual time (the time-outs of refused locks included), the same log
// entries and the same calls heard by a listener; only the client calls drop, by one per
// unlock that succeeded. Run quiet (the log off, nobody listening), logged and listened.
#include "scx_lock_script.h"

#include "scan_client/scx_lock_wait.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using RUN = BOARD_WATCH;

struct OUTCOME : LOCK_OUTCOME {
    std::vector<std::pair<SCX_ERROR, std::string>> answers;  // each relock's, with its error text
    u32 unlocks_done = 0;                                     // relocks whose unlock succeeded
};

OUTCOME run(RUN how, bool one_call)
{
    OUTCOME o;
    LOCK_SCRIPT_BOARD script(how, o);
    SCX_TEST_BOARD& t = script.t;
    const SCX_HANDLE_CLOSER& a = script.a;
    const SCX_HANDLE_CLOSER& b = script.b;

    auto relock = [&](SCX_OPEN* h, u32 timeout_ms, u32 pack_style) {
        SCX_ERROR e = SCX_OK;
        if (one_call) {
            e = scx_unlock_then_lock(h, timeout_ms, pack_style);
        } else {
            e = scx_unlock(h);
            if (e == SCX_OK) e = scx_lock(h, timeout_ms, pack_style);
        }
        o.answers.emplace_back(e, e == SCX_OK ? "" : scx_get_error_info());
        o.records.push_back(lock_records_of(t.board.sessions()));
    };
    auto scan = [&](SCX_OPEN* h) { EXPECT_EQ(scx_access_ir(h, 0x3, nullptr, 0), SCX_OK); };

    // A lock held once, word after word, with a scan under each; the pack style changes.
    EXPECT_EQ(scx_lock(a.h, 1000, 2), SCX_OK);
    for (u32 k = 0; k < 3; ++k) {
        relock(a.h, 1000, k == 2 ? 1 : 2);
        scan(a.h);
    }
    // Held twice (re-entrant): the count stays two.
    EXPECT_EQ(scx_lock(a.h, 1000, 1), SCX_OK);
    relock(a.h, 1000, 0);
    EXPECT_EQ(scx_unlock(a.h), SCX_OK);
    EXPECT_EQ(scx_unlock(a.h), SCX_OK);
    // Not held: an unbalanced unlock, then the lock.
    relock(a.h, 1000, 0);
    EXPECT_EQ(scx_unlock(a.h), SCX_OK);
    scan(a.h);  // after its last lock went: counted by the ledger
    // Another client of this thread holds B: the lock is refused once the time-out has passed.
    script.lock_theirs();
    relock(b.h, 700, 0);
    script.unlock_theirs();
    // Another application holds the device, then the chain, while A is locked.
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().hold_device_lock(0, "Kestrom Signal Probe");
    relock(a.h, 300, 0);
    t.board.faults().release_holds();
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().hold_chain_lock("Kestrom Chain Probe");
    relock(a.h, 400, 0);
    t.board.faults().release_holds();
    // Armed errors: on the unlock (nothing is locked again), then on the lock.
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().fail_call("scx_unlock", SCX_ERR_NOT_RESPONDING, 1, "no answer to the unlock");
    relock(a.h, 1000, 0);
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().fail_call("scx_lock", SCX_ERR_DEVICE_IN_USE, 1, "armed lock refusal");
    relock(a.h, 1000, 0);
    t.board.faults().clear_call_errors();
    // No handle.
    relock(nullptr, 1000, 0);

    for (size_t i = 0; i < o.answers.size(); ++i) {
        // The unlock succeeded unless the relock answered the unlock's own error.
        const bool unlock_failed =
            o.answers[i].first == SCX_ERR_INVALID_ARGUMENT || o.answers[i].second == "no answer to the unlock";
        o.unlocks_done += unlock_failed ? 0 : 1;
    }
    script.finish(o);
    return o;
}

class ScxUnlockThenLock : public testing::TestWithParam<RUN> {};

}  // namespace

TEST_P(ScxUnlockThenLock, OneCallDoesWhatTheUnlockAndTheLockDo)
{
    const OUTCOME two = run(GetParam(), false);
    const OUTCOME one = run(GetParam(), true);
    EXPECT_EQ(one.answers, two.answers);
    expect_same_lock_outcome(one, two);
    EXPECT_EQ(one.counters.client_calls + one.unlocks_done, two.counters.client_calls);
}

INSTANTIATE_TEST_SUITE_P(Runs, ScxUnlockThenLock, testing::Values(RUN::QUIET, RUN::LOGGED, RUN::LISTENED),
                         watch_test_name);

// What the comparison relies on: the script's answers are the locks' own (three refused
// locks named by their holders, the armed errors with their texts), the ledger counted the
// unlocks without a lock and the scan after the last lock, the time-outs passed, and
// watched runs saw every unlock and lock.
TEST(ScxUnlockThenLockScript, TheAnswersAndTheLedgerAreTheLocks)
{
    const OUTCOME two = run(RUN::LISTENED, false);
    ASSERT_EQ(two.answers.size(), 11u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(two.answers[i].first, SCX_OK) << i;
    EXPECT_EQ(two.answers[5], (std::pair<SCX_ERROR, std::string>{SCX_ERR_DEVICE_IN_USE, "Kestrom Monitor"}));
    EXPECT_EQ(two.answers[6], (std::pair<SCX_ERROR, std::string>{SCX_ERR_DEVICE_IN_USE, "Kestrom Signal Probe"}));
    EXPECT_EQ(two.answers[7], (std::pair<SCX_ERROR, std::string>{SCX_ERR_CHAIN_IN_USE, "Kestrom Chain Probe"}));
    EXPECT_EQ(two.answers[8], (std::pair<SCX_ERROR, std::string>{SCX_ERR_NOT_RESPONDING, "no answer to the unlock"}));
    EXPECT_EQ(two.answers[9], (std::pair<SCX_ERROR, std::string>{SCX_ERR_DEVICE_IN_USE, "armed lock refusal"}));
    EXPECT_EQ(two.answers[10].first, SCX_ERR_INVALID_ARGUMENT);
    // The re-entrant lock stays held twice; every refused lock leaves the handle released.
    EXPECT_EQ(std::get<1>(two.records[3][0]), 2u);
    for (size_t i = 6; i < 10; ++i) {
        EXPECT_EQ(std::get<1>(two.records[i][0]), 0u) << i;
        EXPECT_TRUE(std::get<2>(two.records[i][0])) << i;
    }
    EXPECT_EQ(std::get<3>(two.records[2][0]), 1u);
    EXPECT_EQ(two.unbalanced_unlocks, 2u);
    EXPECT_EQ(two.scans_on_unlocked_handles, 1u);
    // The three time-outs, and the round trips of the four scans.
    EXPECT_GE(two.now_ns, (700u + 300u + 400u) * 1'000'000u);
    EXPECT_LT(two.now_ns, (700u + 300u + 400u + 1u) * 1'000'000u);
    EXPECT_EQ(std::count(two.heard.begin(), two.heard.end(), "scx_unlock"), 10 + 4);
    EXPECT_EQ(std::count(two.heard.begin(), two.heard.end(), "scx_lock"), 9 + 7);
}

// A client of another thread waiting for the device may take its turn between the unlock
// and the lock, as between two calls: while one waits, the two go as calls of their own.
TEST(ScxUnlockThenLockWaiter, AWaitingThreadFindsTheLockLetGoBetweenTheTwo)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    t.board.log().set_enabled(false);
    SCX_HANDLE_CLOSER mine{t.open(0)};
    ASSERT_EQ(scx_lock(mine.h, 10000, 2), SCX_OK);
    std::atomic<bool> got{false};
    std::thread other([&] {
        SCX_CLIENT_SCOPE client(2, "Other Host");
        SCX_OPEN* theirs = nullptr;
        ASSERT_EQ(scx_open_device(t.chain(), 0, &theirs, nullptr, 0, "Other Host"), SCX_OK);
        EXPECT_EQ(scx_lock(theirs, 10000, 0), SCX_OK);
        got = true;
        EXPECT_EQ(scx_unlock(theirs), SCX_OK);
        EXPECT_EQ(scx_close_device(theirs), SCX_OK);
    });
    while (!scx_lock_waiters_present())
        std::this_thread::yield();
    // The other thread's calls from now: its lock and its unlock, the close.
    const u64 calls = t.board.counters().client_calls;
    EXPECT_EQ(scx_unlock_then_lock(mine.h, 10000, 2), SCX_OK);
    EXPECT_EQ(scx_unlock(mine.h), SCX_OK);
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(t.board.counters().client_calls - calls, 2u + 1u + 3u);
}
