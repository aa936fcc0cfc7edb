#pragma once
// What a script of locks and scans leaves on the board, for comparing two ways of running
// it: the ledger's handles after each step, its counts of unbalanced unlocks and of scans
// outside a lock, the TAP traffic and virtual time, the log entries and the calls heard.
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
