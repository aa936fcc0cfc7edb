#include "scx_test_board.h"

#include <map>
#include <string>

namespace {
struct TWO_DEVICES {
    SCX_TEST_BOARD t;
    TWO_DEVICES()
    {
        t.board.add_basic_device("A", 4, 0x0A000EFFu);
        t.board.add_basic_device("B", 4, 0x0B000EFFu);
    }
};
}  // namespace

TEST(ScxLocks, ChainLockIsReentrantForOneClient)
{
    TWO_DEVICES d;
    d.t.board.expect_lock_misuse();
    ASSERT_EQ(scx_lock_chain(d.t.chain(), 10000), SCX_OK);
    ASSERT_EQ(scx_lock_chain(d.t.chain(), 10000), SCX_OK);
    EXPECT_EQ(d.t.board.sessions().chain_lock_depth(), 2u);
    ASSERT_EQ(scx_unlock_chain(d.t.chain()), SCX_OK);
    EXPECT_FALSE(d.t.board.sessions().idle());
    ASSERT_EQ(scx_unlock_chain(d.t.chain()), SCX_OK);
    EXPECT_TRUE(d.t.board.sessions().idle()) << d.t.board.sessions().describe();
    // One unlock too many changes nothing and is counted.
    EXPECT_EQ(scx_unlock_chain(d.t.chain()), SCX_OK);
    EXPECT_EQ(d.t.board.sessions().unbalanced_unlocks(), 1u);
}

TEST(ScxLocks, ASecondClientFindsTheChainInUse)
{
    TWO_DEVICES d;
    ASSERT_EQ(scx_lock_chain(d.t.chain(), 10000), SCX_OK);
    const u64 before = d.t.board.now_ns();
    {
        SCX_CLIENT_SCOPE other(2, "Other App");
        EXPECT_EQ(scx_lock_chain(d.t.chain(), 3000), SCX_ERR_CHAIN_IN_USE);
        SCX_OPEN* h = nullptr;
        EXPECT_EQ(scx_open_device(d.t.chain(), 0, &h, nullptr, 0, "Other App"), SCX_ERR_CHAIN_IN_USE);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(d.t.board.now_ns() - before, 3000000000u);  // the wait ran out in virtual time
    ASSERT_EQ(scx_unlock_chain(d.t.chain()), SCX_OK);
    {
        SCX_CLIENT_SCOPE other(2, "Other App");
        EXPECT_EQ(scx_lock_chain(d.t.chain(), 3000), SCX_OK);
        EXPECT_EQ(scx_unlock_chain(d.t.chain()), SCX_OK);
    }
    EXPECT_TRUE(d.t.board.sessions().idle());
}

TEST(ScxLocks, ADeviceLockOfAnotherApplicationNamesIt)
{
    TWO_DEVICES d;
    SCX_OPEN* theirs = nullptr;
    {
        SCX_CLIENT_SCOPE other(2);
        ASSERT_EQ(scx_open_device(d.t.chain(), 1, &theirs, nullptr, 0, "Kestrom Monitor"), SCX_OK);
        ASSERT_EQ(scx_lock(theirs, 10000, 0), SCX_OK);
    }
    SCX_HANDLE_CLOSER mine{d.t.open(1)};
    EXPECT_EQ(scx_lock(mine.h, 10000, 1), SCX_ERR_DEVICE_IN_USE);
    EXPECT_STREQ(scx_get_error_info(), "Kestrom Monitor");
    // Scans run into the other lock as well.
    EXPECT_EQ(scx_access_ir(mine.h, 0x6, nullptr, 0), SCX_ERR_NOT_LOCKED);
    {
        SCX_CLIENT_SCOPE other(2);
        ASSERT_EQ(scx_unlock(theirs), SCX_OK);
        ASSERT_EQ(scx_close_device(theirs), SCX_OK);
    }
    EXPECT_EQ(scx_lock(mine.h, 10000, 1), SCX_OK);
    EXPECT_EQ(scx_lock(mine.h, 10000, 1), SCX_OK);  // re-entrant per handle
    EXPECT_EQ(d.t.board.sessions().handles().begin()->second.lock_count, 2u);
    EXPECT_EQ(scx_unlock(mine.h), SCX_OK);
    EXPECT_EQ(scx_unlock(mine.h), SCX_OK);
}

TEST(ScxLocks, ClaimsOfAnotherClientOnTheSameInstructionAreRefused)
{
    TWO_DEVICES d;
    const SCX_CLAIM claims[2] = {{SCX_CLAIM_INSTRUCTION, 0x5}, {SCX_CLAIM_INSTRUCTION, 0x6}};
    SCX_OPEN* mine = nullptr;
    ASSERT_EQ(scx_open_device(d.t.chain(), 0, &mine, claims, 2, "Morvane Programmer"), SCX_OK);
    SCX_OPEN* again = nullptr;  // the same client may open the device again
    ASSERT_EQ(scx_open_device(d.t.chain(), 0, &again, claims, 2, "Morvane Programmer bypass INTOSC"), SCX_OK);
    {
        SCX_CLIENT_SCOPE other(2);
        SCX_OPEN* theirs = nullptr;
        EXPECT_EQ(scx_open_device(d.t.chain(), 0, &theirs, claims + 1, 1, "Other"), SCX_ERR_NOT_AVAILABLE);
        EXPECT_STREQ(scx_get_error_info(), "Morvane Programmer");
        ASSERT_EQ(scx_open_device(d.t.chain(), 1, &theirs, claims + 1, 1, "Other"), SCX_OK);  // other device
        scx_close_device(theirs);
    }
    EXPECT_EQ(d.t.board.sessions().open_handle_count(), 2u);
    scx_close_device(mine);
    scx_close_device(again);
    EXPECT_TRUE(d.t.board.sessions().idle()) << d.t.board.sessions().describe();
}

TEST(ScxLocks, ClosingAHandleReleasesItsLocks)
{
    TWO_DEVICES d;
    SCX_OPEN* h = d.t.open(0);
    ASSERT_EQ(scx_lock(h, 10000, 2), SCX_OK);
    EXPECT_EQ(d.t.board.sessions().held_lock_count(), 1u);
    ASSERT_EQ(scx_close_device(h), SCX_OK);
    EXPECT_TRUE(d.t.board.sessions().idle());
    EXPECT_EQ(scx_lock(h, 10, 0), SCX_ERR_INVALID_ARGUMENT);  // closed handles are refused, not used
}

TEST(ScxLocks, ArmedContentionFromAnotherApplication)
{
    TWO_DEVICES d;
    d.t.board.faults().hold_chain_lock("Kestrom Signal Probe");
    EXPECT_EQ(scx_lock_chain(d.t.chain(), 10000), SCX_ERR_CHAIN_IN_USE);
    EXPECT_STREQ(scx_get_error_info(), "Kestrom Signal Probe");
    d.t.board.faults().release_holds();
    d.t.board.faults().hold_device_lock(1, "Kestrom Signal Probe");
    SCX_HANDLE_CLOSER a{d.t.open(0)}, b{d.t.open(1)};
    EXPECT_EQ(scx_lock(a.h, 10000, 0), SCX_OK);
    EXPECT_EQ(scx_lock(b.h, 10000, 0), SCX_ERR_DEVICE_IN_USE);
    EXPECT_STREQ(scx_get_error_info(), "Kestrom Signal Probe");
    EXPECT_EQ(scx_unlock(a.h), SCX_OK);
}

// A cable that names the holders of device locks only through foreign_device_holders (as
// one written for the cable interface before it could say whether there are any).
class HOLDERS_ONLY_BOARD : public VB_BOARD {
public:
    std::map<u32, std::string> foreign_device_holders() const override { return {{1, "Kestrom Signal Probe"}}; }
    bool foreign_device_holders_present() const override { return SCX_CABLE::foreign_device_holders_present(); }
};

TEST(ScxLocks, ACableThatOnlyListsItsHoldersStillRefusesTheirDevices)
{
    HOLDERS_ONLY_BOARD board;
    board.add_basic_device("A", 4, 0x0A000EFFu);
    board.add_basic_device("B", 4, 0x0B000EFFu);
    SCX_HARDWARE_REGISTRATION registration(4243, "USB-Vextor [USB-1]", board);
    SCX_OPEN* a = nullptr;
    SCX_OPEN* b = nullptr;
    ASSERT_EQ(scx_open_device(registration.chain(), 0, &a, nullptr, 0, "Test Programmer"), SCX_OK);
    SCX_HANDLE_CLOSER a_closer{a};
    ASSERT_EQ(scx_open_device(registration.chain(), 1, &b, nullptr, 0, "Test Programmer"), SCX_OK);
    SCX_HANDLE_CLOSER b_closer{b};
    EXPECT_EQ(scx_lock(a, 10000, 0), SCX_OK);
    const u64 before = board.now_ns();
    EXPECT_EQ(scx_lock(b, 3000, 0), SCX_ERR_DEVICE_IN_USE);
    EXPECT_STREQ(scx_get_error_info(), "Kestrom Signal Probe");
    EXPECT_EQ(board.now_ns() - before, 3'000'000'000u);  // the wait ran out in virtual time
    EXPECT_EQ(scx_unlock(a), SCX_OK);
}

// A scan after the handle's lock was released belongs to a session that had ended; a
// handle never locked (a probe) and the calls that shift nothing are not counted.
TEST(ScxLocks, TheLedgerCountsScansOnAHandleWhoseLockWasReleased)
{
    TWO_DEVICES d;
    d.t.board.expect_lock_misuse();
    const SCX_SESSION_LEDGER& ledger = d.t.board.sessions();
    SCX_HANDLE_CLOSER a{d.t.open(0)}, b{d.t.open(1)};
    u8 dr[4] = {};
    ASSERT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_OK);  // never locked
    ASSERT_EQ(scx_lock(a.h, 10000, 0), SCX_OK);
    ASSERT_EQ(scx_lock(a.h, 10000, 0), SCX_OK);
    ASSERT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_unlock(a.h), SCX_OK);
    ASSERT_EQ(scx_access_dr(a.h, 32, 0, 0, 0, nullptr, 0, 32, dr), SCX_OK);  // still locked once
    ASSERT_EQ(scx_unlock(a.h), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 0u);

    // After the last unlock: every kind of scan counts, a multi-handle scan once.
    ASSERT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(a.h, 32, 0, 0, 0, nullptr, 0, 32, dr), SCX_OK);
    ASSERT_EQ(scx_run_test_idle(a.h, 3), SCX_OK);
    ASSERT_EQ(scx_test_logic_reset(a.h), SCX_OK);
    SCX_OPEN* const both[2] = {b.h, a.h};
    const u32 values[2] = {0xF, 0xF};
    ASSERT_EQ(scx_access_ir_multiple(2, both, values, nullptr), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 5u);
    // A scan the board fails is still a scan the caller made.
    d.t.board.faults().fail_call("scx_access_ir", SCX_ERR_BAD_CHAIN);
    EXPECT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_ERR_BAD_CHAIN);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 6u);
    // Waits and flushes shift nothing; the other handle was never locked.
    ASSERT_EQ(scx_delay(a.h, 10), SCX_OK);
    ASSERT_EQ(scx_flush(a.h), SCX_OK);
    ASSERT_EQ(scx_access_ir(b.h, 0x6, nullptr, 0), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 6u);

    // A lock of the client on another handle, or on the chain, covers the scan (one
    // handle's lock guards a multi-device scan).
    ASSERT_EQ(scx_lock(b.h, 10000, 0), SCX_OK);
    ASSERT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_ir_multiple(2, both, values, nullptr), SCX_OK);
    ASSERT_EQ(scx_unlock(b.h), SCX_OK);
    ASSERT_EQ(scx_lock_chain(d.t.chain(), 10000), SCX_OK);
    ASSERT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_unlock_chain(d.t.chain()), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 6u);

    // Locked again, the handle is in a session again.
    ASSERT_EQ(scx_lock(a.h, 10000, 0), SCX_OK);
    ASSERT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_unlock(a.h), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 6u);
    EXPECT_EQ(ledger.unbalanced_unlocks(), 0u);
    ASSERT_EQ(scx_unlock(a.h), SCX_OK);
    EXPECT_EQ(ledger.unbalanced_unlocks(), 1u);
    EXPECT_NE(ledger.describe().find("1 unbalanced unlock(s); 6 scan(s) on an unlocked handle"), std::string::npos)
        << ledger.describe();
}

// With the log off (a long job) the calls build no entries, and the ledger still sees
// each call's handles: the same scans count, a multi-handle scan once, and another of
// the client's locks still covers a scan.
TEST(ScxLocks, TheLedgerSeesTheCallsHandlesWithTheLogOff)
{
    TWO_DEVICES d;
    d.t.board.expect_lock_misuse();
    d.t.board.log().set_enabled(false);
    const SCX_SESSION_LEDGER& ledger = d.t.board.sessions();
    SCX_HANDLE_CLOSER a{d.t.open(0)}, b{d.t.open(1)};
    u8 dr[4] = {};
    ASSERT_EQ(scx_lock(a.h, 10000, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(a.h, 32, 0, 0, 0, nullptr, 0, 32, dr), SCX_OK);
    ASSERT_EQ(scx_unlock(a.h), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 0u);
    ASSERT_EQ(scx_access_ir(a.h, 0x6, nullptr, 0), SCX_OK);
    SCX_OPEN* const both[2] = {b.h, a.h};
    const u32 values[2] = {0xF, 0xF};
    ASSERT_EQ(scx_access_ir_multiple(2, both, values, nullptr), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 2u);
    ASSERT_EQ(scx_lock(b.h, 10000, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(a.h, 32, 0, 0, 0, nullptr, 0, 32, dr), SCX_OK);
    ASSERT_EQ(scx_unlock(b.h), SCX_OK);
    EXPECT_EQ(ledger.scans_on_unlocked_handles(), 2u);
    EXPECT_EQ(d.t.board.log().size(), 0u);
}
