// A configuration device on the older path with a plain cable: each word's record is
// shifted again until the device's status says it took it (the client repeats the scan
// in one call). With nothing watching, the repeated scans go to the cable one sequence
// each; with the log on, as the scans of the call. Both must reach the board alike.
#include "flash_rig.h"

#include "base_settings/cfg_settings.h"
#include "support/same_tap_counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr u32 DATA_WORDS = 300;
// At 30 MHz a scan is shorter than a word's programming time: the records are repeated.
constexpr u32 TCK_HZ = 30'000'000;

// The configuration device between two devices in bypass.
struct ONE_DEVICE {
    explicit ONE_DEVICE(bool logged) : before(rig.add_other("GEN-X8")), device(rig.add_ashcombe("ASH-F04", 0x00A4))
    {
        rig.add_other("GEN-X8");
        cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        rig.hardware_name = "NetCable [10.0.0.7]";
        rig.board.parameters().set("JtagClock", TCK_HZ);
        rig.board.log().set_enabled(logged);
        rig.write_ashcombe_file(1, 9, PGM_OP_PROGRAM | PGM_OP_VERIFY, {{0, DATA_WORDS}});
    }
    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    VB_BASIC_DEVICE& before;
    VB_ASHCOMBE_MODEL& device;
};

TEST(AshcombeBatchedWords, TheRepeatedRecordsReachTheBoardAsTheWatchedOnes)
{
    ONE_DEVICE logged(true);
    ASSERT_TRUE(logged.rig.engage());
    // Made after the first engage: each rig hears the messages of its own run.
    ONE_DEVICE quiet(false);
    ASSERT_TRUE(quiet.rig.engage());
    // The records were shifted again while the device was busy.
    u64 repeated = 0;
    for (const SCX_LOG_ENTRY* e : logged.rig.board.log().calls("scx_access_dr_repeat_multiple"))
        repeated += e->args.back() - 1;
    EXPECT_GT(repeated, DATA_WORDS);
    const VB_COUNTERS a = logged.rig.board.counters(), b = quiet.rig.board.counters();
    expect_same_traffic(a, b);
    EXPECT_EQ(a.client_calls, b.client_calls);
    EXPECT_EQ(logged.rig.board.now_ns(), quiet.rig.board.now_ns());
    EXPECT_EQ(logged.device.words(), quiet.device.words());
    EXPECT_TRUE(quiet.device.words() == quiet.rig.ashcombe_programmed(1));
    EXPECT_EQ(logged.device.words_programmed(), quiet.device.words_programmed());
    EXPECT_EQ(logged.device.core().instruction_history(), quiet.device.core().instruction_history());
    EXPECT_EQ(logged.rig.texts_between(), quiet.rig.texts_between());
}

}  // namespace
