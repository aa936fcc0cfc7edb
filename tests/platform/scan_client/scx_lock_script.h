#pragma once
// A script of locks and scans run two ways on twin boards: the board it runs on, and what
// it leaves there for the comparison (the ledger's handles after each step, its counts of
// unbalanced unlocks and of scans outside a lock, the TAP traffic and virtual time, the log
// entries and the calls heard).
#include "scx_test_board.h"
#include "support/board_watch.h"
#include "support/same_tap_counters.h"

#include "scan_client/scx_session_ledger.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using LOCK_RECORDS = std::vector<std::tuple<u32, u32, bool, u32>>;  // id, lock count, released, pack style

inline LOCK_RECORDS lock_records_of(const SCX_SESSION_LEDGER& ledger)
{
    LOCK_RECORDS r;
    for (const auto& [id, h] : ledger.handles())
        r.emplace_back(id, h.lock_count, h.released, h.pack_style);
    return r;
}

struct LOCK_OUTCOME {
    std::vector<LOCK_RECORDS> records;  // the ledger's handles after each step of the script
    u32 unbalanced_unlocks = 0;
    u32 scans_on_unlocked_handles = 0;
    VB_COUNTERS counters;
    u64 now_ns = 0;
    std::vector<SCX_LOG_ENTRY> logged;
    std::vector<std::string> heard;

    // The board's counts, traffic and time since `before` and `start`, and its log.
    void take(VB_BOARD& board, const VB_COUNTERS& before, u64 start)
    {
        counters = counters_since(board.counters(), before);
        now_ns = board.now_ns() - start;
        unbalanced_unlocks = board.sessions().unbalanced_unlocks();
        scans_on_unlocked_handles = board.sessions().scans_on_unlocked_handles();
        logged.assign(board.log().entries().begin(), board.log().entries().end());
    }
};

// All but the client calls, which the two ways may count apart.
inline void expect_same_lock_outcome(const LOCK_OUTCOME& a, const LOCK_OUTCOME& b)
{
    ASSERT_EQ(a.records.size(), b.records.size());
    for (size_t i = 0; i < a.records.size(); ++i)
        EXPECT_EQ(a.records[i], b.records[i]) << "after step " << i;
    EXPECT_EQ(a.unbalanced_unlocks, b.unbalanced_unlocks);
    EXPECT_EQ(a.scans_on_unlocked_handles, b.scans_on_unlocked_handles);
    expect_same_traffic(a.counters, b.counters);
    EXPECT_EQ(a.now_ns, b.now_ns);
    EXPECT_EQ(a.heard, b.heard);
    ASSERT_EQ(a.logged.size(), b.logged.size());
    for (size_t i = 0; i < a.logged.size(); ++i) {
        SCOPED_TRACE("log entry " + std::to_string(i) + " " + b.logged[i].function);
        EXPECT_EQ(a.logged[i].function, b.logged[i].function);
        EXPECT_EQ(a.logged[i].client, b.logged[i].client);
        EXPECT_EQ(a.logged[i].handles, b.logged[i].handles);
        EXPECT_EQ(a.logged[i].positions, b.logged[i].positions);
        EXPECT_EQ(a.logged[i].args, b.logged[i].args);
        EXPECT_EQ(a.logged[i].result, b.logged[i].result);
        EXPECT_EQ(a.logged[i].data, b.logged[i].data);
        EXPECT_EQ(a.logged[i].capture, b.logged[i].capture);
    }
}

inline constexpr u64 LOCK_SCRIPT_LOOP = 0x3;  // A's 16-bit loop-back register

// Devices A and B, this client's handles on both, and a handle of another client of this
// thread (client 2, "Kestrom Monitor") on B; unbalanced unlocks are part of the scripts.
// The board is watched as asked from the construction on.
class LOCK_SCRIPT_BOARD {
public:
    LOCK_SCRIPT_BOARD(BOARD_WATCH how, LOCK_OUTCOME& o)
    {
        t.board.add_basic_device("A", 5, 0x0A000EFFu).add_register(LOCK_SCRIPT_LOOP, 16);
        t.board.add_basic_device("B", 6, 0x0B000EFFu);
        t.board.set_round_trip_latency_ns(125000);
        t.board.expect_lock_misuse();
        a.h = t.open(0);
        b.h = t.open(1);
        {
            SCX_CLIENT_SCOPE other(2);
            EXPECT_EQ(scx_open_device(t.chain(), 1, &m_theirs, nullptr, 0, "Kestrom Monitor"), SCX_OK);
        }
        watch_board(t.board, how, o.heard);
        m_before = t.board.counters();
        m_start = t.board.now_ns();
    }

    // The other client's lock of B, and its unlock.
    void lock_theirs()
    {
        SCX_CLIENT_SCOPE other(2);
        EXPECT_EQ(scx_lock(m_theirs, 1000, 0), SCX_OK);
    }
    void unlock_theirs()
    {
        SCX_CLIENT_SCOPE other(2);
        EXPECT_EQ(scx_unlock(m_theirs), SCX_OK);
    }

    // The script is over: what it left goes into `o`; the watching stops and the other
    // client's handle is closed.
    void finish(LOCK_OUTCOME& o)
    {
        o.take(t.board, m_before, m_start);
        unwatch_board(t.board);
        SCX_CLIENT_SCOPE other(2);
        EXPECT_EQ(scx_close_device(m_theirs), SCX_OK);
    }

    SCX_TEST_BOARD t;
    SCX_HANDLE_CLOSER a{nullptr};
    SCX_HANDLE_CLOSER b{nullptr};

private:
    SCX_OPEN* m_theirs = nullptr;
    VB_COUNTERS m_before;
    u64 m_start = 0;
};
