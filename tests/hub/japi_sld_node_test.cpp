// JAPI::open_sld_node: finding a node by id on a chain position, with its lock.
#include "hub_test_board.h"
#include "prog_jtagapi/japi.h"

#include <gtest/gtest.h>

namespace {

// Runs JAPI::open_sld_node against a registered HUB_TEST_BOARD, first through a table of chain
// positions and node ids, then against a node that a second client has locked. A row that succeeds
// hands back a hub and a node handle, which the test uses for a real write and read before it
// unlocks and closes them. A row that fails must give zero handles and leave no lock or session
// behind.
struct OPEN_CASE {
    const char* label;
    u32 device_index;
    u32 chain_length;
    u8 node_id;
    i32 expected;
    u32 node_index;  // when found
};

void PrintTo(const OPEN_CASE& c, std::ostream* os)
{
    *os << c.label << ": element " << c.device_index << " of " << c.chain_length << ", node id " << u32{c.node_id}
        << " answers " << c.expected;
}

class JapiOpenSldNode : public ::testing::TestWithParam<OPEN_CASE> {};

TEST_P(JapiOpenSldNode, OpensAndLocksTheNodeOrLeavesNothingOpen)
{
    const OPEN_CASE& c = GetParam();
    HUB_TEST_BOARD t;  // nodes: id 4, id 11, id 113; chain GEN-X8, (dummy), HV5F30, NID-B4
    // Preset to a non-zero number so the zero checks on failure prove that the call cleared the
    // handles, not that it left them alone.
    u32 hub = 77, node = 77, index = 77;
    SLD_NODE_INFO info;
    EXPECT_EQ(JAPI::open_sld_node(t.record.chain, &hub, &node, c.device_index, c.chain_length, c.node_id, true, true, &info,
                                  &index),
              c.expected);
    if (c.expected != SLD_OK) {
        EXPECT_EQ(hub, 0u);
        EXPECT_EQ(node, 0u);
        expect_nothing_left_open(t);
        return;
    }
    EXPECT_EQ(index, c.node_index);
    EXPECT_EQ(info.node_id, c.node_id);
    EXPECT_EQ(info.maker_id, SLD_LOADER_MAKER_ID);
    EXPECT_EQ(sld_get_handle_counts().locked_nodes, 1u);
    // The open already took the node's lock, so even the handle that owns it cannot lock it a
    // second time.
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_ERR_ALREADY_LOCKED);

    // The node is usable: a word written and read back reaches that node.
    const std::vector<u8> v = bytes_of(0x9A5E, 16);
    std::vector<u8> back(2, 0);
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, v.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, v.data(), back.data(), 0), SLD_OK);
    // The scans are only queued until here, so back holds zeros before the flush. The second scan
    // shifts the same word in again while it captures the first, which makes two updates.
    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(value_of(back, 16), 0x9A5Eu);
    EXPECT_EQ(t.node(c.node_index).update_count(1), 2u);

    EXPECT_EQ(sld_node_unlock(node), SLD_OK);
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

// With a chain length of 3 the dummy TAP is not counted and HV5F30 is element 1; with 4 the dummy
// is element 1 and HV5F30 moves to 2. A length of 5 matches neither count, so no element is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, JapiOpenSldNode,
    ::testing::Values(OPEN_CASE{"chain_without_dummy", 1, 3, 11, SLD_OK, 1},
                      OPEN_CASE{"chain_with_dummy", 2, 4, 113, SLD_OK, 2},
                      OPEN_CASE{"first_node", 1, 3, 4, SLD_OK, 0},
                      OPEN_CASE{"absent_node_id", 1, 3, 24, SLD_ERR_NODE_NOT_FOUND, 0},
                      OPEN_CASE{"device_without_hub", 0, 3, 11, SLD_ERR_NO_HUB, 0},
                      OPEN_CASE{"device_without_id_code", 2, 3, 11, SLD_ERR_NO_HUB, 0},
                      OPEN_CASE{"dummy_position", 1, 4, 11, SLD_ERR_DEVICE_NOT_FOUND, 0},
                      OPEN_CASE{"chain_of_another_length", 1, 5, 11, SLD_ERR_DEVICE_NOT_FOUND, 0},
                      OPEN_CASE{"index_past_the_chain", 3, 3, 11, SLD_ERR_DEVICE_NOT_FOUND, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(JapiOpenSldNodeLock, NodeHeldByAnotherClientLeavesNothingOpen)
{
    HUB_TEST_BOARD t;
    u32 other_hub = 0, other_node = 0;
    {
        SCX_CLIENT_SCOPE other(2, "Other App");
        ASSERT_EQ(JAPI::open_sld_node(t.record.chain, &other_hub, &other_node, 1, 3, 11, true, false), SLD_OK);
    }
    u32 hub = 0, node = 0;
    EXPECT_EQ(JAPI::open_sld_node(t.record.chain, &hub, &node, 1, 3, 11, true, true), SLD_ERR_CHAIN_IN_USE);
    EXPECT_EQ(hub, 0u);
    // The node is looked up through an open hub, so the refused call has to close that hub again
    // before it returns.
    EXPECT_EQ(sld_get_handle_counts().hubs, 1u) << "only the other client's hub";
    // Without the lock the node opens (its traffic would wait for the other client).
    EXPECT_EQ(JAPI::open_sld_node(t.record.chain, &hub, &node, 1, 3, 11, false, false), SLD_OK);
    // Closing the hub also closes the node opened through it, so the node needs no close of its
    // own.
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    {
        SCX_CLIENT_SCOPE other(2, "Other App");
        EXPECT_EQ(sld_hub_close(other_hub), SLD_OK);
    }
    expect_nothing_left_open(t);
}

}  // namespace
