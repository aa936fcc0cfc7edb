// Node traffic through the sld_ calls: what reaches which node, the scans the board
// logs, queued order and captures, idle clocks and waits.
#include "hub_test_board.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// Drives node handles on simulated boards and checks both ends, the calls in the board's log and
// the registers and counters of the node models. The usual path is to open the hub and a node,
// queue an instruction and data scans, flush, and then look at the results, since neither captures
// nor registers can be relied on before the queue has run. Most tests share a board with three
// nodes on a 12-bit instruction field; the stream and status tests build their own around a
// special node.
struct TRAFFIC_CASE {
    u32 node;
    u32 instruction;
    u32 bits;
    // Has to fit in the case's bit count, because the whole value is compared with what is read
    // back.
    u64 value;
};

// The result becomes part of a test name, where googletest accepts only letters, digits and
// underscores. The value is left out, so two cases must differ in node, instruction or bit count
// to keep their names unique.
std::string traffic_case_name(const TRAFFIC_CASE& c)
{
    return "node_" + std::to_string(c.node) + "_instruction_" + std::to_string(c.instruction) + "_" +
           std::to_string(c.bits) + "_bits";
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type.
void PrintTo(const TRAFFIC_CASE& c, std::ostream* os) { *os << traffic_case_name(c) << ", value 0x" << std::hex << c.value; }

class SldNodeTraffic : public ::testing::TestWithParam<TRAFFIC_CASE> {};

TEST_P(SldNodeTraffic, ScansReachTheAddressedNodeOnlyWithOtherDevicesInBypass)
{
    const TRAFFIC_CASE& c = GetParam();
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, c.node, &node), SLD_OK);
    ASSERT_EQ(sld_node_lock_manual(node, 10000), SLD_OK);
    // Clearing after the manual lock keeps the opening traffic out of the log. The lock and unlock
    // expected below therefore belong to the run of the queue, not to the manual lock.
    t.board.log().clear();

    const std::vector<u8> data = bytes_of(c.value, c.bits);
    // The filler is not zero because the first capture is expected to be zero; a buffer that was
    // never written would otherwise pass.
    std::vector<u8> first(data.size(), 0xEE), second(data.size(), 0xEE);
    ASSERT_EQ(sld_node_access_ir(node, c.instruction, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, c.bits, data.data(), first.data(), 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, c.bits, nullptr, second.data(), 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);

    // The words read back: the register's initial zeros, then what was written.
    EXPECT_EQ(value_of(first, c.bits), 0u);
    EXPECT_EQ(value_of(second, c.bits), c.value);
    EXPECT_EQ(value_of(t.node(c.node).register_bits(c.instruction), c.bits), 0u) << "the second scan wrote zeros";
    EXPECT_EQ(t.node(c.node).update_count(c.instruction), 2u);
    // One entry for two data scans: the second scan reuses the instruction already in place.
    EXPECT_EQ(t.node(c.node).instruction_history(), std::vector<u32>{c.instruction});
    for (u32 other = 0; other < t.nodes.size(); ++other) {
        if (other == c.node) continue;
        EXPECT_TRUE(t.node(other).instruction_history().empty()) << other;
        // Registers 1 and 2 are the ones the cases use, so data delivered to a wrong node would be
        // counted here.
        EXPECT_EQ(t.node(other).update_count(1) + t.node(other).update_count(2), 0u) << other;
    }

    // Every scan went to the hub device through its own handle, under its lock: IR 24,
    // its DR, IR 23, two DRs.
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device("HV5F30");
    EXPECT_EQ(t.board.log().functions(),
              (std::vector<std::string>{"scx_lock", "scx_access_ir", "scx_access_dr", "scx_access_ir", "scx_access_dr",
                                        "scx_access_dr", "scx_flush", "scx_unlock"}));
    const auto irs = t.board.log().calls("scx_access_ir");
    ASSERT_EQ(irs.size(), 2u);
    // The first IR scan selects the register that takes the node's address and instruction, the
    // second the path to the node's data. Swapped, the data would be taken for an address.
    EXPECT_EQ(irs[0]->args.at(0), d->instr_code(HUB_SYMBOL_INSTRUCTION));
    EXPECT_EQ(irs[1]->args.at(0), d->instr_code(HUB_SYMBOL_DATA));
    const auto drs = t.board.log().calls("scx_access_dr");
    ASSERT_EQ(drs.size(), 3u);
    EXPECT_EQ(drs[0]->args.at(0), 2u + 12u) << "address bits + instruction width";
    // The address is the node's index plus one. Node 1 with instruction 2 gives (2 << 12) | 2 =
    // 0x2002 in 14 bits.
    EXPECT_EQ(value_of(drs[0]->data, 14), (u64{c.node + 1} << 12) | c.instruction);
    EXPECT_EQ(drs[1]->args.at(0), c.bits);
    for (const VB_LOG_ENTRY& e : t.board.log().entries())
        EXPECT_EQ(e.positions, std::vector<i32>{HUB_TEST_BOARD::FPGA_POSITION}) << e.function;

    // The other TAPs (dummy position included) sit in BYPASS.
    for (u32 tap : {0u, 1u, 3u})
        EXPECT_EQ(t.board.tap(tap).instruction(), vb_ones(t.board.tap(tap).ir_length())) << "tap " << tap;

    EXPECT_EQ(sld_node_unlock(node), SLD_OK);
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub), SLD_OK);
    expect_nothing_left_open(t);
}

// 0x8000000001 sets just the first and last of 40 bits, so a shift by one place or a lost top bit
// shows at once.
INSTANTIATE_TEST_SUITE_P(Cases, SldNodeTraffic,
                         ::testing::Values(TRAFFIC_CASE{0, 1, 16, 0xBEEF}, TRAFFIC_CASE{1, 2, 40, 0xA5C3F00F1Eull},
                                           TRAFFIC_CASE{2, 2, 40, 0x8000000001ull}, TRAFFIC_CASE{2, 1, 16, 0x0001}),
                         [](const auto& info) { return traffic_case_name(info.param); });

TEST(SldNode, QueuedTrafficRunsInOrderAtTheFlush)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);

    const std::vector<u8> a = bytes_of(0x1234, 16), b = bytes_of(0x55AA55AA55ull, 40);
    // The queue keeps pointers to these buffers and fills them when it runs, so they have to live
    // until the flush.
    std::array<u8, 2> back_a{};
    std::array<u8, 5> back_b{};
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, a.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 2, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 40, b.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    // Captures what the first data scan left in register 1, which must have survived the switch to
    // register 2 in between.
    ASSERT_EQ(sld_node_access_dr(node, 16, a.data(), back_a.data(), 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 2, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 40, nullptr, back_b.data(), 0), SLD_OK);
    EXPECT_TRUE(t.node(0).instruction_history().empty()) << "nothing runs before the flush";

    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    // The repeated instructions stay separate entries: nothing is merged or reordered, even though
    // 1 and 2 are each loaded twice.
    EXPECT_EQ(t.node(0).instruction_history(), (std::vector<u32>{1, 2, 1, 2}));
    EXPECT_EQ(value_of({back_a.begin(), back_a.end()}, 16), 0x1234u);
    EXPECT_EQ(value_of({back_b.begin(), back_b.end()}, 40), 0x55AA55AA55ull);
    sld_node_close(node);
    sld_hub_close(hub);
    expect_nothing_left_open(t);
}

TEST(SldNode, TwoNodesOfOneHubKeepTheirOwnInstruction)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 n0 = 0, n2 = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &n0), SLD_OK);
    ASSERT_EQ(sld_node_open(hub, 2, &n2), SLD_OK);
    const std::vector<u8> x = bytes_of(0xCAFE, 16), y = bytes_of(0x0123456789ull, 40);

    // Flushing after each instruction makes the hub really hold node 2's instruction before node
    // 0's data is queued. Without it the test would not show that the address is switched back.
    ASSERT_EQ(sld_node_access_ir(n0, 1, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(n0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(n2, 2, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(n2), SLD_OK);
    // The hub now addresses node 2; node 0's data must still reach node 0 under its instruction 1.
    ASSERT_EQ(sld_node_access_dr(n0, 16, x.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(n0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(n2, 40, y.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(n2), SLD_OK);

    EXPECT_EQ(value_of(t.node(0).register_bits(1), 16), 0xCAFEu);
    EXPECT_EQ(value_of(t.node(2).register_bits(2), 40), 0x0123456789ull);
    // Data sent under the other node's instruction would be counted in these registers.
    EXPECT_EQ(t.node(0).update_count(2), 0u);
    EXPECT_EQ(t.node(2).update_count(1), 0u);
    EXPECT_EQ(t.node(1).instruction_history().size(), 0u);
    sld_hub_close(hub);  // closes both nodes
    expect_nothing_left_open(t);
}

// Loaders that know the hub's layout pass the whole register value {address, instruction}.
TEST(SldNode, InstructionGivenWithTheNodesAddressReachesTheNode)
{
    HUB_TEST_BOARD t;  // 12-bit instruction field, node 2 at address 3
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 2, &node), SLD_OK);
    // The value is 0x3002, address 3 above instruction 2. The node must see a plain 2, so the
    // address may be neither passed on to it nor added a second time.
    ASSERT_EQ(sld_node_access_ir(node, (3u << 12) | 2u, nullptr, 0), SLD_OK);
    const std::vector<u8> v = bytes_of(0x1122334455ull, 40);
    ASSERT_EQ(sld_node_access_dr(node, 40, v.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(t.node(2).instruction_history(), std::vector<u32>{2});
    EXPECT_EQ(value_of(t.node(2).register_bits(2), 40), 0x1122334455ull);
    sld_hub_close(hub);
    expect_nothing_left_open(t);
}

// A node whose data register is a stream: it keeps every bit shifted in and shifts
// out a fixed pattern (bit i is 1 when i % 3 == 0).
class PATTERN_STREAM_NODE : public VB_HUB_NODE {
public:
    u32 node_id() const override { return 4; }
    u32 version() const override { return 2; }
    u32 instruction_width() const override { return 12; }
    // Only instruction 8 selects the stream, under register id 7; with other instructions the node
    // is a bypass.
    VB_DR_SELECTION data_register(u32 instruction) const override
    {
        return instruction == 8 ? VB_DR_SELECTION::stream(7) : VB_DR_SELECTION::bypass();
    }
    // Restarts the output pattern, so a pass begins with a 1 whatever came before. The received
    // bits are kept and pile up over passes.
    void stream_capture(u32, u32 register_id) override
    {
        EXPECT_EQ(register_id, 7u);
        m_out = 0;
        ++m_passes;
    }
    // The offset counts bits, not bytes, so a scan may arrive in pieces that start inside a byte.
    // Bit 10, for example, is bit 2 of byte 1.
    void stream_write(u32, u32, const u8* tdi, u64 offset, u64 n) override
    {
        for (u64 i = 0; i < n; ++i) received.push_back((tdi[(offset + i) / 8] >> ((offset + i) % 8)) & 1u);
    }
    // The pattern position runs on from one call to the next, so the output doesn't depend on how
    // a scan is cut up. Bits outside the requested range keep their value.
    void stream_read(u32, u32, u8* tdo, u64 offset, u64 n) override
    {
        for (u64 i = 0; i < n; ++i, ++m_out) {
            const u64 bit = offset + i;
            const u8 m = static_cast<u8>(1u << (bit % 8));
            tdo[bit / 8] = (m_out % 3 == 0) ? static_cast<u8>(tdo[bit / 8] | m) : static_cast<u8>(tdo[bit / 8] & ~m);
        }
    }
    void stream_update(u32, u32) override { ++m_updates; }

    std::vector<u8> received;
    u32 passes() const { return m_passes; }
    u32 updates() const { return m_updates; }

private:
    u64 m_out = 0;
    u32 m_passes = 0;
    u32 m_updates = 0;
};

TEST(SldNode, StreamNodeSeesEveryBitAndItsOutputComesBack)
{
    VB_BOARD board;
    PATTERN_STREAM_NODE stream;
    VB_HUB_HOST_DEVICE fpga(hub_host_params("HV5F30"));
    add_table_device(board, "GEN-X8");
    fpga.hub().add_node(stream);
    board.add_device(fpga);
    add_table_device(board, "GEN-X8");
    SCX_HARDWARE_REGISTRATION reg(4804, "USB-Vextor [STREAM]", board);
    std::string hw;
    ASSERT_EQ(sld_get_hardware_name(4804, &hw), SLD_OK);
    u32 hub = 0, node = 0;
    // The FPGA is the second device added, so its id is the base plus 1.
    ASSERT_EQ(sld_hub_open(hw.c_str(), SLD_DEVICE_ID_BASE + 1, &hub), SLD_OK);
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);

    constexpr u32 BITS = 2080;
    std::vector<u8> frame(BITS / 8), back(BITS / 8, 0);
    // Since 37 is odd, 256 bytes in a row all differ, starting 5, 42, 79. A dropped or moved byte
    // can't go unnoticed.
    for (u32 i = 0; i < frame.size(); ++i) frame[i] = static_cast<u8>(i * 37 + 5);
    ASSERT_EQ(sld_node_access_ir(node, 8, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, BITS, frame.data(), back.data(), 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);

    // Every bit that passes the TAP reaches the stream: the frame comes after one
    // lead-in bit per other TAP (the BYPASS bits ahead of it on the way from TDI).
    constexpr u32 LEAD_IN = 2;
    // The count is asserted first because the loops below index up to it. The lead-in bits are
    // seen only by the node; the caller's buffer starts at pattern bit 0.
    ASSERT_EQ(stream.received.size(), BITS + LEAD_IN);
    for (u32 i = 0; i < LEAD_IN; ++i) EXPECT_EQ(stream.received[i], 0u);
    for (u32 i = 0; i < BITS; ++i) {
        ASSERT_EQ(stream.received[LEAD_IN + i], (frame[i / 8] >> (i % 8)) & 1u) << "bit " << i;
        ASSERT_EQ((back[i / 8] >> (i % 8)) & 1u, i % 3 == 0 ? 1u : 0u) << "bit " << i;
    }
    EXPECT_EQ(stream.passes(), 1u);
    EXPECT_EQ(stream.updates(), 1u);
    sld_hub_close(hub);
    expect_nothing_left_open(board);
}

TEST(SldNode, InstructionCaptureReadsTheNodeStatus)
{
    for (const bool never_grant : {false, true}) {
        VB_BOARD board;
        VB_REGISTER_NODE_PARAMS p;
        p.node_id = 11;
        p.instruction_width = 8;
        p.status = 0x15;
        // The node adds this bit to its status once it grants: 0x15 | 0x80 = 0x95. A node told
        // never to grant stays at 0x15.
        p.grant_mask = 0x80;
        VB_REGISTER_NODE loader(p);
        loader.set_never_grant(never_grant);
        VB_HUB_HOST_DEVICE fpga(hub_host_params("HV5F30"));
        fpga.hub().add_node(loader);
        board.add_device(fpga);
        SCX_HARDWARE_REGISTRATION reg(4802, "USB-Vextor [STATUS]", board);
        std::string hw;
        ASSERT_EQ(sld_get_hardware_name(4802, &hw), SLD_OK);
        u32 hub = 0, node = 0;
        ASSERT_EQ(sld_hub_open(hw.c_str(), SLD_DEVICE_ID_BASE, &hub), SLD_OK);
        ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
        // All bits start set, so the capture also has to clear those above the node's 8-bit
        // status.
        u32 status = ~0u;
        ASSERT_EQ(sld_node_access_ir(node, 16, &status, 0), SLD_OK);
        // A scan captures before it updates, so the first one can't yet show the effect of the
        // instruction it brings. Both write to the same variable, and the value left is that of
        // the second.
        ASSERT_EQ(sld_node_access_ir(node, 16, &status, 0), SLD_OK);
        ASSERT_EQ(sld_node_flush(node), SLD_OK);
        EXPECT_EQ(status, never_grant ? 0x15u : 0x95u);
        sld_hub_close(hub);
        expect_nothing_left_open(board);
    }
}

TEST(SldNode, IdleClocksAndDelaysReachTheBoard)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 1, &node), SLD_OK);
    // Opening the hub and node may clock the board as well, so the checks below use differences
    // from here.
    const u64 rti_before = t.board.counters().rti_cycles;
    const u64 time_before = t.board.now_ns();
    t.board.log().clear();
    ASSERT_EQ(sld_node_rti(node, 5000), SLD_OK);
    ASSERT_EQ(sld_node_delay(node, 1300), SLD_OK);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);

    // A lower bound, because scans can add idle clocks of their own. The exact 5000 is checked in
    // the log, where it must be a single call.
    EXPECT_GE(t.board.counters().rti_cycles - rti_before, 5000u);
    EXPECT_GE(t.node(1).rti_clocks(), 5000u);
    // The wait is given in microseconds and the board counts nanoseconds, so 1300 becomes
    // 1,300,000.
    EXPECT_GE(t.board.now_ns() - time_before, 1300u * 1000u);
    const auto rti = t.board.log().calls("scx_run_test_idle");
    ASSERT_EQ(rti.size(), 1u);
    EXPECT_EQ(rti[0]->args.at(0), 5000u);
    const auto delay = t.board.log().calls("scx_delay");
    ASSERT_EQ(delay.size(), 1u);
    EXPECT_EQ(delay[0]->args.at(0), 1300u);
    sld_hub_close(hub);
    expect_nothing_left_open(t);
}

TEST(SldNode, UnlockAndCloseRunTheTrafficStillQueued)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_unlock(node), SLD_OK);
    // No flush was called, so the unlock itself must have run the instruction.
    EXPECT_EQ(t.node(0).instruction_history(), std::vector<u32>{1});

    const std::vector<u8> v = bytes_of(0x7777, 16);
    // No instruction is sent again: the node handle still has instruction 1 after the unlock, and
    // the word goes to that register.
    ASSERT_EQ(sld_node_access_dr(node, 16, v.data(), nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(value_of(t.node(0).register_bits(1), 16), 0x7777u);
    sld_hub_close(hub);
    expect_nothing_left_open(t);
}

TEST(SldNode, ALongQueueRunsWithoutWaitingForTheFlush)
{
    HUB_TEST_BOARD t;
    const u32 hub = t.open_hub();
    u32 node = 0;
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    const std::vector<u8> v = bytes_of(0x0F0F, 16);
    const u32 scans = 70000;  // more than a queue holds before it runs on its own
    for (u32 i = 0; i < scans; ++i) ASSERT_EQ(sld_node_access_dr(node, 16, v.data(), nullptr, 0), SLD_OK);
    // No flush has been called yet, so updates seen here come from a run the queue started itself.
    EXPECT_GT(t.node(0).update_count(1), 0u);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    // The exact total shows that no scan was lost or repeated where the queue ran on its own.
    EXPECT_EQ(t.node(0).update_count(1), scans);
    sld_hub_close(hub);
    expect_nothing_left_open(t);
}

}  // namespace
