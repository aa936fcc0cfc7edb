// The loader's block CRC: it reads 0xFFFF until the run has had its idle clocks, counted
// over every batch the host TAP reports (through the hub, or handed to the node
// directly); a TAP reset ends a run that is not ready yet.
#include "pfl_rig.h"
#include "virtual_board/hub/pfl_loader_node.h"
#include "virtual_board/hub/vb_debug_hub.h"
#include "virtual_board/vb_bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// CRC-16/XMODEM, bit by bit: polynomial 0x1021, initial 0.
u16 crc16_xmodem(const std::vector<u8>& bytes)
{
    u16 crc = 0;
    for (u8 byte : bytes) {
        crc = static_cast<u16>(crc ^ (byte << 8));
        for (int i = 0; i < 8; ++i) crc = static_cast<u16>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

TEST(PflNodeCrc, ReferenceCrcMatchesTheCheckValue)
{
    EXPECT_EQ(crc16_xmodem({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
}

struct CRC_CASE {
    const char* label;
    u32 start;                   // CRC_START or CRC_START_SLOW
    std::vector<u64> batches;    // idle clocks before the reset
    bool reset;                  // a TAP reset, then 10000 more clocks
    bool ready;
};

void PrintTo(const CRC_CASE& c, std::ostream* os) { *os << c.label; }

struct NODE_RIG {
    VB_CFI_FLASH flash{kelvo_x16(64)};
    VB_PFL_NODE node{VB_PFL_NODE_PARAMS{}, {VB_PFL_FLASH_SLOT{&flash, nullptr}}};
    std::vector<u8> block;

    NODE_RIG()
    {
        for (u32 i = 0; i < VB_PFL_NODE::CRC_BLOCK_BYTES; ++i) block.push_back(static_cast<u8>(i * 7 + (i >> 8)));
        flash.set_bytes(0, block);
        // Access requested (and granted after one request).
        const std::vector<u8> request = vb_bits_of(1, 32);
        node.update_dr(VB_PFL_NODE::CONTROL, node.data_register(VB_PFL_NODE::CONTROL).register_id, request.data(), 32);
    }
    u64 crc()
    {
        std::vector<u8> bits(2, 0);
        node.capture_dr(VB_PFL_NODE::CRC_READ, node.data_register(VB_PFL_NODE::CRC_READ).register_id, bits.data(), 16);
        return vb_get_bits(bits.data(), 0, 16);
    }
};

class PflNodeCrcReady : public ::testing::TestWithParam<CRC_CASE> {};

TEST_P(PflNodeCrcReady, ThroughTheHubAndHandedDirectly)
{
    const CRC_CASE& c = GetParam();
    for (bool through_hub : {true, false}) {
        SCOPED_TRACE(through_hub ? "through the hub" : "handed directly");
        NODE_RIG rig;
        VB_DEBUG_HUB hub(0x0E8, 0x0E9);
        hub.run_test_idle(9000);  // clocks before the node was added do not count
        hub.add_node(rig.node);
        auto idle = [&](u64 clocks) { through_hub ? hub.run_test_idle(clocks) : rig.node.run_test_idle(clocks); };
        auto reset = [&] { through_hub ? hub.test_logic_reset() : rig.node.test_logic_reset(); };

        rig.node.update_instruction(c.start);
        EXPECT_EQ(rig.crc(), 0xFFFFu);
        for (u64 clocks : c.batches) idle(clocks);
        if (c.reset) {
            reset();
            idle(10000);
        }
        EXPECT_EQ(rig.crc(), c.ready ? crc16_xmodem(rig.block) : 0xFFFFu);
        EXPECT_EQ(rig.node.crc_runs(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PflNodeCrcReady,
    ::testing::Values(CRC_CASE{"one_short", VB_PFL_NODE::CRC_START, {VB_PFL_NODE::CRC_CLOCKS - 1}, false, false},
                      CRC_CASE{"exactly", VB_PFL_NODE::CRC_START, {4000, 0, 106}, false, true},
                      CRC_CASE{"slow_needs_more", VB_PFL_NODE::CRC_START_SLOW, {VB_PFL_NODE::CRC_CLOCKS}, false, false},
                      CRC_CASE{"slow_exactly", VB_PFL_NODE::CRC_START_SLOW, {6000, 154}, false, true},
                      CRC_CASE{"reset_before_ready", VB_PFL_NODE::CRC_START, {4100}, true, false},
                      CRC_CASE{"reset_after_ready", VB_PFL_NODE::CRC_START, {4106}, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
