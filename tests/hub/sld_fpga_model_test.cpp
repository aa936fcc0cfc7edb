// The hub inside the board's SRAM FPGA model, reached through the sld_ calls.
#include "hub_test_board.h"
#include "virtual_board/models/fpga_sram_model.h"

#include <gtest/gtest.h>

namespace {

// Puts two FPGA models with different node sets on one chain, with a plain table device between
// them, and walks down from the hardware name through device ids and hub handles to single nodes.
// The checks read the same node objects that were added to the models, so the test sees both what
// the client got back and what the hardware side received. The nodes of each hub are expected in
// the order they were added.
VB_FPGA_SRAM_PARAMS fpga_params(const char* part) { return hub_params_from_table<VB_FPGA_SRAM_PARAMS>(part); }

TEST(SldInFpgaModel, TwoFpgasEachAnswerWithTheirOwnHub)
{
    const std::vector<HUB_NODE_SPEC> first_specs{{4, 2, 0, 12}, {113, 1, 0, 5}};
    const std::vector<HUB_NODE_SPEC> second_specs{{11, 1, 2, 8}};
    auto first_nodes = make_nodes(first_specs);
    auto second_nodes = make_nodes(second_specs);
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL first(fpga_params("HV5F30"));
    VB_FPGA_SRAM_MODEL second(fpga_params("HV5F60"));
    for (auto& n : first_nodes) first.hub().add_node(*n);
    for (auto& n : second_nodes) second.hub().add_node(*n);
    board.add_device(first);
    add_table_device(board, "GEN-X8");
    board.add_device(second);
    SCX_HARDWARE_REGISTRATION reg(4803, "USB-Vextor [FPGA]", board);

    std::string hw;
    ASSERT_EQ(sld_get_hardware_name(4803, &hw), SLD_OK);
    u32 count = 0;
    std::vector<u32> ids;
    ASSERT_EQ(sld_get_device(hw.c_str(), &count, &ids), SLD_OK);
    ASSERT_EQ(count, 3u);

    struct EXPECTED {
        u32 position;
        const std::vector<HUB_NODE_SPEC>* specs;
        std::vector<std::unique_ptr<VB_REGISTER_NODE>>* nodes;
    };
    // The positions are 0 and 2 because the table device takes position 1.
    for (const EXPECTED& e : {EXPECTED{0, &first_specs, &first_nodes}, EXPECTED{2, &second_specs, &second_nodes}}) {
        u32 hub = 0;
        ASSERT_EQ(sld_hub_open(hw.c_str(), ids[e.position], &hub), SLD_OK) << e.position;
        u32 n = 0;
        ASSERT_EQ(sld_hub_get_number_of_nodes(hub, &n), SLD_OK);
        ASSERT_EQ(n, e.specs->size());
        for (u32 i = 0; i < n; ++i) {
            SLD_NODE_INFO info;
            ASSERT_EQ(sld_hub_get_node_info(hub, i, &info), SLD_OK);
            EXPECT_EQ(info.node_id, (*e.specs)[i].node_id);
            EXPECT_EQ(info.instance, (*e.specs)[i].instance);
        }
        // A word written into the last node comes back, and lands in that node only.
        u32 node = 0;
        ASSERT_EQ(sld_node_open(hub, n - 1, &node), SLD_OK);
        // The word is 0xF00D for position 0 and 0xF00F for position 2, so one FPGA's data can't
        // pass for the other's.
        const std::vector<u8> v = bytes_of(0xF00D + e.position, 16);
        std::vector<u8> back(2, 0);
        ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
        ASSERT_EQ(sld_node_access_dr(node, 16, v.data(), nullptr, 0), SLD_OK);
        ASSERT_EQ(sld_node_access_dr(node, 16, nullptr, back.data(), 0), SLD_OK);
        ASSERT_EQ(sld_node_close(node), SLD_OK);
        EXPECT_EQ(value_of(back, 16), 0xF00Du + e.position);
        // Both data scans end in an update: the write, then the read, which shifts zeros in.
        EXPECT_EQ((*e.nodes)[n - 1]->update_count(1), 2u);
        for (u32 i = 0; i + 1 < n; ++i) EXPECT_TRUE((*e.nodes)[i]->instruction_history().empty());
        EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    }
    u32 hub = 0;
    // A device without a hub still has an id in the list, so it is the open that fails.
    EXPECT_EQ(sld_hub_open(hw.c_str(), ids[1], &hub), SLD_ERR_NO_HUB);
    // The hub traffic did not touch the configuration side of either FPGA.
    EXPECT_EQ(first.program_count() + second.program_count(), 0u);
    expect_nothing_left_open(board);
}

}  // namespace
