// Active serial: the progress a host sees runs from 0 to 100 and never goes back
// within one engage, through erase, blank check, program and verify.
#include "asc_rig.h"

#include "base_settings/cfg_settings.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;

}  // namespace

TEST(ActiveSerialProgress, NeverGoesBackWithinOneEngage)
{
    for (const char* sector_mode : {"off", "on"}) {
        SCOPED_TRACE(sector_mode);
        CFG_SCOPED_RESET settings;
        cfg_set_value("dorv_asc_sector_mode", sector_mode);  // off: bulk erase, one step per poll pass
        ASC_RIG rig("VANQS16", "ASC-S16");
        const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 600 * 1024, 3);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file(
            "ASC-S16", PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY, image)));
        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        ASSERT_GE(rig.progress.size(), 10u);
        EXPECT_TRUE(std::is_sorted(rig.progress.begin(), rig.progress.end()))
            << testing::PrintToString(rig.progress);
        EXPECT_EQ(rig.progress.back(), 100u);
        EXPECT_TRUE(rig.cable_released());
    }
}
