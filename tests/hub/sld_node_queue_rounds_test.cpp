// Rounds of a few steps queued by sld_node_queue_rounds against the same rounds written
// out as steps of sld_node_queue: the board sees the same scans and the node's register
// and the captures come out the same, a failure lands on the same step with the same
// text, and a run of the queue midway (inside a round, too) ends the call at the same step.
#include "word_node_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct ROUND_CASE {
    const char* label;
    u32 rounds;
    u32 bits;            // of the round's first DR step
    size_t data_stride;  // its data's bytes from one round to the next
    bool strides;        // false: no stride array (every round the same data)
    bool capture;        // the round's second DR step captures (into one buffer every round)
    u32 last_bits;       // a third DR step at the end of the round, 0: none
    u32 idles_before;    // idle-clock steps queued before the rounds
    const char* fault;   // client call failed once in the traffic, or null
    u32 fault_nth;
    SLD_RESULT queued;   // what queueing the rounds answers
    u32 first_taken;     // steps the first call takes
};

void PrintTo(const ROUND_CASE& c, std::ostream* os) { *os << c.label; }

struct OUTCOME : WORD_NODE_OUTCOME {
    u32 steps_queued = 0;  // steps taken without failure
    u32 first_taken = 0;
};

OUTCOME run_case(const ROUND_CASE& c, bool as_rounds, u32 hardware_id)
{
    WORD_NODE_RUN run(hardware_id);
    const u32 node = run.node;
    const size_t word_bytes = (c.bits + 7) / 8;
    std::vector<u8> data(std::max<size_t>(c.data_stride * c.rounds, word_bytes) + 8);
    fill_pattern(data);
    const u8 command[2] = {0x40, 0x00};
    std::vector<u8> captured(2, 0);
    // A word program's round: idle clocks, the word, idle clocks, a fixed command, a wait.
    std::vector<SLD_NODE_STEP> round = {{SLD_NODE_STEP::RTI, 2, nullptr, nullptr},
                                        {SLD_NODE_STEP::DR, c.bits, data.data(), nullptr},
                                        {SLD_NODE_STEP::RTI, 3, nullptr, nullptr},
                                        {SLD_NODE_STEP::DR, 16, command, c.capture ? captured.data() : nullptr},
                                        {SLD_NODE_STEP::DELAY, 0, nullptr, nullptr}};
    std::vector<size_t> strides = {0, c.data_stride, 0, 0, 0};
    if (c.last_bits != 0) {
        round.push_back({SLD_NODE_STEP::DR, c.last_bits, data.data(), nullptr});
        strides.push_back(c.data_stride);
    }
    const u32 count = static_cast<u32>(round.size());
    std::vector<SLD_NODE_STEP> steps;
    for (u32 r = 0; r < c.rounds; ++r)
        for (u32 i = 0; i < count; ++i) {
            SLD_NODE_STEP s = round[i];
            if (s.data && c.strides) s.data = static_cast<const u8*>(s.data) + r * strides[i];
            steps.push_back(s);
        }
    for (u32 k = 0; k < c.idles_before; ++k) EXPECT_EQ(sld_node_rti(node, 2), SLD_OK);
    if (c.fault) run.t.board.faults().fail_call(c.fault, SCX_ERR_BAD_CHAIN, c.fault_nth, "injected");

    OUTCOME o;
    const u32 total = static_cast<u32>(steps.size());
    const QUEUED_AS_CALLER q = queue_as_caller(total, [&](u32 first, u32 left, u32* taken) {
        // A caller cut inside a round queues the rest of it as steps; the rounds from there
        // on start from that round's steps.
        if (!as_rounds || first % count != 0)
            return sld_node_queue(node, steps.data() + first, as_rounds ? count - first % count : left, taken);
        return sld_node_queue_rounds(node, steps.data() + first, c.strides ? strides.data() : nullptr, count,
                                     left / count, taken);
    });
    o.queued = q.queued;
    o.steps_queued = q.taken;
    o.first_taken = q.first_taken;
    run.finish(o);
    o.captures = captured;
    return o;
}

class SldNodeQueueRounds : public ::testing::TestWithParam<ROUND_CASE> {};

TEST_P(SldNodeQueueRounds, QueuesWhatItsRoundsQueueAsSteps)
{
    const ROUND_CASE& c = GetParam();
    const OUTCOME steps = run_case(c, false, 4841);
    const OUTCOME rounds = run_case(c, true, 4842);

    EXPECT_EQ(steps.queued, c.queued);
    expect_same_queueing(rounds, steps);
    EXPECT_EQ(rounds.steps_queued, steps.steps_queued);
    EXPECT_EQ(rounds.first_taken, c.first_taken);
    EXPECT_EQ(steps.first_taken, c.first_taken);
    EXPECT_EQ(rounds.flushed, SLD_OK);
    // The rounds reached the node: its register holds the fixed command, the last word shifted in.
    if (c.queued == SLD_OK && c.last_bits == 0 && c.rounds > 0) {
        EXPECT_EQ(rounds.node_register, (std::vector<u8>{0x40, 0x00}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SldNodeQueueRounds,
    ::testing::Values(
        ROUND_CASE{"words_with_waits", 6, 16, 2, true, false, 0, 0, nullptr, 0, SLD_OK, 30},
        ROUND_CASE{"same_data_every_round", 4, 16, 2, false, false, 0, 0, nullptr, 0, SLD_OK, 20},
        ROUND_CASE{"odd_widths_and_a_capture", 5, 12, 3, true, true, 9, 3, nullptr, 0, SLD_OK, 30},
        // The queue grows long at its 65536th operation, inside a round, and runs there: the
        // call ends at that step, the rest of the round and the rounds after it go in later.
        ROUND_CASE{"long_queue_runs_inside_a_round", 14000, 16, 2, true, false, 0, 0, nullptr, 0, SLD_OK, 65536},
        ROUND_CASE{"long_queue_after_other_traffic", 14000, 16, 2, true, true, 0, 11, nullptr, 0, SLD_OK, 65525},
        // That run fails: the result and text of the step that ran it, nothing after it queued.
        ROUND_CASE{"long_queue_run_fails", 14000, 16, 2, true, false, 0, 0, "scx_access_dr", 100, SLD_ERR_JTAG, 65535},
        // The queue's data (514 bytes a round) reaches its limit at the word of round 2041
        // and runs there.
        ROUND_CASE{"queue_runs_at_its_bytes", 2100, 4096, 512, true, false, 0, 0, nullptr, 0, SLD_OK, 2040 * 5 + 2},
        // A DR step of no bits is refused where the steps would refuse it, in the first round.
        ROUND_CASE{"a_step_of_no_bits", 3, 0, 2, true, false, 0, 0, nullptr, 0, SLD_ERR_INVALID_ARGUMENT, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SldNodeQueueRoundsArguments, BadHandleNoRoundsAndNoSteps)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    const u8 word[2] = {1, 2};
    const SLD_NODE_STEP round[] = {{SLD_NODE_STEP::DR, 16, word, nullptr}};
    u32 done = 7;
    EXPECT_EQ(sld_node_queue_rounds(node + 1000, round, nullptr, 1, 1, &done), SLD_ERR_INVALID_HANDLE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(std::string(sld_get_error_info()), "node handle " + std::to_string(node + 1000) + " is not open");
    EXPECT_EQ(sld_node_queue_rounds(node, nullptr, nullptr, 1, 1, &done), SLD_ERR_INVALID_ARGUMENT);
    done = 7;
    EXPECT_EQ(sld_node_queue_rounds(node, round, nullptr, 1, 0, &done), SLD_OK);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(sld_node_queue_rounds(node, round, nullptr, 0, 5, &done), SLD_OK);
    EXPECT_EQ(done, 0u);
    t.board.log().clear();
    EXPECT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_TRUE(t.board.log().entries().empty()) << "nothing was queued";
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

}  // namespace
