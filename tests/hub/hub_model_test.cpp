// The hub model answered with raw whole-chain scans, as a programming algorithm that
// bypasses the hub library reaches it.
#include "hub_raw_chain.h"
#include "hub_test_board.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Drives the hub model through whole-chain scans and compares what comes back with the node set
// behind it. The tests share one path: a host IR scan selects the hub's instruction register, a DR
// scan writes an address and an instruction into it, a second IR scan selects the data path, and
// later DR scans reach whatever is addressed. Address 0 is the hub itself and nodes count from 1,
// so node 1 answers at address 2. What was addressed stays so across host IR scans, which is why
// the order of these steps matters.
constexpr u32 CLEAR_BITS = 64;

// Joins eight 4-bit captures, lowest nibble first: captures 5, 0xA and then six zeros give 0xA5.
// Each call goes on where the previous one stopped, so the caller must have addressed the hub and
// selected the data instruction, and must read the words in order.
u32 read_word(HUB_RAW_CHAIN& raw, u32 tap)
{
    u32 w = 0;
    for (u32 k = 0; k < 8; ++k) w |= static_cast<u32>(value_of(raw.dr(tap, 4, bytes_of(0, 4)), 4)) << (4 * k);
    return w;
}

u32 hub_instruction_code() { return PGM_DEVICE_INDEX::lookup_device("HV5F30")->instr_code(HUB_SYMBOL_INSTRUCTION); }
u32 hub_data_code() { return PGM_DEVICE_INDEX::lookup_device("HV5F30")->instr_code(HUB_SYMBOL_DATA); }

// One set of nodes with the instruction width the hub word must report. In the cases below it
// equals the largest fourth number among the specs, and 1 when there are no nodes.
struct TOPOLOGY_CASE {
    const char* label;
    std::vector<HUB_NODE_SPEC> nodes;
    u32 width;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in a failure instead of
// the raw bytes of the struct.
void PrintTo(const TOPOLOGY_CASE& c, std::ostream* os) { *os << c.label << " (" << c.nodes.size() << " nodes)"; }

class HubEnumeration : public ::testing::TestWithParam<TOPOLOGY_CASE> {};

TEST_P(HubEnumeration, RawScansReadTheHubWordAndEveryNodeWord)
{
    const TOPOLOGY_CASE& c = GetParam();
    HUB_TEST_BOARD t(c.nodes);
    HUB_RAW_CHAIN raw(t.board, t.record.chain);
    const u32 tap = HUB_TEST_BOARD::FPGA_TAP;

    ASSERT_EQ(raw.load_ir(tap, hub_instruction_code()), SCX_OK);
    // 64 zeros are more than the instruction register holds, so it ends up all zero whatever its
    // length in this topology. That addresses the hub and makes the following data scans return
    // information nibbles.
    raw.dr(tap, CLEAR_BITS, std::vector<u8>(CLEAR_BITS / 8, 0));
    ASSERT_EQ(raw.load_ir(tap, hub_data_code()), SCX_OK);

    EXPECT_EQ(read_word(raw, tap), expected_hub_word(c.width, static_cast<u32>(c.nodes.size()), 1));
    // Node words follow the hub word in the order of the specs. No IR scan may come between them,
    // as the reads continue through one window.
    for (const HUB_NODE_SPEC& s : c.nodes) EXPECT_EQ(read_word(raw, tap), expected_node_word(s)) << "node id " << s.node_id;
    // Eight 4-bit scans per word, nothing else under the data instruction.
    EXPECT_EQ(t.fpga.hub().info_reads(), 8 * (c.nodes.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Topologies, HubEnumeration,
    ::testing::Values(TOPOLOGY_CASE{"three_nodes", {{4, 2, 0, 12}, {11, 1, 3, 8}, {113, 3, 1, 5}}, 12},
                      TOPOLOGY_CASE{"one_node", {{5, 6, 0, 6}}, 6},
                      TOPOLOGY_CASE{"foreign_maker_wide_instance", {{24, 31, 255, 9, 0x7FF}, {12, 0, 1, 4}}, 9},
                      TOPOLOGY_CASE{"no_nodes", {}, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HubModel, WritingTheInstructionRegisterRestartsTheInformationWindow)
{
    HUB_TEST_BOARD t;
    HUB_RAW_CHAIN raw(t.board, t.record.chain);
    const u32 tap = HUB_TEST_BOARD::FPGA_TAP;
    ASSERT_EQ(raw.load_ir(tap, hub_instruction_code()), SCX_OK);
    raw.dr(tap, CLEAR_BITS, std::vector<u8>(CLEAR_BITS / 8, 0));
    ASSERT_EQ(raw.load_ir(tap, hub_data_code()), SCX_OK);
    // Stops in the middle of the hub word. If the next write did not restart the window, read_word
    // would begin with the fourth nibble and the comparison would fail.
    for (u32 k = 0; k < 3; ++k) raw.dr(tap, 4, bytes_of(0, 4));

    ASSERT_EQ(raw.load_ir(tap, hub_instruction_code()), SCX_OK);
    raw.dr(tap, CLEAR_BITS, std::vector<u8>(CLEAR_BITS / 8, 0));
    ASSERT_EQ(raw.load_ir(tap, hub_data_code()), SCX_OK);
    EXPECT_EQ(read_word(raw, tap), expected_hub_word(12, 3, 1));
}

// A hub with the option takes an all-ones write of its instruction register (of any
// length) as enumeration; without it, all ones are an ordinary node address and
// instruction, and the information window stays unread.
TEST(HubModel, AllOnesEnumerateOnlyWithTheOption)
{
    for (const bool option : {true, false}) {
        SCOPED_TRACE(option);
        HUB_TEST_BOARD t;
        t.fpga.hub().set_enumerate_on_ones(option);
        HUB_RAW_CHAIN raw(t.board, t.record.chain);
        const u32 tap = HUB_TEST_BOARD::FPGA_TAP;
        ASSERT_EQ(raw.load_ir(tap, hub_instruction_code()), SCX_OK);
        // 32 ones overfill the 14-bit register. Read as an ordinary write they mean address 3 and
        // instruction 0xFFF.
        raw.dr(tap, 32, std::vector<u8>(4, 0xFF));
        ASSERT_EQ(raw.load_ir(tap, hub_data_code()), SCX_OK);
        if (option) {
            EXPECT_EQ(read_word(raw, tap), expected_hub_word(12, 3, 1));
        } else {
            EXPECT_NE(read_word(raw, tap), expected_hub_word(12, 3, 1));
            EXPECT_EQ(t.fpga.hub().info_reads(), 0u);
        }
    }
}

// The expected capture is the status, with the grant mask ORed in unless the grant is withheld,
// cut to the node's 12 bits: 0x0A5 with 0x800 gives 0x8A5, and 0x1234 gives 0x234.
struct STATUS_CASE {
    u32 status;
    u32 grant_mask;
    bool never_grant;
    u32 expected;
};

// GoogleTest accepts only letters, digits and underscores in a case name, and names must be
// unique. The first two cases differ in the grant alone, so it has to be part of the name.
std::string status_case_name(const STATUS_CASE& c)
{
    std::ostringstream s;
    s << std::hex << std::uppercase << "status_" << c.status << "_grant_mask_" << c.grant_mask
      << (c.never_grant ? "_never_granted" : "_granted");
    return s.str();
}

void PrintTo(const STATUS_CASE& c, std::ostream* os)
{
    *os << status_case_name(c) << ", captures 0x" << std::hex << std::uppercase << c.expected;
}

class HubStatusCapture : public ::testing::TestWithParam<STATUS_CASE> {};

// A capture of the instruction register reads the status of the node addressed at
// that moment: the first scan of a request still sees the hub itself (0).
TEST_P(HubStatusCapture, InstructionRegisterCapturesTheAddressedNodesStatus)
{
    const STATUS_CASE& c = GetParam();
    VB_BOARD board;
    VB_REGISTER_NODE_PARAMS p;
    p.instruction_width = 12;
    p.status = c.status;
    p.grant_mask = c.grant_mask;
    VB_REGISTER_NODE node(p);
    node.set_never_grant(c.never_grant);
    VB_HUB_HOST_DEVICE fpga(hub_host_params("HV5F30"));
    fpga.hub().add_node(node);
    board.add_device(fpga);
    SCX_HARDWARE_REGISTRATION reg(4801, "USB-Vextor [GRANT]", board);
    SCX_HARDWARE rec{};
    ASSERT_EQ(scx_find_hardware(4801, &rec, 0), SCX_OK);
    // Declared last and so destroyed first: the chain is unlocked and closed while the
    // registration and the board still exist.
    HUB_RAW_CHAIN raw(board, rec.chain);

    ASSERT_EQ(raw.load_ir(0, hub_instruction_code()), SCX_OK);
    // 0x1FFF in 13 bits: address 1 above twelve instruction bits.
    const u32 request = (1u << 12) | 0xFFF;  // one address bit for one node
    EXPECT_EQ(value_of(raw.dr(0, 13, bytes_of(request, 13)), 13), 0u);
    const u64 second = value_of(raw.dr(0, 13, bytes_of(request, 13)), 13);
    EXPECT_EQ(second & 0xFFF, c.expected);
    EXPECT_EQ(second >> 12, 1u) << "the address field reads the addressed node";
}

INSTANTIATE_TEST_SUITE_P(Cases, HubStatusCapture,
                         ::testing::Values(STATUS_CASE{0x0A5, 0x800, false, 0x8A5},
                                           STATUS_CASE{0x0A5, 0x800, true, 0x0A5},
                                           STATUS_CASE{0x3C0, 0x000, true, 0x3C0},
                                           STATUS_CASE{0x1234, 0, false, 0x234}),
                         [](const auto& info) { return status_case_name(info.param); });

TEST(HubModel, DataScansReachOnlyTheAddressedNode)
{
    HUB_TEST_BOARD t;
    HUB_RAW_CHAIN raw(t.board, t.record.chain);
    const u32 tap = HUB_TEST_BOARD::FPGA_TAP;
    const u64 value = 0xA5C3F00F1Eull;

    ASSERT_EQ(raw.load_ir(tap, hub_instruction_code()), SCX_OK);
    raw.dr(tap, 14, bytes_of((2u << 12) | 2u, 14));  // node 1 (address 2), instruction 2: 40 bits
    ASSERT_EQ(raw.load_ir(tap, hub_data_code()), SCX_OK);
    raw.dr(tap, 40, bytes_of(value, 40));
    // This scan shifts zeros in while the value comes out, so it updates the register too. Hence
    // the two updates expected below for one value written.
    EXPECT_EQ(value_of(raw.dr(tap, 40, bytes_of(0, 40)), 40), value);

    EXPECT_EQ(t.node(1).instruction_history(), std::vector<u32>{2});
    EXPECT_EQ(t.node(1).update_count(2), 2u);
    for (u32 other : {0u, 2u}) {
        EXPECT_TRUE(t.node(other).instruction_history().empty()) << other;
        EXPECT_EQ(t.node(other).update_count(1) + t.node(other).update_count(2), 0u) << other;
    }
}

TEST(HubModel, AbsentHubAnswersNothing)
{
    HUB_TEST_BOARD t;
    t.fpga.hub().set_present(false);
    HUB_RAW_CHAIN raw(t.board, t.record.chain);
    const u32 tap = HUB_TEST_BOARD::FPGA_TAP;
    ASSERT_EQ(raw.load_ir(tap, hub_instruction_code()), SCX_OK);
    raw.dr(tap, CLEAR_BITS, std::vector<u8>(CLEAR_BITS / 8, 0));
    ASSERT_EQ(raw.load_ir(tap, hub_data_code()), SCX_OK);
    const u32 h = read_word(raw, tap);
    // Compares bits 8 to 17 only, which must not hold 0x6E; the other bits are left open.
    EXPECT_NE(h & 0x3FF00, 0x6E00u);
}

// Symbol 28 (leave loader mode, start configuration from flash) belongs to the FPGA,
// not to the hub: the host model receives it and the hub keeps its node addressed.
TEST(HubModel, LeaveLoaderInstructionReachesTheHostAndNotTheHub)
{
    HUB_TEST_BOARD t;
    const u32 leave_loader = PGM_DEVICE_INDEX::lookup_device("HV5F30")->instr_code(28);
    HUB_RAW_CHAIN raw(t.board, t.record.chain);
    const u32 tap = HUB_TEST_BOARD::FPGA_TAP;
    ASSERT_EQ(raw.load_ir(tap, hub_instruction_code()), SCX_OK);
    raw.dr(tap, 14, bytes_of((3u << 12) | 1u, 14));  // node 2 (address 3), instruction 1
    // Taken before the host instruction changes, so that an update caused by the 8-bit scan would
    // show as a difference.
    const u32 updates = t.node(2).update_count(1);
    ASSERT_EQ(raw.load_ir(tap, leave_loader), SCX_OK);
    raw.dr(tap, 8, bytes_of(0xA5, 8));

    EXPECT_EQ(t.board.tap(tap).instruction(), leave_loader);
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(t.fpga.instruction_history().empty());
    EXPECT_EQ(t.fpga.instruction_history().back(), leave_loader);
    EXPECT_EQ(t.fpga.hub().current_address(), 3u);
    EXPECT_EQ(t.fpga.hub().current_instruction(), 1u);
    EXPECT_EQ(t.node(2).update_count(1), updates) << "the scan under symbol 28 reached no node";
    EXPECT_EQ(t.node(2).instruction_history(), std::vector<u32>{1});
}

TEST(HubModel, TestLogicResetAddressesTheHubAgain)
{
    HUB_TEST_BOARD t;
    {
        HUB_RAW_CHAIN raw(t.board, t.record.chain);
        ASSERT_EQ(raw.load_ir(HUB_TEST_BOARD::FPGA_TAP, hub_instruction_code()), SCX_OK);
        raw.dr(HUB_TEST_BOARD::FPGA_TAP, 14, bytes_of((3u << 12) | 1u, 14));
    }
    EXPECT_EQ(t.fpga.hub().current_address(), 3u);
    const u32 resets = t.node(2).resets();
    // Five clocks with TMS high reach Test-Logic-Reset from any TAP state. Clocks spent staying
    // there must not count again: the node expects exactly one more reset.
    for (int i = 0; i < 5; ++i) t.board.clock(true, false);
    EXPECT_EQ(t.fpga.hub().current_address(), 0u);
    EXPECT_EQ(t.fpga.hub().current_instruction(), 0u);
    EXPECT_EQ(t.node(2).resets(), resets + 1);
}

}  // namespace
