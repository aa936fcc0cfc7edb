// Idle clocks behind the hub: a node that takes every batch sees each as it comes; a node
// that only measures idle time reads the hub's count, which must equal what it would
// have summed itself, on the board's fast path and edge by edge alike.
#include "support/board_twins.h"
#include "support/same_tap_counters.h"
#include "virtual_board/hub/vb_debug_hub.h"
#include "virtual_board/hub/vb_hub_host_device.h"
#include "virtual_board/hub/vb_register_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace {

class IDLE_RECORDER : public VB_HUB_NODE {
public:
    u32 node_id() const override { return 9; }
    u32 version() const override { return 1; }
    u32 instruction_width() const override { return 4; }
    void run_test_idle(u64 clocks) override { batches.push_back(clocks); }
    u64 total() const { return std::accumulate(batches.begin(), batches.end(), u64{0}); }
    std::vector<u64> batches;
};

TEST(HubIdleClocks, TakersSeeEveryBatchAndCountersCountFromTheirAdding)
{
    VB_DEBUG_HUB hub(0x0E8, 0x0E9);
    IDLE_RECORDER recorder;
    VB_REGISTER_NODE early;
    VB_REGISTER_NODE late;
    hub.add_node(recorder);
    hub.add_node(early);
    hub.run_test_idle(5);
    hub.add_node(late);
    for (u64 clocks : {7u, 0u, 3u})
        hub.run_test_idle(clocks);

    EXPECT_EQ(recorder.batches, (std::vector<u64>{5, 7, 0, 3}));
    EXPECT_EQ(early.rti_clocks(), 15u);
    EXPECT_EQ(late.rti_clocks(), 10u);
    EXPECT_EQ(hub.idle_clocks(), 15u);

    // Without a hub, the clocks handed to the node directly count.
    VB_REGISTER_NODE alone;
    alone.run_test_idle(4);
    alone.run_test_idle(9);
    EXPECT_EQ(alone.rti_clocks(), 13u);
}

// An SRAM FPGA hands an idle batch on only when someone hears it; a node that takes
// batches, added to its hub after the device has run, hears every batch from then on,
// and its STARTUP instruction does not keep the hub's nodes from theirs.
TEST(HubIdleClocks, FpgaHostHandsBatchesToANodeAddedLate)
{
    VB_FPGA_SRAM_PARAMS params;
    VB_FPGA_SRAM_MODEL fpga(params);
    VB_REGISTER_NODE counter;
    fpga.hub().add_node(counter);
    fpga.update_ir(params.ins_idcode);
    fpga.run_test_idle(5);
    IDLE_RECORDER recorder;
    fpga.hub().add_node(recorder);
    fpga.run_test_idle(7);
    fpga.update_ir(params.ins_startup);
    fpga.run_test_idle(11);
    fpga.update_ir(params.ins_idcode);
    fpga.run_test_idle(2);

    EXPECT_EQ(recorder.batches, (std::vector<u64>{7, 11, 2}));
    EXPECT_EQ(counter.rti_clocks(), 25u);
    EXPECT_EQ(fpga.hub().idle_clocks(), 25u);
}

// A kind built on the SRAM FPGA that does more with an idle batch than its base.
class IDLE_SUMMING_FPGA : public VB_FPGA_SRAM_MODEL {
public:
    using VB_FPGA_SRAM_MODEL::VB_FPGA_SRAM_MODEL;
    void run_test_idle(u64 clocks) override
    {
        heard += clocks;
        VB_FPGA_SRAM_MODEL::run_test_idle(clocks);
    }
    u64 heard = 0;
};

// Scans of both devices with idle runs of many lengths between them.
void scans_and_idle(SCAN_SCRIPT& script, u32 rounds)
{
    script.ir_scan(20, 0x059 | u64{0x3FF} << 10, 3);
    for (u32 k = 0; k < rounds; ++k) {
        script.dr_scan(33, 0x1234567u * (k + 1), k % 3 == 0, (k * 29) % 140);
        if (k % 4 == 1) script.ir_scan(20, 0x3FF | u64{0x059} << 10, k);
    }
}

// Whoever hears idle clocks on an SRAM FPGA hears each of the board's: the hub's count
// (which the TAP may keep without calling the device), a node that measures on it, a node
// that takes batches added after the device has run, and a kind built on the device,
// whose own hook hears every batch; on the fast path and edge by edge alike.
TEST(HubIdleClocks, EveryHearerOfAnFpgaHearsEveryIdleClockOfTheBoard)
{
    struct CHAIN {
        VB_BOARD board;
        VB_FPGA_SRAM_MODEL plain{VB_FPGA_SRAM_PARAMS{}};
        IDLE_SUMMING_FPGA built{VB_FPGA_SRAM_PARAMS{}};
        VB_REGISTER_NODE measured;
        IDLE_RECORDER recorder;
        CHAIN()
        {
            plain.hub().add_node(measured);
            board.add_device(plain);
            board.add_device(built);
        }
    };
    CHAIN fast, edges;
    edges.board.set_fast_path(false);
    SCAN_SCRIPT first(3);
    first.walk({true, true, true, true, true, false});
    scans_and_idle(first, 24);
    ASSERT_TRUE(clock_twins(fast.board, edges.board, first.tms, first.tdi).sequence_taken);
    const u64 before = fast.board.counters().rti_cycles;
    fast.plain.hub().add_node(fast.recorder);
    edges.plain.hub().add_node(edges.recorder);
    SCAN_SCRIPT second(4);
    scans_and_idle(second, 24);
    const TWIN_TDO tdo = clock_twins(fast.board, edges.board, second.tms, second.tdi);

    ASSERT_TRUE(tdo.sequence_taken);
    EXPECT_EQ(tdo.fast, tdo.edges);
    expect_same_tap_counters(fast.board.counters(), edges.board.counters());
    for (CHAIN* chain : {&fast, &edges}) {
        const u64 all = chain->board.counters().rti_cycles;
        EXPECT_GT(before, 1000u);
        EXPECT_GT(all - before, 1000u);
        EXPECT_EQ(chain->plain.hub().idle_clocks(), all);
        EXPECT_EQ(chain->measured.rti_clocks(), all);
        EXPECT_EQ(chain->recorder.total(), all - before);
        EXPECT_EQ(chain->built.heard, all);
        EXPECT_EQ(chain->built.hub().idle_clocks(), all);
    }
}

// A host with the recorder and a register node behind its hub, driven by one TMS/TDI
// script: IR and DR scans with idle runs of many lengths between them.
constexpr u32 IR_LENGTH = 10;
constexpr u64 HUB_DATA = 0x0E8, HUB_INSTRUCTION = 0x0E9;
constexpr u32 REGISTER_INSTRUCTION = 0x5A;
constexpr u32 REGISTER_BITS = 12;

struct RIG {
    VB_BOARD board;
    IDLE_RECORDER recorder;
    VB_REGISTER_NODE node;
    VB_HUB_HOST_DEVICE host{VB_HUB_HOST_PARAMS{"HOST", IR_LENGTH, std::nullopt, 0x059, HUB_DATA, HUB_INSTRUCTION, 1}};
    RIG()
    {
        node.add_register(REGISTER_INSTRUCTION, REGISTER_BITS);
        host.hub().add_node(recorder);
        host.hub().add_node(node);
        board.add_device(host);
    }
};

struct SCRIPT {
    std::vector<bool> tms, tdi;
    std::mt19937 random{5};
    void add(bool tms_level, bool tdi_level)
    {
        tms.push_back(tms_level);
        tdi.push_back(tdi_level);
    }
    void idle(u32 n)
    {
        for (u32 i = 0; i < n; ++i) add(false, random() % 2 != 0);
    }
    // From Run-Test/Idle through a scan of `value` back to Run-Test/Idle.
    void scan(bool ir, u64 value, u32 bits)
    {
        add(true, false);
        if (ir) add(true, false);
        add(false, false);  // capture
        add(false, false);  // into shift
        for (u32 i = 0; i < bits; ++i) add(i + 1 == bits, ((value >> i) & 1u) != 0);
        add(true, false);   // update
        add(false, false);  // idle
    }
};

TEST(HubIdleClocks, CountedIdleMatchesTheBatchesOnTheFastPathAndEdgeByEdge)
{
    SCRIPT script;
    for (u32 i = 0; i < 6; ++i) script.add(true, false);  // reset
    script.add(false, false);
    script.scan(true, HUB_INSTRUCTION, IR_LENGTH);
    script.idle(37);
    // Hub instruction register: node 2 (the register node), its instruction in the low 8 bits.
    script.scan(false, (u64{2} << 8) | REGISTER_INSTRUCTION, IR_LENGTH);
    script.scan(true, HUB_DATA, IR_LENGTH);
    for (u32 k = 0; k < 12; ++k) {
        script.idle((k * 37) % 150);
        script.scan(false, 0x9A5u + 97 * k, REGISTER_BITS);
    }
    script.idle(300);
    RIG bulk;
    RIG edges;
    edges.board.set_fast_path(false);
    const TWIN_TDO tdo = clock_twins(bulk.board, edges.board, script.tms, script.tdi);

    ASSERT_TRUE(tdo.sequence_taken);
    EXPECT_EQ(tdo.fast, tdo.edges);
    expect_same_tap_counters(bulk.board.counters(), edges.board.counters());
    for (RIG* rig : {&bulk, &edges}) {
        EXPECT_GT(rig->recorder.total(), 1000u);
        EXPECT_EQ(rig->node.rti_clocks(), rig->recorder.total());
        EXPECT_EQ(rig->host.hub().idle_clocks(), rig->recorder.total());
        EXPECT_EQ(rig->node.update_count(REGISTER_INSTRUCTION), 12u);
    }
    EXPECT_EQ(bulk.recorder.total(), edges.recorder.total());
    EXPECT_EQ(bulk.node.register_bits(REGISTER_INSTRUCTION), edges.node.register_bits(REGISTER_INSTRUCTION));
    EXPECT_EQ(bulk.node.register_bits(REGISTER_INSTRUCTION), vb_bits_of(0x9A5u + 97 * 11, REGISTER_BITS));
}

}  // namespace
