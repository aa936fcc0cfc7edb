// The loop-back register node: each instruction keeps its own register, whatever order
// the scans come in, and a register added again starts from its new value.
#include "virtual_board/hub/vb_register_node.h"
#include "virtual_board/vb_bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

u64 capture(VB_REGISTER_NODE& node, u32 instruction, u32 bits)
{
    std::vector<u8> out(vb_bytes_for_bits(bits), 0);
    node.capture_dr(instruction, 0, out.data(), bits);
    return vb_get_bits(out.data(), 0, bits);
}

void update(VB_REGISTER_NODE& node, u32 instruction, u64 value, u32 bits)
{
    const std::vector<u8> in = vb_bits_of(value, bits);
    node.update_dr(instruction, 0, in.data(), bits);
}

TEST(RegisterNode, InterleavedInstructionsKeepTheirOwnRegisters)
{
    VB_REGISTER_NODE node;
    node.add_register(1, 8, {0x11});
    node.add_register(2, 12, {0x22, 0x03});
    update(node, 1, 0xA1, 8);
    update(node, 2, 0xB22, 12);
    update(node, 1, 0xA2, 8);
    update(node, 7, 0xFF, 8);  // no register: nothing kept
    EXPECT_EQ(capture(node, 1, 8), 0xA2u);
    EXPECT_EQ(capture(node, 2, 12), 0xB22u);
    EXPECT_EQ(capture(node, 7, 8), 0u);
    EXPECT_EQ(node.update_count(1), 2u);
    EXPECT_EQ(node.update_count(2), 1u);
    EXPECT_EQ(node.capture_count(1), 1u);
    EXPECT_EQ(node.update_count(7), 0u);

    // Added again: the new length and value hold from the next scan on.
    node.add_register(1, 4, {0x5});
    EXPECT_EQ(capture(node, 1, 8), 0x5u);
    EXPECT_EQ(node.register_bits(1), (std::vector<u8>{0x5}));
    EXPECT_EQ(node.data_register(1).length, 4u);
}

}  // namespace
