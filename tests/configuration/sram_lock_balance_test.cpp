// The SRAM road gives back exactly the locks it took, and the chain's device
// selection survives the check of every device's CONF_DONE.
#include "sram_rig.h"

#include "configuration/dorv_sram_algorithm.h"
#include "engine/dorv_jtag.h"

#include <gtest/gtest.h>

namespace {

using TEXTS = std::vector<std::string>;

class SramLockBalance : public SRAM_SETTINGS_TEST {};

// The device lock refused to init: nothing to give back, and the user learns who holds it.
TEST_F(SramLockBalance, RefusedDeviceLockIsNeverUnlocked)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
    rig.write_file(0, 3);
    // The first lock of the road with pack style 1 is init's.
    rig.board.faults().fail_call("scx_lock", 43, 1, "Other App");

    EXPECT_FALSE(rig.engage());

    EXPECT_EQ(rig.texts_between(), (TEXTS{"Configuring device index 1",
                                          "Application Other App is using the target device", "Operation failed"}));
    EXPECT_EQ(rig.board.sessions().unbalanced_unlocks(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    EXPECT_EQ(fpga.program_count(), 0u);
    EXPECT_FALSE(fpga.conf_done());
}

// Every other road through the download takes and gives back one lock per device.
TEST_F(SramLockBalance, EveryRoadThroughTheDownloadIsBalanced)
{
    struct CASE {
        const char* what;
        std::function<void(SRAM_RIG&)> fault;
        bool result;
    };
    const std::vector<CASE> cases = {
        {"configured", [](SRAM_RIG&) {}, true},
        {"hardware name unreadable", [](SRAM_RIG& r) { r.board.faults().fail_call("scx_print_hardware_name", 86); },
         false},
        {"shift fails", [](SRAM_RIG& r) { r.board.faults().fail_call("scx_access_dr_multiple", 86, 3); }, false},
        {"second device refused its lock", [](SRAM_RIG& r) { r.board.faults().fail_call("scx_lock", 43, 2); },
         false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SRAM_RIG rig;
        rig.add_fpga("HV5F30");
        rig.add_fpga("HV5F60");
        rig.write_file(0, 3);
        rig.write_file(1, 4);
        c.fault(rig);
        EXPECT_EQ(rig.engage(), c.result);
        EXPECT_EQ(rig.board.sessions().unbalanced_unlocks(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST_F(SramLockBalance, CheckOfEveryDeviceLeavesTheWholeChainSelected)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& first = rig.add_fpga("HV5F30");
    VB_FPGA_SRAM_MODEL& second = rig.add_fpga("HV5F60");
    rig.write_file(0, 8);
    rig.write_file(1, 9);
    ASSERT_TRUE(rig.engage());
    ASSERT_TRUE(first.conf_done() && second.conf_done());

    DORV_JTAG_CHAIN jtag(rig.chain().elements());
    DORV_JTAG_SRAM_ALGORITHM sram(&rig.programmer, &jtag, rig.programmer.get_chain_id());
    ASSERT_TRUE(sram.init_lock_devices());
    EXPECT_EQ(sram.check_conf_done(DORV_ALGORITHM::ALL_DEVICES), 2u);
    EXPECT_TRUE(sram.op_mask_at(0).active());
    EXPECT_TRUE(sram.op_mask_at(1).active());
    u32 after = 1, ir_after = 1, before = 1, ir_before = 1;
    jtag.get_padding(after, ir_after, before, ir_before);
    EXPECT_EQ((std::vector<u32>{after, ir_after, before, ir_before}), (std::vector<u32>{0, 0, 0, 0}));
    EXPECT_EQ(sram.n_active_devices(~0u, false, false), 2u);
    // Both status registers were read on the board.
    EXPECT_EQ(std::count(first.instruction_history().begin(), first.instruction_history().end(),
                         first.params().ins_status),
              2);
    sram.unlock_devices(true);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

}  // namespace
