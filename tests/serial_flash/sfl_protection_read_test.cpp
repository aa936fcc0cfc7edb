// A status read that fails while the serial flash loader checks the flash's block
// protection fails the erase with the read's own message: nothing is erased on a
// guess that the flash is unprotected.
#include "sfl_rig.h"

#include <gmock/gmock.h>

#include <string>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 NODE_STATUS_CAPTURE = 0x200;  // the enhanced loader's 8-bit register read
constexpr u32 NODE_LEGACY_STREAM = 0x008;

struct CASE {
    const char* what;
    u32 version;
    bool bulk_flow;       // perform_enhanced_asc_bulk_erase
    u32 node_instruction;
    u32 nth;              // the status read is the nth scan under that instruction
};

}  // namespace

TEST_F(SFL_TEST, AFailedProtectionReadFailsTheEraseWithItsMessage)
{
    const CASE cases[] = {
        {"enhanced loader, bulk erase", 1, true, NODE_STATUS_CAPTURE, 1},
        {"speed-mode loader, bulk erase", 2, true, NODE_STATUS_CAPTURE, 1},
        {"speed-mode loader, sector flow", 2, false, NODE_STATUS_CAPTURE, 1},
        // The plain loader reads the silicon ID through the same stream first.
        {"plain loader", 0, true, NODE_LEGACY_STREAM, 2},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CFG_SCOPED_RESET settings;
        cfg_set_value("perform_enhanced_asc_bulk_erase", c.bulk_flow ? "on" : "off");
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        VB_SFL_LOADER_PARAMS loader;
        loader.version = c.version;
        rig.add_fpga(loader, {"VANQS4"});
        rig.set_file(0, "ASC-S4", EPV, SFL_RIG::make_image(4 * MBIT, 3000, 2));
        u32 seen = 0;
        rig.node(0).set_instruction_listener([&](u32 instruction) {
            if (instruction == c.node_instruction && ++seen == c.nth)
                rig.board.faults().fail_call("scx_access_dr", 7, 1);
        });

        EXPECT_FALSE(rig.engage());
        EXPECT_GE(seen, c.nth);
        EXPECT_THAT(rig.texts(), testing::Contains("Unexpected error in JTAG server -- error code 7"));
        EXPECT_THAT(rig.texts(), testing::Not(testing::Contains(
                                     "Can't erase or program protected sectors in the VANQS/VANQQ device")));
        EXPECT_EQ(rig.texts().back(), "Operation failed");
        const auto& counters = rig.flash(0).counters();
        EXPECT_EQ(counters.bulk_erases + counters.sector_erases + counters.subsector_erases + counters.page_programs,
                  0u);
        EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
        EXPECT_TRUE(rig.handles_released());
    }
}
