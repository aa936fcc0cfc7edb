#pragma once
// One way of queueing traffic on a node's 16-bit word register, for the tests that hold
// two ways of queueing the same traffic equal: the first node of a two-node hub, locked,
// its word instruction loaded and flushed, the log cleared; afterwards, the flush and
// everything the board and the node were left with.
#include "hub_test_board.h"
#include "../support/same_tap_counters.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

inline constexpr u32 WORD_INSTRUCTION = 1;  // the node's 16-bit register

// What one way of queueing left behind.
struct WORD_NODE_OUTCOME {
    SLD_RESULT queued = SLD_OK;
    std::string text_after_queueing;
    SLD_RESULT flushed = SLD_OK;
    std::vector<u8> captures;
    std::vector<u8> node_register;
    std::deque<SCX_LOG_ENTRY> log;
    VB_COUNTERS counters;
};

class WORD_NODE_RUN {
public:
    explicit WORD_NODE_RUN(u32 hardware_id) : t({{4, 2, 0, 12}, {11, 1, 3, 8}}, hardware_id)
    {
        hub = t.open_hub();
        EXPECT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
        EXPECT_EQ(sld_node_lock_manual(node, 10000), SLD_OK);
        EXPECT_EQ(sld_node_access_ir(node, WORD_INSTRUCTION, nullptr, 0), SLD_OK);
        EXPECT_EQ(sld_node_flush(node), SLD_OK);
        t.board.log().clear();
        m_before = t.board.counters();
    }

    // The queueing is over: the error text, the flush, the node's register, the log and
    // the TAP traffic since the start go into `o`; the node and hub are let go.
    void finish(WORD_NODE_OUTCOME& o)
    {
        o.text_after_queueing = sld_get_error_info();
        o.flushed = sld_node_flush(node);
        t.board.faults().clear_call_errors();
        o.node_register = t.node(0).register_bits(WORD_INSTRUCTION);
        o.log = t.board.log().entries();
        o.counters = tap_counters_since(t.board.counters(), m_before);
        EXPECT_EQ(sld_node_unlock(node), SLD_OK);
        EXPECT_EQ(sld_node_close(node), SLD_OK);
        EXPECT_EQ(sld_hub_close(hub), SLD_OK);
        expect_nothing_left_open(t);
    }

    HUB_TEST_BOARD t;
    u32 hub = 0;
    u32 node = 0;

private:
    VB_COUNTERS m_before;
};

// The words' data: byte i of the pattern, and the pattern's 16-bit word from byte `at`
// (what the node's register holds after that word went in last).
inline u8 pattern_byte(size_t i) { return static_cast<u8>(i * 37 + 11); }
inline void fill_pattern(std::vector<u8>& data)
{
    for (size_t i = 0; i < data.size(); ++i) data[i] = pattern_byte(i);
}
inline std::vector<u8> pattern_word_at(size_t at) { return {pattern_byte(at), pattern_byte(at + 1)}; }

// What queueing in calls that each take what they can came to.
struct QUEUED_AS_CALLER {
    SLD_RESULT queued = SLD_OK;
    u32 taken = 0;        // items taken without failure
    u32 first_taken = 0;  // by the first call
};

// Queues `total` items as a caller that looks at what a run changed before it queues the
// rest: queue(first, left, &taken) queues items from `first` on and answers.
template <class QUEUE>
QUEUED_AS_CALLER queue_as_caller(u32 total, QUEUE queue)
{
    QUEUED_AS_CALLER q;
    bool first = true;
    while (q.taken < total && q.queued == SLD_OK) {
        u32 taken = 0;
        q.queued = queue(q.taken, total - q.taken, &taken);
        if (first) q.first_taken = taken;
        first = false;
        q.taken += taken;
    }
    return q;
}

// The same traffic and the same answers: result, text, flush, captures, the node's
// register, TAP counters and every log entry's call, numbers, data and result.
inline void expect_same_queueing(const WORD_NODE_OUTCOME& a, const WORD_NODE_OUTCOME& b)
{
    EXPECT_EQ(a.queued, b.queued);
    EXPECT_EQ(a.text_after_queueing, b.text_after_queueing);
    EXPECT_EQ(a.flushed, b.flushed);
    EXPECT_EQ(a.captures, b.captures);
    EXPECT_EQ(a.node_register, b.node_register);
    expect_same_tap_counters(a.counters, b.counters);
    ASSERT_EQ(a.log.size(), b.log.size());
    for (size_t i = 0; i < a.log.size(); ++i) {
        const SCX_LOG_ENTRY& x = a.log[i];
        const SCX_LOG_ENTRY& y = b.log[i];
        ASSERT_EQ(x.function, y.function) << "entry " << i;
        ASSERT_EQ(x.args, y.args) << "entry " << i << " " << x.function;
        ASSERT_EQ(x.data, y.data) << "entry " << i << " " << x.function;
        ASSERT_EQ(x.result, y.result) << "entry " << i << " " << x.function;
    }
}
