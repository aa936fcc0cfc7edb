// Result codes of the sld_ calls, node-lock contention and client faults; after each,
// nothing stays open or locked.
#include "hub_test_board.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Checks the result codes of the sld_ calls, their node locks, and how they recover from client
// errors injected on the virtual board. Bad arguments and handles are answered by the call itself,
// while node traffic is queued and its errors come out of sld_node_flush. Contention comes either
// from a second client made with SCX_CLIENT_SCOPE or from a device lock held through the board's
// faults. Each test builds its own board and ends by checking that no handle or lock is left.
struct OPEN_NODE {
    u32 hub = 0;
    u32 node = 0;
};

// One row of the table: call receives freshly opened handles, may take several steps with them,
// and returns the result that is compared with expected.
struct CODE_CASE {
    const char* label;
    std::function<SLD_RESULT(OPEN_NODE&)> call;
    SLD_RESULT expected;
};

void PrintTo(const CODE_CASE& c, std::ostream* os) { *os << c.label << " answers " << c.expected; }

class SldResultCodes : public ::testing::TestWithParam<CODE_CASE> {};

TEST_P(SldResultCodes, CallAnswersItsCode)
{
    HUB_TEST_BOARD t;
    OPEN_NODE h;
    h.hub = t.open_hub();
    ASSERT_EQ(sld_node_open(h.hub, 0, &h.node), SLD_OK);
    EXPECT_EQ(GetParam().call(h), GetParam().expected);
    // A row may have locked or closed the node, or left an instruction queued. Closing the hub
    // covers these states, since it takes its remaining nodes and their locks with it.
    sld_hub_close(h.hub);
    expect_nothing_left_open(t);
}

// A handle value that no row gets from an open call, used to show that each call checks its handle
// first.
constexpr u32 BAD = 0xDEAD;
// Output targets for rows whose call should fail. The lambdas capture nothing, so the targets have
// to live at namespace scope; their contents are not read.
u32 g_sink = 0;
SLD_NODE_INFO g_info;

// The board's hub has three nodes, so index 3 is the first one past the end. Node 0 takes
// instructions of 12 bits: 0xFFF is the largest that fits, while 0x2000 and 0x3001 both need 14
// bits and are refused before anything is queued.
INSTANTIATE_TEST_SUITE_P(
    Codes, SldResultCodes,
    ::testing::Values(
        CODE_CASE{"node_index_past_the_hub", [](OPEN_NODE& h) { return sld_node_open(h.hub, 3, &g_sink); }, SLD_ERR_NODE_NOT_FOUND},
        CODE_CASE{"node_info_past_the_hub", [](OPEN_NODE& h) { return sld_hub_get_node_info(h.hub, 7, &g_info); }, SLD_ERR_NODE_NOT_FOUND},
        // Node 0's hub field is 12 bits wide.
        CODE_CASE{"instruction_wider_than_the_field", [](OPEN_NODE& h) { return sld_node_access_ir(h.node, 0x2000, nullptr, 0); }, SLD_ERR_INVALID_ARGUMENT},
        CODE_CASE{"instruction_with_another_nodes_address", [](OPEN_NODE& h) { return sld_node_access_ir(h.node, 0x3001, nullptr, 0); }, SLD_ERR_INVALID_ARGUMENT},
        CODE_CASE{"widest_instruction_fits", [](OPEN_NODE& h) { return sld_node_access_ir(h.node, 0xFFF, nullptr, 0); }, SLD_OK},
        CODE_CASE{"empty_data_scan", [](OPEN_NODE& h) { return sld_node_access_dr(h.node, 0, nullptr, nullptr, 0); }, SLD_ERR_INVALID_ARGUMENT},
        CODE_CASE{"null_count", [](OPEN_NODE& h) { return sld_hub_get_number_of_nodes(h.hub, nullptr); }, SLD_ERR_INVALID_ARGUMENT},
        CODE_CASE{"second_lock_of_the_same_handle",
                  [](OPEN_NODE& h) {
                      // The lambda returns a value, so a failed step can only be recorded with
                      // EXPECT; ASSERT returns without one and would not compile here.
                      EXPECT_EQ(sld_node_lock_manual(h.node, 0), SLD_OK);
                      return sld_node_lock_manual(h.node, 0);
                  },
                  SLD_ERR_ALREADY_LOCKED},
        CODE_CASE{"unlock_without_lock", [](OPEN_NODE& h) { return sld_node_unlock(h.node); }, SLD_OK},
        CODE_CASE{"closed_hub", [](OPEN_NODE&) { return sld_hub_close(BAD); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"node_handle_as_hub", [](OPEN_NODE& h) { return sld_hub_get_number_of_nodes(h.node, &g_sink); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"hub_handle_as_node", [](OPEN_NODE& h) { return sld_node_flush(h.hub); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"unknown_node_lock", [](OPEN_NODE&) { return sld_node_lock_manual(BAD, 0); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"unknown_node_ir", [](OPEN_NODE&) { return sld_node_access_ir(BAD, 1, nullptr, 0); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"unknown_node_dr", [](OPEN_NODE&) { return sld_node_access_dr(BAD, 8, nullptr, nullptr, 0); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"unknown_node_rti", [](OPEN_NODE&) { return sld_node_rti(BAD, 1); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"unknown_node_delay", [](OPEN_NODE&) { return sld_node_delay(BAD, 1); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"unknown_node_unlock", [](OPEN_NODE&) { return sld_node_unlock(BAD); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"unknown_node_close", [](OPEN_NODE&) { return sld_node_close(BAD); }, SLD_ERR_INVALID_HANDLE},
        CODE_CASE{"closed_node",
                  [](OPEN_NODE& h) {
                      EXPECT_EQ(sld_node_close(h.node), SLD_OK);
                      return sld_node_access_ir(h.node, 1, nullptr, 0);
                  },
                  SLD_ERR_INVALID_HANDLE}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SldLocks, AnotherClientsNodeLockIsChainInUse)
{
    HUB_TEST_BOARD t;
    u32 other_hub = 0, other_node = 0;
    {
        // Calls made while this scope lives belong to client 2, so the lock taken here is foreign
        // to the rest of the test. The hub itself can be open for both clients at once; it is the
        // node lock that excludes.
        SCX_CLIENT_SCOPE other(2, "Other App");
        other_hub = t.open_hub();
        ASSERT_EQ(sld_node_open(other_hub, 0, &other_node), SLD_OK);
        ASSERT_EQ(sld_node_lock_manual(other_node, 0), SLD_OK);
    }
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_ERR_CHAIN_IN_USE);
    // The holder does not let go during the call, so 10000 ends with the same answer as 0.
    EXPECT_EQ(sld_node_lock_manual(node, 10000), SLD_ERR_CHAIN_IN_USE);
    // Traffic to the held node is refused too, and nothing reaches the node.
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    // Queuing the instruction succeeded because it did not touch the board; the foreign lock is
    // only met when the flush tries to send it.
    EXPECT_EQ(sld_node_flush(node), SLD_ERR_CHAIN_IN_USE);
    EXPECT_TRUE(t.node(0).instruction_history().empty());

    {
        // The lock is given back under the client that took it, after which the test's own client
        // gets it at the first try.
        SCX_CLIENT_SCOPE other(2, "Other App");
        ASSERT_EQ(sld_node_unlock(other_node), SLD_OK);
        ASSERT_EQ(sld_hub_close(other_hub), SLD_OK);
    }
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    EXPECT_EQ(sld_node_unlock(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

TEST(SldLocks, DeviceHeldByAnotherApplicationIsChainInUse)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 1, &node), SLD_OK);
    // This hold is on the whole device and not on a node. A node lock needs the device as well, so
    // it is refused although nobody holds node 1.
    t.board.faults().hold_device_lock(HUB_TEST_BOARD::FPGA_POSITION, "Other App");
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_ERR_CHAIN_IN_USE);
    // A refused lock must not leave the node marked as locked, or the retry below would answer
    // that it is already locked.
    EXPECT_EQ(sld_get_handle_counts().locked_nodes, 0u);
    t.board.faults().release_holds();
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    // The node is closed while still locked, so the close has to release the lock for the final
    // check to pass.
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

TEST(SldLocks, HubOpenWhileAnotherClientHoldsTheDeviceIsChainInUse)
{
    HUB_TEST_BOARD t;
    std::string hw;
    ASSERT_EQ(sld_get_hardware_name(t.id(), &hw), SLD_OK);
    t.board.faults().hold_device_lock(HUB_TEST_BOARD::FPGA_POSITION, "Other App");
    u32 hub = 0;
    // The device id is the base plus the chain position, here base plus 1. It is built by hand
    // because open_hub() expects its open to succeed.
    EXPECT_EQ(sld_hub_open(hw.c_str(), SLD_DEVICE_ID_BASE + HUB_TEST_BOARD::FPGA_POSITION, &hub), SLD_ERR_CHAIN_IN_USE);
    EXPECT_EQ(hub, 0u);
    t.board.faults().release_holds();
    expect_nothing_left_open(t);
}

// Pairs the client function that is made to fail and the error it returns with the code the sld_
// library should turn it into.
struct FAULT_CASE {
    const char* label;
    const char* function;
    i32 code;
    SLD_RESULT expected;
};

void PrintTo(const FAULT_CASE& c, std::ostream* os)
{
    *os << c.label << ": " << c.function << " fails with " << c.code << ", the flush answers " << c.expected;
}

class SldClientFaults : public ::testing::TestWithParam<FAULT_CASE> {};

// A client error in the middle of node traffic fails the flush; the lock and the
// handles are still released by unlock and close.
TEST_P(SldClientFaults, FailedTrafficLeaksNothing)
{
    const FAULT_CASE& c = GetParam();
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    ASSERT_EQ(sld_node_lock_manual(node, 10000), SLD_OK);
    // Armed only after the hub is open and the node locked. Reading the hub's nodes uses the same
    // client calls and would otherwise use up the fault before the traffic under test.
    t.board.faults().fail_call(c.function, c.code, 1, "injected");
    const std::vector<u8> v = bytes_of(0x4321, 16);
    u32 status = 0;
    ASSERT_EQ(sld_node_access_ir(node, 1, &status, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, v.data(), nullptr, 0), SLD_OK);
    EXPECT_EQ(sld_node_flush(node), c.expected) << c.label;
    EXPECT_NE(std::string(sld_get_error_info()), "");
    // Removes any fault still armed, so that the second run shows the library's own recovery.
    t.board.faults().clear_call_errors();

    // The node works again afterwards.
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, v.data(), nullptr, 0), SLD_OK);
    EXPECT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(value_of(t.node(0).register_bits(1), 16), 0x4321u);
    EXPECT_EQ(sld_node_unlock(node), SLD_OK);
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

// The client's error decides the answer, not the function that failed: scx_access_dr appears twice
// with different results. A bad chain and a device that does not respond both become SLD_ERR_JTAG,
// while a missing lock is reported as a chain in use.
INSTANTIATE_TEST_SUITE_P(
    Faults, SldClientFaults,
    ::testing::Values(FAULT_CASE{"ir_bad_chain", "scx_access_ir", SCX_ERR_BAD_CHAIN, SLD_ERR_JTAG},
                      FAULT_CASE{"dr_not_locked", "scx_access_dr", SCX_ERR_NOT_LOCKED, SLD_ERR_CHAIN_IN_USE},
                      FAULT_CASE{"flush_not_responding", "scx_flush", SCX_ERR_NOT_RESPONDING, SLD_ERR_JTAG},
                      FAULT_CASE{"hardware_gone", "scx_access_dr", SCX_ERR_HARDWARE_UNAVAILABLE, SLD_ERR_UNKNOWN_HARDWARE}),
    [](const auto& info) { return std::string(info.param.label); });

// A run fails after the node's instruction went in (at the data scan's IR load, at the
// data scan, at the flush): what the failed scan would have changed is not taken as done,
// so a later data scan alone still reaches the node's register.
TEST(SldRunFaults, AScanThatFailedIsRedoneByTheNextRun)
{
    struct CASE {
        const char* function;
        u32 nth;
    };
    // nth counts calls from the moment the fault is armed. The first IR load and data scan carry
    // the node's instruction, the second pair carries 0x1111, so 2 strikes the data and spares the
    // instruction. The flush comes once per run, hence 1.
    for (const CASE c : {CASE{"scx_access_ir", 2}, CASE{"scx_access_dr", 2}, CASE{"scx_flush", 1}}) {
        HUB_TEST_BOARD t;
        const u32 hub = t.open_hub();
        u32 node = 0;
        ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
        ASSERT_EQ(sld_node_lock_manual(node, 10000), SLD_OK);
        t.board.faults().fail_call(c.function, SCX_ERR_BAD_CHAIN, c.nth, "injected");
        const std::vector<u8> first = bytes_of(0x1111, 16), second = bytes_of(0x4321, 16);
        ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
        ASSERT_EQ(sld_node_access_dr(node, 16, first.data(), nullptr, 0), SLD_OK);
        EXPECT_EQ(sld_node_flush(node), SLD_ERR_JTAG) << c.function << " #" << c.nth;
        // Shows that the fault was really hit and is used up, so the next run goes undisturbed.
        EXPECT_EQ(t.board.faults().pending(), 0u) << c.function << " #" << c.nth;
        // No instruction is queued again. If the library took the failed run's scans as done, it
        // could skip an IR load the chain still needs, and this word would miss the register.
        ASSERT_EQ(sld_node_access_dr(node, 16, second.data(), nullptr, 0), SLD_OK);
        EXPECT_EQ(sld_node_flush(node), SLD_OK) << c.function << " #" << c.nth;
        EXPECT_EQ(value_of(t.node(0).register_bits(1), 16), 0x4321u) << c.function << " #" << c.nth;
        EXPECT_EQ(sld_node_unlock(node), SLD_OK);
        EXPECT_EQ(sld_node_close(node), SLD_OK);
        EXPECT_EQ(sld_hub_close(hub), SLD_OK);
        expect_nothing_left_open(t);
    }
}

TEST(SldLocks, FailedEnumerationLeavesNothingOpen)
{
    // Opening a hub goes through each of these client calls, so failing the first use of each
    // stops the open at a different stage. Only the failure and the clean-up are checked, since
    // the code may differ by stage.
    for (const char* function : {"scx_access_ir", "scx_access_dr", "scx_flush", "scx_lock", "scx_open_device"}) {
        HUB_TEST_BOARD t;
        std::string hw;
        ASSERT_EQ(sld_get_hardware_name(t.id(), &hw), SLD_OK);
        t.board.faults().fail_call(function, SCX_ERR_BAD_CHAIN, 1);
        u32 hub = 0;
        EXPECT_NE(sld_hub_open(hw.c_str(), SLD_DEVICE_ID_BASE + HUB_TEST_BOARD::FPGA_POSITION, &hub), SLD_OK) << function;
        EXPECT_EQ(hub, 0u);
        expect_nothing_left_open(t);
    }
}

TEST(SldLocks, ClosingTheHubReleasesItsNodesLocks)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 a = 0, b = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &a), SLD_OK);
    ASSERT_EQ(sld_node_open(hub, 2, &b), SLD_OK);
    ASSERT_EQ(sld_node_lock_manual(a, 0), SLD_OK);
    ASSERT_EQ(sld_node_lock_manual(b, 0), SLD_OK);
    EXPECT_EQ(sld_get_handle_counts().locked_nodes, 2u);
    // A close does not throw queued traffic away: this instruction is sent before the handles go,
    // and node 2's history below proves that it arrived.
    ASSERT_EQ(sld_node_access_ir(b, 2, nullptr, 0), SLD_OK);  // still queued at the close
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    EXPECT_EQ(t.node(2).instruction_history(), std::vector<u32>{2});
    // The node handles end with their hub, so using one afterwards is answered as an invalid
    // handle.
    EXPECT_EQ(sld_node_flush(a), SLD_ERR_INVALID_HANDLE);
    expect_nothing_left_open(t);
}

}  // namespace
