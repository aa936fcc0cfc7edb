// The CFM program loop gives its lock back and takes it again before every word: the log
// shows the unlock and the lock, in that order, before each word's scan. Nobody watching
// (the log off), the loop relocks in the ledger at once: the devices end up holding the
// same, with the same TAP traffic, round trips, time, messages and ledger as the logged run.
#include "flash_rig.h"
#include "support/posted_texts.h"
#include "support/same_tap_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 SMALL_WORDS = 1700;  // GRD-M02
constexpr u32 LARGE_WORDS = 3600;  // GRD-M04

struct OUTCOME {
    bool ok = false;
    std::vector<std::vector<u16>> cfm, ufm, expected_cfm;
    VB_COUNTERS counters;
    u64 now_ns = 0;
    u32 unbalanced_unlocks = 0;
    u32 scans_on_unlocked_handles = 0;
    TEXTS texts;
    std::vector<std::string> calls;  // the log's functions
};

OUTCOME run(bool logged)
{
    FLASH_RIG rig;
    VB_ZELMII_MODEL& small = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    VB_ZELMII_MODEL& large = rig.add_zelmii("GRD-M04", LARGE_WORDS, "GRDM04AA", 1);
    rig.write_file(0, 21, PROGRAM_VERIFY);
    rig.write_file(1, 22, PROGRAM_VERIFY);
    rig.board.log().set_enabled(logged);
    OUTCOME o;
    o.ok = rig.engage();
    for (const VB_ZELMII_MODEL* m : {&small, &large}) {
        o.cfm.push_back(m->cfm());
        o.ufm.push_back(m->ufm());
        EXPECT_FALSE(m->in_isp());
    }
    o.expected_cfm = {rig.programmed_cfm(0), rig.programmed_cfm(1)};
    o.counters = rig.board.counters();
    o.now_ns = rig.board.now_ns();
    o.unbalanced_unlocks = rig.board.sessions().unbalanced_unlocks();
    o.scans_on_unlocked_handles = rig.board.sessions().scans_on_unlocked_handles();
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    o.texts = rig.texts_between();
    for (const SCX_LOG_ENTRY& e : rig.board.log().entries())
        o.calls.push_back(e.function);
    return o;
}

TEST(ZelmiiWordLock, EveryWordIsUnlockedAndLockedAgainBeforeItsScan)
{
    const OUTCOME logged = run(true);
    ASSERT_TRUE(logged.ok);
    EXPECT_EQ(logged.cfm, logged.expected_cfm);
    // A word between the selection changes: unlock, lock, the word's scan, its wait.
    const std::vector<std::string> word = {"scx_unlock", "scx_lock", "scx_access_dr_multiple", "scx_delay"};
    u32 words = 0;
    for (size_t i = 0; i + word.size() <= logged.calls.size(); ++i)
        if (std::equal(word.begin(), word.end(), logged.calls.begin() + static_cast<std::ptrdiff_t>(i)))
            ++words;
    // Every CFM word but the one where the small device ends: there the address is loaded
    // again between the lock and the word.
    EXPECT_EQ(words, LARGE_WORDS - 1);
}

TEST(ZelmiiWordLock, AQuietRunProgramsAsTheLoggedOne)
{
    const OUTCOME logged = run(true);
    const OUTCOME quiet = run(false);
    ASSERT_TRUE(logged.ok);
    EXPECT_TRUE(quiet.ok);
    EXPECT_EQ(quiet.cfm, logged.cfm);
    EXPECT_EQ(quiet.ufm, logged.ufm);
    EXPECT_EQ(quiet.cfm, quiet.expected_cfm);
    expect_same_traffic(quiet.counters, logged.counters);
    EXPECT_EQ(quiet.counters.client_calls, logged.counters.client_calls);
    EXPECT_EQ(quiet.now_ns, logged.now_ns);
    EXPECT_EQ(quiet.unbalanced_unlocks, 0u);
    EXPECT_EQ(quiet.scans_on_unlocked_handles, logged.scans_on_unlocked_handles);
    EXPECT_EQ(quiet.texts, logged.texts);
    EXPECT_TRUE(quiet.calls.empty());
}

}  // namespace
