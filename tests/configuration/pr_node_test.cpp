// The PR controller node on its own: what its status word says as words reach it.
#include "prog_fileio/pgmio_pr_bitstream.h"
#include "virtual_board/hub/vb_pr_ip_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using PRB = PGMIO_PR_BITSTREAM;

// These masks are single bits of the status word, so the tests compare them with zero.
constexpr u32 PR_ERROR_REG = 1u << 11;
constexpr u32 PR_DONE_REG = 1u << 12;
constexpr u32 FIFO_EMPTY = 1u << 16;
// Ready means the three bits together: the not-ready checks pass while at least one of them is
// still missing.
constexpr u32 READY = (1u << 3) | (1u << 4) | (1u << 5);

// Shifts one 16-bit word into the data register of instruction 5, low byte first: 0x1234 goes in
// as 0x34, 0x12. Instruction 5 is selected again for each word, so a test may load other
// instructions between words.
void send(VB_PR_IP_NODE& node, u16 word)
{
    const u8 bits[2] = {static_cast<u8>(word), static_cast<u8>(word >> 8)};
    node.update_instruction(5);
    node.update_dr(5, node.data_register(5).register_id, bits, 16);
}

// The region is 64 bits, just the four 16-bit words that frame_words puts in a frame. The small
// FIFO and the 100-clock wait are limits a test can reach in a few steps.
VB_PR_IP_NODE make_node()
{
    VB_PR_IP_PARAMS p;
    p.region_bits = 4 * 16;
    p.ready_after_clocks = 100;
    p.fifo_words = 8;
    return VB_PR_IP_NODE(p);
}

// Builds a stream of one frame with four consecutive payload words: seed 0x10 gives 0x10, 0x11,
// 0x12, 0x13.
std::vector<u16> frame_words(u16 seed, bool enhanced = false)
{
    PRB::FRAME f;
    f.payload = {seed, static_cast<u16>(seed + 1), static_cast<u16>(seed + 2), static_cast<u16>(seed + 3)};
    return PRB::build({f}, enhanced);
}

TEST(PrIpNode, RequestBecomesReadyAfterItsIdleClocks)
{
    VB_PR_IP_NODE node = make_node();
    node.update_instruction(3);
    EXPECT_NE(node.current_status() & READY, READY);
    node.run_test_idle(99);
    EXPECT_NE(node.current_status() & READY, READY);
    // Clocks of separate calls add up: 99 + 1 reaches the limit of 100.
    node.run_test_idle(1);
    EXPECT_EQ(node.current_status() & READY, READY);
}

TEST(PrIpNode, DataWithoutARequestIsAPrError)
{
    VB_PR_IP_NODE node = make_node();
    send(node, 0x1234);
    EXPECT_NE(node.current_status() & PR_ERROR_REG, 0u);
}

TEST(PrIpNode, EnhancedStreamFillsTheFifoUntilItOverflows)
{
    VB_PR_IP_NODE node = make_node();
    node.update_instruction(3);
    node.run_test_idle(100);
    const std::vector<u16> words = frame_words(0x10, true);
    // Words arrive faster than the controller decompresses them.
    for (u32 i = 0; i < 8; ++i)
        send(node, words[i]);
    EXPECT_EQ(node.current_status() & FIFO_EMPTY, 0u);
    EXPECT_EQ(node.current_status() & PR_ERROR_REG, 0u);
    // With no idle clocks in between, the first eight words just fit the FIFO of eight, and these
    // eight more overflow it.
    for (u32 i = 8; i < 16; ++i)
        send(node, words[i]);
    EXPECT_NE(node.current_status() & PR_ERROR_REG, 0u);
}

TEST(PrIpNode, EnhancedStreamDrainsOverIdleClocks)
{
    VB_PR_IP_NODE node = make_node();
    node.update_instruction(3);
    node.run_test_idle(100);
    const std::vector<u16> words = frame_words(0x20, true);
    for (std::size_t i = 0; i < words.size(); ++i) {
        send(node, words[i]);
        // A pause after words 3, 7, 11 and so on lets the FIFO empty before the next four arrive.
        // The pause after the loop drains what a last incomplete group leaves.
        if (i % 4 == 3)
            node.run_test_idle(1000);
    }
    node.run_test_idle(1000);
    EXPECT_NE(node.current_status() & FIFO_EMPTY, 0u);
    EXPECT_NE(node.current_status() & PR_DONE_REG, 0u);
    EXPECT_EQ(node.current_status() & PR_ERROR_REG, 0u);
    EXPECT_EQ(node.frames_written(), 1u);
}

// Two cycles need instruction 2 and 5000 idle clocks between them.
TEST(PrIpNode, SecondFrameRules)
{
    struct CASE {
        bool double_cycle;
        u64 pause;
        bool error;
    };
    // 5000 clocks is just enough and 4999 one too few; the third case has the long pause but lacks
    // instruction 2.
    for (const CASE& c : {CASE{true, 5000, false}, CASE{true, 4999, true}, CASE{false, 5000, true}}) {
        VB_PR_IP_NODE node = make_node();
        if (c.double_cycle)
            node.update_instruction(2);
        node.update_instruction(3);
        node.run_test_idle(100);
        for (u16 w : frame_words(0x30))
            send(node, w);
        node.run_test_idle(c.pause);
        for (u16 w : frame_words(0x40))
            send(node, w);
        EXPECT_EQ((node.current_status() & PR_ERROR_REG) != 0, c.error) << c.double_cycle << " " << c.pause;
        // The second cycle is counted even where it ends in an error.
        EXPECT_EQ(node.cycles_done(), 2u);
    }
}

// A damaged header may claim any length: its words are taken as the frame's payload
// without room made for four gigawords, nothing is written, and after a reset the next
// frame is.
TEST(PrIpNode, AFrameClaimingFourGigawordsWritesNothingAndTheNextOneIsWritten)
{
    VB_PR_IP_NODE node = make_node();
    node.update_instruction(2);
    node.update_instruction(3);
    node.run_test_idle(100);
    std::vector<u16> damaged = frame_words(0x50);
    const auto sync = std::find(damaged.begin(), damaged.end(), u16{0x56D2});
    ASSERT_LT(sync + 4, damaged.end());
    // Both halves at 0xFFFF claim 0xFFFFFFFF words, far more than the stream delivers, so the
    // frame stays incomplete.
    sync[3] = sync[4] = 0xFFFF;  // length low and high
    for (u16 w : damaged)
        send(node, w);
    EXPECT_EQ(node.frames_written(), 0u);
    EXPECT_EQ(node.words(), damaged);
    node.run_test_idle(5000);
    // Instruction 4 is the reset. A new request with its own 100 clocks follows it, because data
    // without a request is an error.
    node.update_instruction(4);
    node.run_test_idle(1000);
    node.update_instruction(3);
    node.run_test_idle(100);
    for (u16 w : frame_words(0x60))
        send(node, w);
    EXPECT_EQ(node.frames_written(), 1u);
    EXPECT_NE(node.current_status() & PR_DONE_REG, 0u);
    EXPECT_EQ(node.current_status() & PR_ERROR_REG, 0u);
}

}  // namespace
