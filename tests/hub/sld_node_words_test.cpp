// A run of node data scans queued in one call (sld_node_access_dr_words) against the
// same rounds queued call by call: the board sees the same scans, the captures and the
// node's register come out the same, and a failure gives the same result and text.
#include "word_node_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct WORDS_CASE {
    const char* label;
    u32 count;
    u32 bits;
    bool data;            // a pattern, or null (zeros)
    size_t data_stride;   // 0: every round shifts the same word
    bool capture;
    u32 idle_clocks;      // 0: no idle clocks between the scans
    const char* fault;    // client call failed once in the traffic, or null
    u32 fault_nth;
    SLD_RESULT queued;    // what queueing the rounds answers
    SLD_RESULT flushed;   // what the flush after them answers
};

void PrintTo(const WORDS_CASE& c, std::ostream* os) { *os << c.label; }

WORD_NODE_OUTCOME run_case(const WORDS_CASE& c, bool in_one_call, u32 hardware_id)
{
    WORD_NODE_RUN run(hardware_id);
    const u32 node = run.node;
    const size_t word_bytes = (c.bits + 7) / 8;
    std::vector<u8> data(std::max<size_t>(c.data_stride * c.count, word_bytes));
    fill_pattern(data);
    WORD_NODE_OUTCOME o;
    o.captures.assign(word_bytes * c.count, 0xEE);
    const u8* from = c.data ? data.data() : nullptr;
    u8* into = c.capture ? o.captures.data() : nullptr;
    if (c.fault) run.t.board.faults().fail_call(c.fault, SCX_ERR_BAD_CHAIN, c.fault_nth, "injected");

    if (in_one_call) {
        o.queued = sld_node_access_dr_words(node, c.count, c.bits, from, c.data_stride, into, word_bytes, c.idle_clocks);
    } else {
        for (u32 k = 0; k < c.count; ++k) {
            const SLD_RESULT r = sld_node_access_dr(node, c.bits, from ? from + k * c.data_stride : nullptr,
                                                    into ? into + k * word_bytes : nullptr, 0);
            if (o.queued == SLD_OK) o.queued = r;
            if (c.idle_clocks == 0) continue;
            const SLD_RESULT idle = sld_node_rti(node, c.idle_clocks);
            if (o.queued == SLD_OK) o.queued = idle;
        }
    }
    run.finish(o);
    return o;
}

class SldNodeWords : public ::testing::TestWithParam<WORDS_CASE> {};

TEST_P(SldNodeWords, QueueWhatTheirRoundsQueueCallByCall)
{
    const WORDS_CASE& c = GetParam();
    const WORD_NODE_OUTCOME rounds = run_case(c, false, 4811);
    const WORD_NODE_OUTCOME words = run_case(c, true, 4812);

    EXPECT_EQ(rounds.queued, c.queued);
    EXPECT_EQ(rounds.flushed, c.flushed);
    expect_same_queueing(words, rounds);
    // The rounds themselves: every scan of a word is a data scan of its own.
    u32 word_scans = 0;
    for (const SCX_LOG_ENTRY& e : rounds.log)
        if (e.function == "scx_access_dr" && e.args.at(0) == c.bits) ++word_scans;
    EXPECT_GE(word_scans, c.fault ? 1u : c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SldNodeWords,
    ::testing::Values(
        WORDS_CASE{"words_read_back_with_idle", 5, 16, true, 2, true, 1, nullptr, 0, SLD_OK, SLD_OK},
        WORDS_CASE{"zeros_of_odd_width_longer_idle", 4, 12, false, 0, true, 3, nullptr, 0, SLD_OK, SLD_OK},
        WORDS_CASE{"one_word_again_and_again_no_idle", 3, 16, true, 0, false, 0, nullptr, 0, SLD_OK, SLD_OK},
        // Words of three bytes taken five bytes apart, read back, each with its idle clock.
        WORDS_CASE{"strided_words_of_odd_width_read_back", 9, 20, true, 5, true, 1, nullptr, 0, SLD_OK, SLD_OK},
        // Written words with an idle clock after each, as a page goes, long enough to fill
        // several sequences of the client.
        WORDS_CASE{"page_of_words_written", 12000, 8, true, 1, false, 1, nullptr, 0, SLD_OK, SLD_OK},
        // Long enough for the queue to run on its own midway, and that run fails; the
        // rounds after it are queued and run at the flush.
        WORDS_CASE{"long_queue_run_fails_midway", 33000, 16, true, 2, false, 1, "scx_access_dr", 100, SLD_ERR_JTAG, SLD_OK},
        // The queue runs on its own at its length without idle clocks, and at its bytes
        // of data; words of both cases are queued at once up to those points.
        WORDS_CASE{"long_queue_of_words_alone", 66000, 16, true, 2, true, 0, nullptr, 0, SLD_OK, SLD_OK},
        WORDS_CASE{"queue_runs_at_its_bytes", 2100, 4096, true, 512, true, 2, nullptr, 0, SLD_OK, SLD_OK},
        WORDS_CASE{"flush_fails", 6, 16, true, 2, true, 1, "scx_flush", 1, SLD_OK, SLD_ERR_JTAG}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SldNodeWordsArguments, BadHandleZeroBitsAndNoWords)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    const u8 word[2] = {1, 2};
    EXPECT_EQ(sld_node_access_dr_words(node + 1000, 2, 16, word, 0, nullptr, 0, 1), SLD_ERR_INVALID_HANDLE);
    EXPECT_EQ(std::string(sld_get_error_info()), "node handle " + std::to_string(node + 1000) + " is not open");
    EXPECT_EQ(sld_node_access_dr_words(node, 2, 0, word, 0, nullptr, 0, 1), SLD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sld_node_access_dr_words(node, 0, 16, word, 0, nullptr, 0, 1), SLD_OK);
    t.board.log().clear();
    EXPECT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_TRUE(t.board.log().entries().empty()) << "nothing was queued";
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

}  // namespace
