// The hub library's reads go through the client's deferred reads: a node's queued
// traffic and the hub's enumeration cost one round trip per flush, not one per read.
#include "hub_test_board.h"

#include "debughub_api/sld_node_traffic.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

TEST(SldDeferredRead, QueuedNodeReadsCostTheFlushesRoundTripOnly)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    t.board.set_round_trip_latency_ns(125000);

    const std::vector<u8> a = bytes_of(0xBEEF, 16), b = bytes_of(0x0123456789ull, 40);
    std::array<u8, 2> back_a{};
    std::array<u8, 5> back_b{};
    std::array<u8, 2> back_a_again{};
    u32 status = ~0u;
    ASSERT_EQ(sld_node_access_ir(node, 1, &status, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, a.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, nullptr, back_a.data(), 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 2, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 40, b.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 40, b.data(), back_b.data(), 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, nullptr, back_a_again.data(), 0), SLD_OK);
    t.board.log().clear();
    const u64 trips = t.board.counters().round_trips;
    const u64 time = t.board.now_ns();

    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(t.board.counters().round_trips - trips, 1u);
    EXPECT_LT(t.board.now_ns() - time, 2 * 125000u);
    EXPECT_EQ(status, 0u) << "the node's status word, delivered";
    EXPECT_EQ(value_of({back_a.begin(), back_a.end()}, 16), 0xBEEFu);
    EXPECT_EQ(value_of({back_b.begin(), back_b.end()}, 40), 0x0123456789ull);
    EXPECT_EQ(value_of({back_a_again.begin(), back_a_again.end()}, 16), 0u) << "the second read shifted zeros in";
    u32 reads = 0;
    for (const VB_LOG_ENTRY* e : t.board.log().calls("scx_access_dr")) {
        if (e->args.at(5) == 0) continue;  // no read
        ++reads;
        EXPECT_EQ(e->args.at(1), SCX_DR_DEFERRED_READ);
    }
    EXPECT_EQ(reads, 4u) << "three data reads and the instruction's status capture";
    sld_node_close(node);
    sld_hub_close(hub);
    expect_nothing_left_open(t);
}

TEST(SldDeferredRead, TheHubIsEnumeratedWithOneRoundTripPerFlush)
{
    HUB_TEST_BOARD t;
    t.board.reset_counters();
    t.board.log().clear();
    const u32 hub = t.open_hub();
    u32 count = 0;
    ASSERT_EQ(sld_hub_get_number_of_nodes(hub, &count), SLD_OK);
    EXPECT_EQ(count, 3u);
    SLD_NODE_INFO info;
    ASSERT_EQ(sld_hub_get_node_info(hub, 2, &info), SLD_OK);
    EXPECT_EQ(info.node_id, 113u);
    EXPECT_EQ(info.instance, 1u);
    // A clearing scan, then four words of eight nibbles read deferred: the hub word is
    // flushed before the node words, which the second flush brings.
    EXPECT_EQ(t.board.log().calls("scx_access_dr").size(), 1u + 4u * 8u);
    EXPECT_EQ(t.board.log().calls("scx_flush").size(), 2u);
    for (const VB_LOG_ENTRY* e : t.board.log().calls("scx_access_dr")) {
        if (e->args.at(5) != 0) {
            EXPECT_EQ(e->args.at(1), SCX_DR_DEFERRED_READ);
        }
    }
    EXPECT_EQ(t.board.counters().round_trips, 2u);
    sld_hub_close(hub);
    expect_nothing_left_open(t);
}

// A queue longer than the slices its run goes to the client in: the captures of every
// slice come back from the one flush, at its one round trip, a read just past a slice's
// end and an instruction change after it included; a scan that fails in a later slice
// ends the run there, and the node is reached again by the next run.
TEST(SldDeferredRead, AQueueOfSeveralSlicesIsOneRunAtOneRoundTrip)
{
    for (const u32 fail_at : {0u, 6000u}) {
        SCOPED_TRACE(fail_at ? "a data scan fails in the second slice" : "no fault");
        HUB_TEST_BOARD t;
        t.board.log().set_enabled(false);
        const u32 hub = t.open_hub();
        u32 node = 0;
        ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
        t.board.set_round_trip_latency_ns(125000);
        if (fail_at != 0) t.board.faults().fail_call("scx_access_dr", SCX_ERR_BAD_CHAIN, fail_at, "injected");
        // A word written then read back is two operations after the instruction: word
        // 2047's read is the second slice's first operation.
        constexpr u32 SLICE = SLD_PLAN_SLICE_OPS;
        const u32 words = SLICE + SLICE / 4;
        std::vector<std::vector<u8>> written(words);
        std::vector<std::array<u8, 2>> back(words);
        const std::vector<u8> wide = bytes_of(0x0123456789ull, 40);
        ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
        for (u32 i = 0; i < words; ++i) {
            if (i == SLICE / 2) {
                ASSERT_EQ(sld_node_access_ir(node, 2, nullptr, 0), SLD_OK);
                ASSERT_EQ(sld_node_access_dr(node, 40, wide.data(), nullptr, 0), SLD_OK);
                ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
            }
            written[i] = bytes_of(i * 7 + 1, 16);
            ASSERT_EQ(sld_node_access_dr(node, 16, written[i].data(), nullptr, 0), SLD_OK);
            ASSERT_EQ(sld_node_access_dr(node, 16, nullptr, back[i].data(), 0), SLD_OK);
        }
        const u64 trips = t.board.counters().round_trips;
        if (fail_at != 0) {
            EXPECT_EQ(sld_node_flush(node), SLD_ERR_JTAG);
            EXPECT_EQ(t.board.faults().pending(), 0u);
            // The scans before the failed one ran: the 40-bit register has its word.
            EXPECT_EQ(value_of(t.node(0).register_bits(2), 40), 0x0123456789ull);
            const std::vector<u8> again = bytes_of(0x4321, 16);
            ASSERT_EQ(sld_node_access_dr(node, 16, again.data(), nullptr, 0), SLD_OK);
            ASSERT_EQ(sld_node_flush(node), SLD_OK);
            EXPECT_EQ(value_of(t.node(0).register_bits(1), 16), 0x4321u);
        } else {
            ASSERT_EQ(sld_node_flush(node), SLD_OK);
            EXPECT_EQ(t.board.counters().round_trips - trips, 1u);
            u32 wrong = 0;
            for (u32 i = 0; i < words; ++i)
                wrong += value_of({back[i].begin(), back[i].end()}, 16) != ((i * 7 + 1) & 0xFFFF);
            EXPECT_EQ(wrong, 0u) << "of " << words << " words read back";
            EXPECT_EQ(value_of(t.node(0).register_bits(2), 40), 0x0123456789ull);
        }
        sld_node_close(node);
        sld_hub_close(hub);
        expect_nothing_left_open(t);
    }
}
