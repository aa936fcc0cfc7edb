// A page of node data words queued by sld_node_queue_dr_words against the same words as
// DR steps of sld_node_queue: the board sees the same scans and the node's register comes
// out the same, a failure lands on the same word with the same text, and a run of the
// queue midway ends the call at the same word.
#include "word_node_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct PAGE_CASE {
    const char* label;
    u32 words;
    u32 bits;
    bool data;           // a pattern, or null (zeros)
    size_t data_stride;  // bytes from one word's data to the next
    u32 idles_before;    // idle-clock steps queued before the page
    const char* fault;   // client call failed once in the traffic, or null
    u32 fault_nth;
    SLD_RESULT queued;   // what queueing the page answers
    u32 first_taken;     // words the first call takes
};

void PrintTo(const PAGE_CASE& c, std::ostream* os) { *os << c.label; }

struct OUTCOME : WORD_NODE_OUTCOME {
    u32 words_queued = 0;  // words taken without failure
    u32 first_taken = 0;
};

OUTCOME run_case(const PAGE_CASE& c, bool as_page, u32 hardware_id)
{
    WORD_NODE_RUN run(hardware_id);
    const u32 node = run.node;
    const size_t word_bytes = (c.bits + 7) / 8;
    std::vector<u8> data(std::max<size_t>(c.data_stride * c.words, word_bytes));
    fill_pattern(data);
    const u8* from = c.data ? data.data() : nullptr;
    for (u32 k = 0; k < c.idles_before; ++k) EXPECT_EQ(sld_node_rti(node, 2), SLD_OK);
    if (c.fault) run.t.board.faults().fail_call(c.fault, SCX_ERR_BAD_CHAIN, c.fault_nth, "injected");

    OUTCOME o;
    std::vector<SLD_NODE_STEP> steps;
    for (u32 k = 0; k < c.words; ++k)
        steps.push_back({SLD_NODE_STEP::DR, c.bits, from ? from + k * c.data_stride : nullptr, nullptr});
    const QUEUED_AS_CALLER q = queue_as_caller(c.words, [&](u32 first, u32 left, u32* taken) {
        return as_page ? sld_node_queue_dr_words(node, left, c.bits, from ? from + first * c.data_stride : nullptr,
                                                 c.data_stride, taken)
                       : sld_node_queue(node, steps.data() + first, left, taken);
    });
    o.queued = q.queued;
    o.words_queued = q.taken;
    o.first_taken = q.first_taken;
    run.finish(o);
    return o;
}

class SldNodeQueueWords : public ::testing::TestWithParam<PAGE_CASE> {};

TEST_P(SldNodeQueueWords, QueuesWhatItsWordsQueueAsSteps)
{
    const PAGE_CASE& c = GetParam();
    const OUTCOME steps = run_case(c, false, 4831);
    const OUTCOME page = run_case(c, true, 4832);

    EXPECT_EQ(steps.queued, c.queued);
    expect_same_queueing(page, steps);
    EXPECT_EQ(page.words_queued, steps.words_queued);
    EXPECT_EQ(page.first_taken, c.first_taken);
    EXPECT_EQ(steps.first_taken, c.first_taken);
    EXPECT_EQ(page.flushed, SLD_OK);
    // The words reached the node: its register holds the last word shifted in.
    if (c.queued == SLD_OK && c.data && c.bits == 16 && c.words > 0) {
        EXPECT_EQ(page.node_register, pattern_word_at((c.words - 1) * c.data_stride));
    }
}

constexpr u32 NONE = ~0u;

INSTANTIATE_TEST_SUITE_P(
    Cases, SldNodeQueueWords,
    ::testing::Values(
        PAGE_CASE{"packed_words", 7, 16, true, 2, 0, nullptr, 0, SLD_OK, 7},
        PAGE_CASE{"strided_words_of_odd_width", 5, 12, true, 5, 3, nullptr, 0, SLD_OK, 5},
        PAGE_CASE{"zeros", 4, 16, false, 2, 0, nullptr, 0, SLD_OK, 4},
        // The queue grows long at its 65536th operation and runs: the call ends at the
        // word that ran it, the rest goes in the next one.
        PAGE_CASE{"long_queue_runs_midway", 70000, 16, true, 2, 0, nullptr, 0, SLD_OK, 65536},
        PAGE_CASE{"long_queue_after_other_traffic", 70000, 16, true, 2, 10, nullptr, 0, SLD_OK, 65526},
        // That run fails: the result and text of the word that ran it, nothing after it queued.
        PAGE_CASE{"long_queue_run_fails", 70000, 16, true, 2, 0, "scx_access_dr", 100, SLD_ERR_JTAG, 65535},
        // The queue's data reaches its limit at the 2048th word of 512 bytes and runs there.
        PAGE_CASE{"queue_runs_at_its_bytes", 2100, 4096, true, 512, 0, nullptr, 0, SLD_OK, 2048},
        // Words of no bits are refused before any is queued.
        PAGE_CASE{"words_of_no_bits", 3, 0, true, 2, 0, nullptr, 0, SLD_ERR_INVALID_ARGUMENT, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SldNodeQueueWordsArguments, BadHandleAndNoWords)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    const u8 word[2] = {1, 2};
    u32 done = 7;
    EXPECT_EQ(sld_node_queue_dr_words(node + 1000, 1, 16, word, 2, &done), SLD_ERR_INVALID_HANDLE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(std::string(sld_get_error_info()), "node handle " + std::to_string(node + 1000) + " is not open");
    done = 7;
    EXPECT_EQ(sld_node_queue_dr_words(node, 0, 16, word, 2, &done), SLD_OK);
    EXPECT_EQ(done, 0u);
    t.board.log().clear();
    EXPECT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_TRUE(t.board.log().entries().empty()) << "nothing was queued";
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

}  // namespace
