// A list of node steps queued by sld_node_queue against the same steps queued call by
// call (sld_node_access_dr, sld_node_rti, sld_node_delay) by a caller that stops at the
// first failed call: the board sees the same scans, captures and the node's register
// come out the same, a failure lands on the same step with the same text, and a run of
// the queue midway ends the call there.
#include "word_node_run.h"

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct QUEUE_CASE {
    const char* label;
    u32 words;          // rounds of: DR of `bits`, then the idle clocks, then the wait
    u32 bits;
    bool data;          // a pattern, or null (zeros)
    bool capture;
    u32 idle_clocks;    // 0: no RTI step
    u32 wait_us;        // 0: no DELAY step
    u32 zero_bits_at;   // round whose DR has 0 bits (~0u: none)
    const char* fault;  // client call failed once in the traffic, or null
    u32 fault_nth;
    SLD_RESULT queued;  // what queueing the steps answers
    u32 first_taken;    // steps the first sld_node_queue call takes
};

void PrintTo(const QUEUE_CASE& c, std::ostream* os) { *os << c.label; }

struct OUTCOME : WORD_NODE_OUTCOME {
    u32 steps_queued = 0;  // steps taken without failure
    u32 first_taken = 0;
};

OUTCOME run_case(const QUEUE_CASE& c, bool in_one_call, u32 hardware_id)
{
    WORD_NODE_RUN run(hardware_id);
    const u32 node = run.node;

    const size_t word_bytes = (c.bits + 7) / 8;
    std::vector<u8> data(word_bytes * c.words);
    fill_pattern(data);
    OUTCOME o;
    o.captures.assign(word_bytes * c.words, 0xEE);
    std::vector<SLD_NODE_STEP> steps;
    for (u32 k = 0; k < c.words; ++k) {
        steps.push_back({SLD_NODE_STEP::DR, k == c.zero_bits_at ? 0 : c.bits, c.data ? &data[k * word_bytes] : nullptr,
                         c.capture ? &o.captures[k * word_bytes] : nullptr});
        if (c.idle_clocks != 0) steps.push_back({SLD_NODE_STEP::RTI, c.idle_clocks, nullptr, nullptr});
        if (c.wait_us != 0) steps.push_back({SLD_NODE_STEP::DELAY, c.wait_us, nullptr, nullptr});
    }
    const u32 count = static_cast<u32>(steps.size());
    if (c.fault) run.t.board.faults().fail_call(c.fault, SCX_ERR_BAD_CHAIN, c.fault_nth, "injected");

    if (in_one_call) {
        const QUEUED_AS_CALLER q = queue_as_caller(count, [&](u32 first, u32 left, u32* taken) {
            return sld_node_queue(node, steps.data() + first, left, taken);
        });
        o.queued = q.queued;
        o.steps_queued = q.taken;
        o.first_taken = q.first_taken;
    } else {
        for (const SLD_NODE_STEP& s : steps) {
            if (s.kind == SLD_NODE_STEP::DR)
                o.queued = sld_node_access_dr(node, s.value, s.data, s.capture, 0);
            else if (s.kind == SLD_NODE_STEP::RTI)
                o.queued = sld_node_rti(node, s.value);
            else
                o.queued = sld_node_delay(node, s.value);
            if (o.queued != SLD_OK) break;
            ++o.steps_queued;
        }
    }
    run.finish(o);
    return o;
}

class SldNodeQueue : public ::testing::TestWithParam<QUEUE_CASE> {};

TEST_P(SldNodeQueue, QueuesWhatItsStepsQueueCallByCall)
{
    const QUEUE_CASE& c = GetParam();
    const OUTCOME calls = run_case(c, false, 4821);
    const OUTCOME list = run_case(c, true, 4822);

    EXPECT_EQ(calls.queued, c.queued);
    expect_same_queueing(list, calls);
    EXPECT_EQ(list.steps_queued, calls.steps_queued);
    EXPECT_EQ(list.first_taken, c.first_taken);
    EXPECT_EQ(list.flushed, SLD_OK);
    // The words reached the node: its register holds the last word shifted in.
    if (c.queued == SLD_OK && c.data && c.bits == 16 && c.words > 0) {
        EXPECT_EQ(list.node_register, pattern_word_at((c.words - 1) * 2));
    }
}

constexpr u32 NONE = ~0u;

INSTANTIATE_TEST_SUITE_P(
    Cases, SldNodeQueue,
    ::testing::Values(
        QUEUE_CASE{"words_idles_and_waits", 5, 16, true, true, 2, 3, NONE, nullptr, 0, SLD_OK, 15},
        QUEUE_CASE{"zeros_of_odd_width", 4, 12, false, true, 3, 0, NONE, nullptr, 0, SLD_OK, 8},
        // The queue grows long at step 65536 and runs: the call ends there, the rest
        // goes in the next one.
        QUEUE_CASE{"long_queue_runs_midway", 33000, 16, true, false, 1, 0, NONE, nullptr, 0, SLD_OK, 65536},
        // That run fails: the result and text of the step that ran it, nothing after it queued.
        QUEUE_CASE{"long_queue_run_fails", 33000, 16, true, false, 1, 0, NONE, "scx_access_dr", 100, SLD_ERR_JTAG, 65535},
        // The queue's data reaches its limit at the 2048th word of 512 bytes and runs there.
        QUEUE_CASE{"queue_runs_at_its_bytes", 2100, 4096, true, true, 1, 0, NONE, nullptr, 0, SLD_OK, 4095},
        // A scan of no bits is refused where it stands; the steps before it are queued.
        QUEUE_CASE{"a_scan_of_no_bits", 6, 16, true, true, 1, 0, 3, nullptr, 0, SLD_ERR_INVALID_ARGUMENT, 6}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SldNodeQueueArguments, BadHandleAndNoSteps)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    const u8 word[2] = {1, 2};
    const SLD_NODE_STEP step{SLD_NODE_STEP::DR, 16, word, nullptr};
    u32 done = 7;
    EXPECT_EQ(sld_node_queue(node + 1000, &step, 1, &done), SLD_ERR_INVALID_HANDLE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(std::string(sld_get_error_info()), "node handle " + std::to_string(node + 1000) + " is not open");
    EXPECT_EQ(sld_node_queue(node, nullptr, 1, &done), SLD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sld_node_queue(node, &step, 0, &done), SLD_OK);
    EXPECT_EQ(done, 0u);
    t.board.log().clear();
    EXPECT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_TRUE(t.board.log().entries().empty()) << "nothing was queued";
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

}  // namespace
