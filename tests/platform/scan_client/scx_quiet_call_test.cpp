// Single client calls with nothing watching them (log off, no listener, no armed error)
// against the same calls watched: the board sees the same TAP traffic at the same moments
// of its time, the reads bring the same bits and the ledger counts the same scans. Watched,
// every call still reaches the log and the listener with its handles, and an armed error
// still answers the call it was armed for.
#include "scx_test_board.h"
#include "support/board_watch.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using RUN = BOARD_WATCH;

struct OUTCOME {
    VB_COUNTERS counters;
    u64 now_ns = 0;
    std::vector<std::vector<u8>> reads;
    u32 scans_on_unlocked_handles = 0;
    std::vector<std::string> heard;       // the listener's calls
    std::vector<SCX_LOG_ENTRY> logged;    // the log's entries
    std::vector<u32> multi_handles;       // the ids a multi-device scan named, in order
};

constexpr u32 WORDS = 40;
constexpr u32 CHAIN_BITS = 3 * 32;

u32 count_of(const std::vector<std::string>& names, const std::string& name)
{
    return static_cast<u32>(std::count(names.begin(), names.end(), name));
}

// A word loop as a flash loader drives it on a whole-chain handle (scan, idle, delay),
// scans on a handle whose lock was let go, multi-device scans under the lock of one of
// three handles, and a handle closed and opened again.
OUTCOME run(RUN how)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 5, 0x0A000EFFu);
    t.board.add_basic_device("B", 6, 0x0B000EFFu);
    t.board.add_basic_device("C", 8, 0x0C000EFFu);
    t.board.set_round_trip_latency_ns(125000);
    t.board.expect_lock_misuse();
    OUTCOME o;
    SCX_HANDLE_CLOSER chain{t.open_chain()};
    SCX_HANDLE_CLOSER a{t.open(0)};
    SCX_HANDLE_CLOSER b{t.open(1)};
    SCX_HANDLE_CLOSER c{t.open(2)};
    EXPECT_EQ(scx_lock(b.h, 1000), SCX_OK);
    EXPECT_EQ(scx_unlock(b.h), SCX_OK);
    watch_board(t.board, how, o.heard);
    const VB_COUNTERS before = t.board.counters();
    const u64 start = t.board.now_ns();

    std::vector<u8> write(CHAIN_BITS / 8);
    for (u32 k = 0; k < WORDS; ++k) {
        for (size_t i = 0; i < write.size(); ++i) write[i] = static_cast<u8>(0x3D * (k + 1) + 7 * i);
        o.reads.emplace_back(CHAIN_BITS / 8 + 1, 0xA5);
        // Reads on every other word: those wait for their answer.
        const u32 read_bits = k % 2 ? CHAIN_BITS - k : 0;
        EXPECT_EQ(scx_access_dr(chain.h, CHAIN_BITS, 0, k % 3, CHAIN_BITS - k % 3 - 1, write.data(), 1,
                                read_bits, read_bits ? o.reads.back().data() : nullptr),
                  SCX_OK);
        EXPECT_EQ(scx_run_test_idle(chain.h, 2 + k % 5), SCX_OK);
        EXPECT_EQ(scx_delay(chain.h, 1 + k % 7), SCX_OK);
    }
    // B's lock was let go and its client holds none: each of these scans is counted.
    u32 captured = 0;
    EXPECT_EQ(scx_access_ir(b.h, 0x3F, &captured, 0), SCX_OK);
    o.reads.push_back({static_cast<u8>(captured)});
    EXPECT_EQ(scx_run_test_idle(b.h, 3), SCX_OK);
    for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(scx_lock(a.h, 1000), SCX_OK);
        SCX_OPEN* const opens[3] = {a.h, b.h, c.h};
        const u32 lengths[3] = {1, 1, 1};
        const u8 ones = 1;
        const u8* const writes[3] = {&ones, nullptr, &ones};
        u8 r[3] = {0xFF, 0xFF, 0xFF};
        u8* const reads[3] = {&r[0], &r[1], &r[2]};
        EXPECT_EQ(scx_access_dr_multiple(3, 0, opens, lengths, nullptr, nullptr, writes, nullptr, nullptr, reads),
                  SCX_OK);
        o.reads.push_back({r[0], r[1], r[2]});
        EXPECT_EQ(scx_unlock(a.h), SCX_OK);
        EXPECT_EQ(scx_run_test_idle(b.h, 1 + k), SCX_OK);
    }
    // The ledger's ids of the three device handles, by position.
    o.multi_handles.assign(3, 0);
    for (const auto& [id, record] : t.board.sessions().handles())
        if (record.chain_type == 0 && record.position >= 0 && record.position < 3) o.multi_handles[record.position] = id;
    // A handle opened again gets a new record: its scans are its own.
    scx_close_device(c.h);
    c.h = t.open(2);
    EXPECT_EQ(scx_run_test_idle(c.h, 2), SCX_OK);
    EXPECT_EQ(scx_lock(c.h, 1000), SCX_OK);
    EXPECT_EQ(scx_unlock(c.h), SCX_OK);
    EXPECT_EQ(scx_run_test_idle(c.h, 2), SCX_OK);
    EXPECT_EQ(scx_run_test_idle(b.h, 2), SCX_OK);

    o.counters = counters_since(t.board.counters(), before);
    o.now_ns = t.board.now_ns() - start;
    o.scans_on_unlocked_handles = t.board.sessions().scans_on_unlocked_handles();
    o.logged.assign(t.board.log().entries().begin(), t.board.log().entries().end());
    unwatch_board(t.board);
    return o;
}

class ScxQuietCall : public testing::TestWithParam<RUN> {};

}  // namespace

TEST_P(ScxQuietCall, AnUnwatchedCallReachesTheBoardAsTheWatchedOne)
{
    const OUTCOME quiet = run(RUN::QUIET);
    const OUTCOME watched = run(GetParam());
    expect_same_traffic(quiet.counters, watched.counters);
    EXPECT_EQ(quiet.counters.client_calls, watched.counters.client_calls);
    EXPECT_EQ(quiet.now_ns, watched.now_ns);
    EXPECT_EQ(quiet.reads, watched.reads);
    EXPECT_EQ(quiet.scans_on_unlocked_handles, watched.scans_on_unlocked_handles);
    EXPECT_TRUE(quiet.heard.empty());
    EXPECT_TRUE(quiet.logged.empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, ScxQuietCall, testing::Values(RUN::LOGGED, RUN::LISTENED),
                         watch_test_name);

// What the comparison relies on: the script's reads brought the ID codes of the chain and
// the BYPASS bits, and the ledger counted the scans made outside a session (the IR scan
// and idle on B, the four idles on B after A's lock went, the reopened C's idle after its
// lock went, and B's last idle).
TEST(ScxQuietCallScript, TheReadsAndTheLedgerCountsAreTheBoards)
{
    const OUTCOME quiet = run(RUN::QUIET);
    // The first word read nothing; the second read the chain from bit 1: C's ID code first.
    EXPECT_EQ(quiet.reads[0], std::vector<u8>(CHAIN_BITS / 8 + 1, 0xA5));
    EXPECT_EQ(vb_get_bits(quiet.reads[1].data(), 1, 32), 0x0C000EFFu);
    // The multi-device scans read one bit of each register: B's IR scan left every TAP in
    // BYPASS, which captures a 0 (the other bits of the read bytes stay as they were).
    EXPECT_EQ(quiet.reads[WORDS + 1], (std::vector<u8>{0xFE, 0xFE, 0xFE}));
    EXPECT_EQ(quiet.scans_on_unlocked_handles, 2u + 4u + 1u + 1u);
}

// Watched calls reach the listener and the log one by one, each with its handles.
TEST(ScxQuietCallWatched, EveryCallReachesTheListenerAndTheLog)
{
    const OUTCOME listened = run(RUN::LISTENED);
    EXPECT_EQ(count_of(listened.heard, "scx_access_dr"), WORDS);
    EXPECT_EQ(count_of(listened.heard, "scx_run_test_idle"), WORDS + 1 + 4 + 3);
    EXPECT_EQ(count_of(listened.heard, "scx_delay"), WORDS);
    EXPECT_EQ(count_of(listened.heard, "scx_access_dr_multiple"), 4u);

    const OUTCOME logged = run(RUN::LOGGED);
    std::vector<std::string> functions;
    for (const SCX_LOG_ENTRY& e : logged.logged) functions.push_back(e.function);
    EXPECT_EQ(count_of(functions, "scx_access_dr"), WORDS);
    EXPECT_EQ(count_of(functions, "scx_run_test_idle"), WORDS + 1 + 4 + 3);
    EXPECT_EQ(count_of(functions, "scx_delay"), WORDS);
    u32 multi = 0;
    for (const SCX_LOG_ENTRY& e : logged.logged) {
        if (e.function != "scx_access_dr_multiple") continue;
        ++multi;
        EXPECT_EQ(e.result, SCX_OK);
        EXPECT_EQ(e.handles, logged.multi_handles);
        EXPECT_EQ(e.positions, (std::vector<i32>{0, 1, 2}));
    }
    EXPECT_EQ(multi, 4u);
}

// An armed error answers the call it was armed for, with its text, on a board nobody
// else watches; the calls around it go through.
TEST(ScxQuietCallWatched, AnArmedErrorAnswersItsCall)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 5, 0x0A000EFFu);
    t.board.add_basic_device("B", 6, 0x0B000EFFu);
    SCX_HANDLE_CLOSER chain{t.open_chain()};
    SCX_HANDLE_CLOSER b{t.open(1)};
    t.board.log().set_enabled(false);
    t.board.faults().fail_call("scx_delay", SCX_ERR_NET_DOWN, 2, "cable gone for a moment");
    t.board.faults().fail_call("scx_run_test_idle", SCX_ERR_CHAIN_IN_USE, 1, "held by a test", 1);
    t.board.faults().fail_call("scx_access_dr", SCX_ERR_NOT_RESPONDING, 3, "no answer");
    std::vector<SCX_ERROR> delays, idles_chain, idles_b, scans;
    std::vector<std::string> texts;
    u8 read[9] = {};
    for (u32 k = 0; k < 3; ++k) {
        scans.push_back(scx_access_dr(chain.h, 64, 0, 0, 0, nullptr, 0, 64, read));
        if (scans.back() != SCX_OK) texts.push_back(scx_get_error_info());
        idles_chain.push_back(scx_run_test_idle(chain.h, 2));
        idles_b.push_back(scx_run_test_idle(b.h, 2));
        if (idles_b.back() != SCX_OK) texts.push_back(scx_get_error_info());
        delays.push_back(scx_delay(chain.h, 5));
        if (delays.back() != SCX_OK) texts.push_back(scx_get_error_info());
    }
    EXPECT_EQ(scans, (std::vector<SCX_ERROR>{SCX_OK, SCX_OK, SCX_ERR_NOT_RESPONDING}));
    EXPECT_EQ(idles_chain, (std::vector<SCX_ERROR>{SCX_OK, SCX_OK, SCX_OK}));
    EXPECT_EQ(idles_b, (std::vector<SCX_ERROR>{SCX_ERR_CHAIN_IN_USE, SCX_OK, SCX_OK}));
    EXPECT_EQ(delays, (std::vector<SCX_ERROR>{SCX_OK, SCX_ERR_NET_DOWN, SCX_OK}));
    EXPECT_EQ(texts, (std::vector<std::string>{"held by a test", "cable gone for a moment", "no answer"}));
    EXPECT_EQ(t.board.faults().pending(), 0u);
}
