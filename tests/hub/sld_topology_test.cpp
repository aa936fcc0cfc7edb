// The hub as the sld_ calls show it: hardware, device list, hub words and node records.
#include "hub_test_board.h"

#include <gtest/gtest.h>

namespace {

// Each of the four fields has a different value in every spec, so a record taken from another node
// fails on all of them.
TEST(SldTopology, NodeRecordsMatchTheHubsNodes)
{
    const std::vector<HUB_NODE_SPEC> specs{{4, 2, 0, 12}, {11, 1, 3, 8}, {113, 3, 1, 5}};
    HUB_TEST_BOARD t(specs);
    const u32 hub = t.open_hub();

    u32 count = 0;
    ASSERT_EQ(sld_hub_get_number_of_nodes(hub, &count), SLD_OK);
    // This has to stop the test on a mismatch, because the loop below uses count to index specs
    // and a larger count would read past its end.
    ASSERT_EQ(count, specs.size());
    for (u32 i = 0; i < count; ++i) {
        SLD_NODE_INFO info;
        ASSERT_EQ(sld_hub_get_node_info(hub, i, &info), SLD_OK);
        EXPECT_EQ(info.maker_id, specs[i].maker_id) << i;
        EXPECT_EQ(info.node_id, specs[i].node_id) << i;
        EXPECT_EQ(info.version, specs[i].version) << i;
        EXPECT_EQ(info.instance, specs[i].instance) << i;
    }
    // Indexes run from 0 to count - 1, so count itself, 3 here, is the first one that must be
    // refused.
    SLD_NODE_INFO info;
    EXPECT_EQ(sld_hub_get_node_info(hub, count, &info), SLD_ERR_NODE_NOT_FOUND);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

TEST(SldTopology, OpeningTheHubReadsItsWordsThroughTheClient)
{
    HUB_TEST_BOARD t;
    // Entries logged while the board was set up are dropped, so the scans and instruction loads
    // counted below come from open_hub alone.
    t.board.log().clear();
    const u32 hub = t.open_hub();
    // H and three node words: 32 captured 4-bit scans of the hub device only.
    u32 windows = 0;
    for (const VB_LOG_ENTRY* e : t.board.log().calls("scx_access_dr")) {
        EXPECT_EQ(e->positions, std::vector<i32>{HUB_TEST_BOARD::FPGA_POSITION});
        // Other data scans may occur as long as they address the FPGA; only those with 4 in both
        // arguments are counted. Four words at eight 4-bit scans each give the 32 expected below.
        if (e->args.at(0) == 4 && e->args.at(5) == 4) ++windows;
    }
    EXPECT_EQ(windows, 32u);
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device("HV5F30");
    std::vector<u64> irs;
    for (const VB_LOG_ENTRY* e : t.board.log().calls("scx_access_ir")) irs.push_back(e->args.at(0));
    // The whole list is compared, so order and number both matter: one load of the symbol
    // instruction, then one of symbol data. A repeated or additional instruction load fails here.
    EXPECT_EQ(irs, (std::vector<u64>{d->instr_code(HUB_SYMBOL_INSTRUCTION), d->instr_code(HUB_SYMBOL_DATA)}));
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

TEST(SldTopology, DeviceListLeavesDummyPositionsOut)
{
    HUB_TEST_BOARD t;
    std::string hw;
    ASSERT_EQ(sld_get_hardware_name(t.id(), &hw), SLD_OK);
    EXPECT_EQ(hw, t.name());
    ASSERT_EQ(sld_refresh_device(hw.c_str()), SLD_OK);
    u32 count = 0;
    std::vector<u32> ids;
    ASSERT_EQ(sld_get_device(hw.c_str(), &count, &ids), SLD_OK);
    EXPECT_EQ(count, 3u) << "four TAPs, one of them a dummy position";
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids, (std::vector<u32>{SLD_DEVICE_ID_BASE, SLD_DEVICE_ID_BASE + 1, SLD_DEVICE_ID_BASE + 2}));

    // Only the FPGA (chain order: GEN-X8, HV5F30, NID-B4) has a hub.
    const SLD_RESULT expected[] = {SLD_ERR_NO_HUB, SLD_OK, SLD_ERR_NO_HUB};
    for (u32 i = 0; i < count; ++i) {
        // Zero stands for no handle: after a refused open it must still be zero, or the block
        // below would use and close a hub that was not opened.
        u32 hub = 0;
        EXPECT_EQ(sld_hub_open(hw.c_str(), ids[i], &hub), expected[i]) << "device " << i;
        if (hub) {
            u32 n = 0;
            EXPECT_EQ(sld_hub_get_number_of_nodes(hub, &n), SLD_OK);
            EXPECT_EQ(n, 3u);
            EXPECT_EQ(sld_hub_close(hub), SLD_OK);
        }
    }
    expect_nothing_left_open(t);
}

// A design with no hub and a hub with no nodes must stay distinct: the first refuses to open, the
// second opens and reports a count of 0.
TEST(SldTopology, DeviceWithoutHubAnswersNoHub)
{
    struct CASE {
        const char* label;
        bool hub_present;
        std::vector<HUB_NODE_SPEC> nodes;
        SLD_RESULT expected;
        u32 node_count;
    };
    const CASE cases[] = {
        {"design_without_hub", false, {{4, 2, 0, 12}}, SLD_ERR_NO_HUB, 0},
        {"hub_without_nodes", true, {}, SLD_OK, 0},
        {"hub_with_one_node", true, {{4, 2, 0, 12}}, SLD_OK, 1},
    };
    for (const CASE& c : cases) {
        HUB_TEST_BOARD t(c.nodes);
        // Set before the hub is opened. The first case still has a node in its specs, so the
        // refusal comes from the missing hub and not from an empty node list.
        t.fpga.hub().set_present(c.hub_present);
        std::string hw;
        ASSERT_EQ(sld_get_hardware_name(t.id(), &hw), SLD_OK);
        u32 hub = 0;
        EXPECT_EQ(sld_hub_open(hw.c_str(), SLD_DEVICE_ID_BASE + HUB_TEST_BOARD::FPGA_POSITION, &hub), c.expected) << c.label;
        if (hub) {
            // Starts at a value no case expects, so a call that answers SLD_OK without writing the
            // count is caught even where 0 is expected.
            u32 n = ~0u;
            EXPECT_EQ(sld_hub_get_number_of_nodes(hub, &n), SLD_OK);
            EXPECT_EQ(n, c.node_count) << c.label;
            sld_hub_close(hub);
        }
        expect_nothing_left_open(t);
    }
}

TEST(SldTopology, HardwareWithoutHubSupportHasNoName)
{
    HUB_TEST_BOARD t({{4, 2, 0, 12}}, 4712, SCX_FEATURE_NO_DEBUG_HUB);
    // A preset text shows that the refused call leaves the caller's string as it was.
    std::string hw = "unchanged";
    EXPECT_EQ(sld_get_hardware_name(t.id(), &hw), SLD_ERR_HUB_NOT_SUPPORTED);
    EXPECT_EQ(hw, "unchanged");
    // An id that is not registered gets a different answer from registered hardware that lacks hub
    // support.
    EXPECT_EQ(sld_get_hardware_name(999999, &hw), SLD_ERR_UNKNOWN_HARDWARE);
    u32 count = 0;
    EXPECT_EQ(sld_get_device("no such hardware", &count, nullptr), SLD_ERR_UNKNOWN_HARDWARE);
    EXPECT_EQ(sld_refresh_device("no such hardware"), SLD_ERR_UNKNOWN_HARDWARE);
    u32 hub = 0;
    EXPECT_EQ(sld_hub_open("no such hardware", SLD_DEVICE_ID_BASE, &hub), SLD_ERR_UNKNOWN_HARDWARE);
}

TEST(SldTopology, DeviceIdsOutsideTheChainAreNotFound)
{
    HUB_TEST_BOARD t;
    std::string hw;
    ASSERT_EQ(sld_get_hardware_name(t.id(), &hw), SLD_OK);
    // The three listed devices have ids from the base to base + 2, so base + 3 is the first past
    // the end. The bare positions 0 and 1 must not be accepted as ids.
    for (u32 id : {0u, 1u, SLD_DEVICE_ID_BASE + 3, SLD_DEVICE_ID_BASE + 100}) {
        u32 hub = 0;
        EXPECT_EQ(sld_hub_open(hw.c_str(), id, &hub), SLD_ERR_DEVICE_NOT_FOUND) << id;
        EXPECT_EQ(hub, 0u);
    }
    expect_nothing_left_open(t);
}

}  // namespace
