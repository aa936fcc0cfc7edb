// Node traffic whose words go to the client as pages: runs of words of one length, each
// with the same idle clocks after it, broken by a capture, a word of another length, other
// idle clocks or a wait. Logged, every word reaches the client as its own scan, in the
// order queued, with the idle clocks and waits where they were queued; with the log off the
// board sees the same traffic and the node the same last word.
#include "word_node_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PAGES_OUTCOME {
    WORD_NODE_OUTCOME node;
    std::vector<u8> capture = std::vector<u8>(2, 0xEE);
};

// What each call of the script is, in the log's terms: a 16-bit word written (its bytes)
// or idle clocks.
struct CALL {
    bool word;
    std::vector<u8> bits;  // a word's bytes
    u64 clocks = 0;        // idle clocks, or a wait's microseconds
    bool operator==(const CALL&) const = default;
};

std::vector<u8> data_of(u32 words)
{
    std::vector<u8> data(2 * words);
    fill_pattern(data);
    return data;
}

PAGES_OUTCOME run_script(bool logged, std::vector<CALL>* expected)
{
    WORD_NODE_RUN run(6100 + (logged ? 1 : 0));
    run.t.board.log().set_enabled(logged);
    const u32 node = run.node;
    PAGES_OUTCOME o;
    const std::vector<u8> data = data_of(200);
    const auto words = [&](u32 first, u32 count, u32 idle) {
        EXPECT_EQ(sld_node_access_dr_words(node, count, 16, data.data() + 2 * first, 2, nullptr, 0, idle), SLD_OK);
        for (u32 k = first; k < first + count && expected; ++k) {
            expected->push_back({true, {data[2 * k], data[2 * k + 1]}});
            if (idle) expected->push_back({false, {}, idle});
        }
    };
    words(0, 40, 1);
    // A word read back ends the page before it.
    EXPECT_EQ(sld_node_access_dr(node, 16, data.data() + 80, o.capture.data(), 0), SLD_OK);
    if (expected) expected->push_back({true, {data[80], data[81]}});
    words(41, 30, 0);
    words(71, 25, 3);
    EXPECT_EQ(sld_node_rti(node, 2), SLD_OK);  // after the last word's own clocks
    if (expected) expected->push_back({false, {}, 2});
    words(96, 3, 1);   // too short a page
    EXPECT_EQ(sld_node_access_dr(node, 8, data.data() + 198, nullptr, 0), SLD_OK);  // another length
    words(99, 50, 2);
    words(149, 50, 1);
    run.finish(o.node);
    return o;
}

}  // namespace

TEST(SldNodePages, EveryWordReachesTheClientInTheOrderQueuedWithItsIdleClocks)
{
    std::vector<CALL> expected;
    const PAGES_OUTCOME logged = run_script(true, &expected);
    EXPECT_EQ(logged.node.queued, SLD_OK);
    EXPECT_EQ(logged.node.flushed, SLD_OK);
    std::vector<CALL> calls;
    for (const SCX_LOG_ENTRY& e : logged.node.log) {
        if (e.function == "scx_access_dr" && e.args.at(0) == 16) calls.push_back({true, e.data});
        if (e.function == "scx_run_test_idle") calls.push_back({false, {}, e.args.at(0)});
    }
    ASSERT_EQ(calls.size(), expected.size());
    EXPECT_TRUE(calls == expected);
    // The word read back is what the word before it left in the register.
    EXPECT_EQ(logged.capture, pattern_word_at(2 * 39));

    const PAGES_OUTCOME quiet = run_script(false, nullptr);
    EXPECT_EQ(quiet.node.flushed, SLD_OK);
    expect_same_tap_counters(quiet.node.counters, logged.node.counters);
    EXPECT_EQ(quiet.node.node_register, logged.node.node_register);
    EXPECT_EQ(quiet.node.node_register, pattern_word_at(2 * 198));
    EXPECT_EQ(quiet.capture, logged.capture);
}

// A page whose tenth word fails ends the run at that word: the flush answers the failure,
// its text names the call the word stands for, and the words before it reached the node.
TEST(SldNodePages, AWordThatFailsInAPageIsNamedByItsCall)
{
    WORD_NODE_RUN run(6102);
    const std::vector<u8> data = data_of(40);
    EXPECT_EQ(sld_node_access_dr_words(run.node, 40, 16, data.data(), 2, nullptr, 0, 1), SLD_OK);
    run.t.board.faults().fail_call("scx_access_dr", SCX_ERR_BAD_CHAIN, 10, "injected");
    EXPECT_EQ(sld_node_flush(run.node), SLD_ERR_JTAG);
    const std::string text = sld_get_error_info();
    EXPECT_EQ(text.rfind("scx_access_dr failed with JTAG client error", 0), 0u) << text;
    WORD_NODE_OUTCOME o;
    run.finish(o);
    EXPECT_EQ(o.node_register, pattern_word_at(2 * 8));
}
