// The serial flash loader through the board: engage, then the flash read back and
// compared with the file, the messages in order and the progress.
#include "sfl_rig.h"

#include "engine/dorv_messages.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;

VB_SFL_LOADER_PARAMS loader(u32 version, u32 chip_selects = 1)
{
    VB_SFL_LOADER_PARAMS p;
    p.version = version;
    p.chip_selects = chip_selects;
    return p;
}

using SflEngage = SFL_TEST;

TEST_F(SflEngage, SpeedModeLoaderProgramsAndVerifiesA64MbitFlash)
{
    SFL_RIG rig;
    rig.add_fpga(loader(2), {"VANQS64"});
    rig.add_other();
    const auto image = SFL_RIG::make_image(64 * MBIT, 200 * 1024, 1);
    rig.set_file(0, "ASC-S64", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    cfg_set_user_ini_int_value(81, 1);

    EXPECT_TRUE(rig.engage());
    const std::vector<std::string> expected = {
        "Start Serial Flash Loader programming",
        "Device 1 silicon ID is 0x16",
        "Erasing ASP configuration device(s)",
        "Programming device(s)",
        "Performing CRC verification on device(s)",
        "End Serial Flash Loader programming",
        "Successfully performed operation(s)",
    };
    EXPECT_EQ(rig.texts(), expected);
    EXPECT_EQ(rig.read_back(0, image.size()), image);
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
    EXPECT_TRUE(rig.handles_released());
}

}  // namespace
