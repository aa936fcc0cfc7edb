// The hub words and the node-instruction register value, as pure functions.
#include "debughub_api/sld_hub_words.h"

#include <gtest/gtest.h>

namespace {

// Checks the arithmetic on hub words with hand-made values and no board. A word is first
// recognised as a hub word, then split into fields; the node count found there gives the width of
// the address that is placed above a node's instruction.
TEST(SldHubWords, HubWordIsRecognisedByBits8To17Only)
{
    struct CASE {
        u32 word;
        bool hub;
    };
    for (const CASE c : {CASE{0x6E00, true}, CASE{0x6E00 | (1u << 18), true}, CASE{0x08186E0C, true},
                         CASE{0x6F00, false}, CASE{0x0, false}, CASE{0xFFFFFFFF, false}})
        EXPECT_EQ(sld_is_hub_word(c.word), c.hub) << std::hex << c.word;
}

TEST(SldHubWords, WordsDecodeIntoTheirFields)
{
    const u32 h = 12u | (0x6Eu << 8) | (3u << 19) | (5u << 27);
    const SLD_HUB_INFO hub = sld_decode_hub_word(h);
    EXPECT_EQ(hub.instruction_width, 12u);
    EXPECT_EQ(hub.node_count, 3u);
    EXPECT_EQ(hub.version, 5u);

    // The maker id and version are all ones, so a field read one bit too wide changes its
    // neighbour's value.
    const u32 w = 0xA7u | (0x7FFu << 8) | (113u << 19) | (31u << 27);
    const SLD_NODE_INFO node = sld_decode_node_word(w);
    EXPECT_EQ(node.instance, 0xA7);
    EXPECT_EQ(node.maker_id, 0x7FF);
    EXPECT_EQ(node.node_id, 113);
    EXPECT_EQ(node.version, 31);
}

TEST(SldHubWords, AddressFieldHasTheSignificantBitsOfTheNodeCount)
{
    struct CASE {
        u32 nodes;
        u32 bits;
    };
    // Node addresses start at 1, so four nodes need address 4 and with it a third bit.
    for (const CASE c : {CASE{0, 0}, CASE{1, 1}, CASE{2, 2}, CASE{3, 2}, CASE{4, 3}, CASE{7, 3}, CASE{8, 4}, CASE{255, 8}})
        EXPECT_EQ(sld_address_bits(c.nodes), c.bits) << c.nodes;
}

TEST(SldHubWords, InstructionRegisterHoldsTheAddressAboveTheInstruction)
{
    struct CASE {
        u32 address, instruction, width, address_bits;
        std::vector<u8> bits;
    };
    const CASE cases[] = {
        {1, 0x11, 5, 1, {0x31}},               // the 6-bit "code | 0x20" of a one-node hub
        {3, 0xFFF, 12, 2, {0xFF, 0x3F}},       // 14 bits
        {2, 0x001, 12, 2, {0x01, 0x20}},
        {0, 0, 8, 3, {0x00, 0x00}},
    };
    for (const CASE& c : cases) {
        // For address 2 and instruction 1 the value is (2 << 12) | 1 = 0x2001, stored low byte
        // first as 01 20.
        EXPECT_EQ(sld_node_instruction_bits(c.address, c.instruction, c.width, c.address_bits), c.bits) << c.address;
        EXPECT_EQ(sld_instruction_field(c.bits.data(), c.width), c.instruction) << c.address;
    }
}

}  // namespace
