// The unified algorithm end to end through the board: an FPGA configured through its
// secure device manager in a chain with a classic FPGA and a bypassed device, the
// flash behind the SDM, and the chain changes a configuration makes.
#include "unified_rig.h"

#include "prog_fileio/pgm_device_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

using ::testing::ElementsAre;

u32 sdm_fabric_word(const UNIFIED_RIG& rig, std::size_t k)
{
    const std::vector<u8>& memory = rig.sdm->configuration_memory();
    return memory.at(k);
}

bool chain_unlocked(UNIFIED_RIG& rig)
{
    return rig.board.sessions().idle();
}

TEST(UnifiedEngage, SdmFpgaClassicFpgaAndBypassedDeviceAreConfiguredOnce)
{
    UNIFIED_RIG rig;
    rig.write_sdm_file();
    rig.write_classic_file();

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    // The SDM device holds its fabric section and runs it; configured once.
    EXPECT_TRUE(rig.sdm->user_mode());
    EXPECT_TRUE(rig.sdm->conf_done());
    EXPECT_EQ(rig.sdm->configurations(), 1u);
    const std::vector<u8>& fabric = rig.stream.sections.at(1).data;
    EXPECT_TRUE(std::equal(fabric.begin(), fabric.end(), rig.sdm->configuration_memory().begin()));
    EXPECT_EQ(rig.sdm->program_count(), 0u) << "the SDM device got no PROGRAM instruction";
    // The classic FPGA went through JTAG SRAM configuration.
    EXPECT_TRUE(rig.classic->user_mode());
    EXPECT_EQ(rig.classic->valid_images(), 1u);
    EXPECT_THAT(rig.texts_between(), ElementsAre("Configuring device index 2", testing::StartsWith("Device 2 contains JTAG ID code 0x"),
                                                 "Configuration succeeded -- 1 device(s) configured",
                                                 "Successfully performed operation(s)"));
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(chain_unlocked(rig));
    (void)sdm_fabric_word;
}

}  // namespace
