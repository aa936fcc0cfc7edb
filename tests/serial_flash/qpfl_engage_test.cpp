// The quad-SPI flash loader end to end through the board: one and two flashes,
// erase, program, verify (standard and on-chip), blank check, examine, partitions.
#include "qpfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gmock/gmock.h>

#include <algorithm>

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr u32 KB = 1024;
constexpr u32 MB = 1024 * 1024;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

}  // namespace

TEST_F(QPFL_TEST, OneFlashIsErasedProgrammedAndVerified)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 40 * KB + 100, 1);
    // A programmed flash: erase must clear what the file leaves blank.
    rig.preload(fpga, QPFL_RIG::make_image(1 * MB, 1 * MB, 9), 0, 1 * MB);
    rig.set_file(fpga, "QSPI_8Mb", EPV, image);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.read_back(fpga, 0, 1 * MB), image);
    EXPECT_THAT(rig.texts(), ElementsAre("Performing standard verification on device 1",
                                         "Successfully performed operation(s)"));
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(rig.has_debug("Bulk erase"));
    EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
    EXPECT_TRUE(rig.handles_released());
}

TEST_F(QPFL_TEST, TwoFlashesEachHoldTheirShareAndVerifyOnChip)
{
    cfg_set_value("PGM_PFL_QSPI_MFC", "4");
    cfg_set_user_ini_int_value(81, 1);
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-EF-4", "QNOR-EF-4"});
    const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 70 * KB + 3, 2, 300 * KB);
    rig.set_file(fpga, "QSPI_8Mb", EPV, image);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    // File byte i sits on flash i mod 2 at address i / 2, in shift order.
    EXPECT_EQ(rig.read_back(fpga, 0, 1 * MB), image);
    EXPECT_THAT(rig.texts(), ElementsAre("Performing on-chip verification on device 1",
                                         "Successfully performed operation(s)"));
    EXPECT_TRUE(rig.handles_released());
}

TEST_F(QPFL_TEST, TheNameQueryCountsParallelFlashes)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-128", "QNOR-C2-128"});
    EXPECT_EQ(rig.flash_name(fpga), "QSPI_128Mb*2");
    EXPECT_TRUE(rig.handles_released());
}
