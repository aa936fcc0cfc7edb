// A capture scope cancels the deferred captures still pending into a caller's buffer
// when the scope goes, so a later flush (unlock, close) cannot write into memory that
// is gone; a failed run drops every pending capture.
#include "debughub_api/sld_capture_scope.h"
#include "hub_test_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Checks which deferred captures survive the end of an SLD_CAPTURE_SCOPE. Each test queues scans
// on a node whose register already holds a known word, lets the scope end or the run fail, and
// flushes afterwards. The capture targets outlive the scope on purpose, so a write that should
// have been cancelled shows up as a changed byte and not as undefined behaviour.
constexpr u8 CANARY = 0xA5;

// A region kept alive for the whole test; the "buffer" a caller queues into is its
// middle, so a stale write shows up as changed canary bytes.
struct CANARY_REGION {
    std::vector<u8> bytes = std::vector<u8>(64, CANARY);
    // A 40-bit capture fills bytes 24 to 28, which leaves 24 canary bytes before it and 35 after
    // it to reveal a write that misses its place.
    u8* buffer() { return bytes.data() + 24; }
    bool untouched() const { return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == CANARY; }); }
};

// The constructor leaves node 0 open with instruction 2 selected and an empty queue, so a test can
// start with data scans straight away.
struct SCOPE_RIG {
    HUB_TEST_BOARD t;
    u32 hub = 0;
    u32 node = 0;
    const std::vector<u8> pattern = bytes_of(0x0123456789ull, 40);
    SCOPE_RIG()
    {
        hub = t.open_hub();
        EXPECT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
        EXPECT_EQ(sld_node_access_ir(node, 2, nullptr, 0), SLD_OK);
        // Loads the register so that later captures return 89 67 45 23 01, lowest byte first. None
        // of these equals the canary, so a stale write cannot go unnoticed.
        EXPECT_EQ(sld_node_access_dr(node, 40, pattern.data(), nullptr, 0), SLD_OK);
        EXPECT_EQ(sld_node_flush(node), SLD_OK);
    }
    ~SCOPE_RIG()
    {
        sld_node_close(node);
        sld_hub_close(hub);
        expect_nothing_left_open(t);
    }
};

}  // namespace

TEST(SldCaptureScope, CapturesLeftPendingWhenTheScopeGoesAreNeverWritten)
{
    // The range form cancels only captures into the five bytes it is given, while the form without
    // a range cancels whatever was queued since it was opened. Only the second can cover status,
    // which lies outside the region, so the instruction capture is queued for that form alone.
    for (const bool by_range : {false, true}) {
        SCOPE_RIG r;
        CANARY_REGION region;
        u32 status = 0xCAFEu;
        {
            SLD_CAPTURE_SCOPE scope = by_range ? SLD_CAPTURE_SCOPE(r.node, region.buffer(), 5) : SLD_CAPTURE_SCOPE(r.node);
            ASSERT_EQ(sld_node_access_dr(r.node, 40, r.pattern.data(), region.buffer(), 0), SLD_OK);
            if (!by_range) {
                ASSERT_EQ(sld_node_access_ir(r.node, 2, &status, 0), SLD_OK);
            }
            // The caller returns early: no flush inside the scope.
        }
        // Empties the log so that the scans found below can only come from the flush after the
        // scope.
        r.t.board.log().clear();
        ASSERT_EQ(sld_node_flush(r.node), SLD_OK);
        EXPECT_TRUE(region.untouched()) << (by_range ? "range" : "since open");
        EXPECT_EQ(status, 0xCAFEu);
        EXPECT_FALSE(r.t.board.log().calls("scx_access_dr").empty()) << "the scans still go out";
    }
}

TEST(SldCaptureScope, AFlushInsideTheScopeDeliversAndOtherBuffersAreLeftAlone)
{
    SCOPE_RIG r;
    CANARY_REGION region;
    std::array<u8, 5> other{};
    {
        SLD_CAPTURE_SCOPE scope(r.node, region.buffer(), 5);
        ASSERT_EQ(sld_node_access_dr(r.node, 40, r.pattern.data(), other.data(), 0), SLD_OK);
        ASSERT_EQ(sld_node_access_dr(r.node, 40, r.pattern.data(), region.buffer(), 0), SLD_OK);
        ASSERT_EQ(sld_node_flush(r.node), SLD_OK);
        EXPECT_EQ(value_of({region.buffer(), region.buffer() + 5}, 40), 0x0123456789ull);
        // The flush above delivered into the region as it should, so the canaries are put back;
        // otherwise untouched() would fail on that wanted write.
        std::fill(region.buffer(), region.buffer() + 5, CANARY);
        ASSERT_EQ(sld_node_access_dr(r.node, 40, r.pattern.data(), other.data(), 0), SLD_OK);
    }
    ASSERT_EQ(sld_node_flush(r.node), SLD_OK);
    EXPECT_TRUE(region.untouched());
    EXPECT_EQ(value_of({other.begin(), other.end()}, 40), 0x0123456789ull) << "a capture outside the range is kept";
}

TEST(SldCaptureScope, AFailedRunDropsEveryPendingCapture)
{
    SCOPE_RIG r;
    CANARY_REGION region;
    ASSERT_EQ(sld_node_access_dr(r.node, 40, r.pattern.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(r.node, 40, r.pattern.data(), region.buffer(), 0), SLD_OK);
    // The first data scan of the run fails, so the second one, which captures into the region, is
    // still pending at that moment.
    r.t.board.faults().fail_call("scx_access_dr", 87, 1, "injected");
    EXPECT_NE(sld_node_flush(r.node), SLD_OK);
    // The failed run took its queue with it, so this flush succeeds and has no old capture to
    // deliver.
    EXPECT_EQ(sld_node_flush(r.node), SLD_OK);
    EXPECT_TRUE(region.untouched());
}

TEST(SldCaptureScope, AScopeSinceOpenCoversTheCapturesOfStepListsAndWordRunsQueuedInIt)
{
    SCOPE_RIG r;
    std::array<u8, 5> before_list{}, before_words{};
    CANARY_REGION list_region, words_region;
    const SLD_NODE_STEP early{SLD_NODE_STEP::DR, 40, r.pattern.data(), before_list.data()};
    ASSERT_EQ(sld_node_queue(r.node, &early, 1, nullptr), SLD_OK);
    ASSERT_EQ(sld_node_access_dr_words(r.node, 1, 40, r.pattern.data(), 5, before_words.data(), 5, 1), SLD_OK);
    {
        // Four captures end up in one queue, two queued before this point and two after it. The
        // scope must cancel the last two and leave the first two for the flush.
        SLD_CAPTURE_SCOPE scope(r.node);
        const SLD_NODE_STEP steps[2] = {{SLD_NODE_STEP::DR, 40, r.pattern.data(), list_region.buffer()},
                                        {SLD_NODE_STEP::RTI, 2, nullptr, nullptr}};
        ASSERT_EQ(sld_node_queue(r.node, steps, 2, nullptr), SLD_OK);
        ASSERT_EQ(sld_node_access_dr_words(r.node, 1, 40, r.pattern.data(), 5, words_region.buffer(), 5, 1), SLD_OK);
    }
    ASSERT_EQ(sld_node_flush(r.node), SLD_OK);
    EXPECT_TRUE(list_region.untouched());
    EXPECT_TRUE(words_region.untouched());
    EXPECT_EQ(value_of({before_list.begin(), before_list.end()}, 40), 0x0123456789ull) << "queued before the scope";
    EXPECT_EQ(value_of({before_words.begin(), before_words.end()}, 40), 0x0123456789ull) << "queued before the scope";
}
