// A part-database flash behind a classic FPGA's serial flash loader, programmed by our
// algorithm library (engine type 8) through the loader node: the flash equals the file
// after engage, verify catches a flipped bit, examine reads the flash back into the
// element, at chip select 0 or 2.
#include "sfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sfl_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using ::testing::ElementsAre;

constexpr u64 MBIT = 1024 * 1024 / 8;

VB_SFL_LOADER_PARAMS loader()
{
    VB_SFL_LOADER_PARAMS p;
    p.version = 2;
    return p;
}

// The element asks for its flash through the part database: the library takes it.
void through_the_library(SFL_RIG& rig, u32 chip_select = 0)
{
    rig.chain()[0]->sdm().use_gfpdb = true;
    rig.chain()[0]->sdm().chip_select = chip_select;
}

using SflUnifiedFlash = SFL_TEST;

TEST_F(SflUnifiedFlash, TheFlashEqualsTheFileAfterProgramAndVerify)
{
    SFL_RIG rig;
    rig.add_fpga(loader(), {"VANQS4"});
    rig.add_other();
    const auto image = SFL_RIG::make_image(4 * MBIT, 96 * 1024, 3);
    rig.set_file(0, "ASC-S4", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    through_the_library(rig);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());

    EXPECT_EQ(rig.read_back(0, image.size()), image);
    // One silicon-ID read per library operation (program, then verify), no loader block.
    EXPECT_THAT(rig.texts(), ElementsAre("Device 1 silicon ID is 0x12", "Erasing ASP configuration device(s)",
                                         "Programming device(s)", "Device 1 silicon ID is 0x12",
                                         "Performing standard verification on device(s)",
                                         "Successfully performed operation(s)"));
    EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(rig.handles_released());
}

TEST_F(SflUnifiedFlash, VerifyCatchesAFlippedBit)
{
    SFL_RIG rig;
    rig.add_fpga(loader(), {"VANQS4"});
    const auto image = SFL_RIG::make_image(4 * MBIT, 32 * 1024, 4);
    rig.set_file(0, "ASC-S4", PGM_OP_PROGRAM, image);
    through_the_library(rig);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    ASSERT_EQ(rig.read_back(0, image.size()), image);

    rig.flash(0).poke(1000, rig.flash(0).peek(1000) ^ 0x10);
    rig.chain()[0]->set_child_operation_mask(PGM_OP_VERIFY, 0);
    rig.recorder.clear();

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts(), ElementsAre("Device 1 silicon ID is 0x12", "Performing standard verification on device(s)",
                                         "Verification failed for device number 1", "Operation failed"));
    EXPECT_TRUE(rig.handles_released());
}

TEST_F(SflUnifiedFlash, AStopFromASecondThreadWhilePagesAreWrittenCancels)
{
    SFL_RIG rig;
    rig.set_flash_time_percent(2);
    rig.add_fpga(loader(), {"VANQS4"});
    const auto image = SFL_RIG::make_image(4 * MBIT, 4 * MBIT, 6);
    rig.set_file(0, "ASC-S4", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    through_the_library(rig);
    bool asked = false;
    rig.on_progress = [&](u32) {
        if (asked || rig.flash(0).counters().page_programs == 0)
            return;
        asked = true;
        std::thread([&] { rig.programmer.set_user_stop(true); }).join();
    };

    EXPECT_FALSE(rig.engage());

    EXPECT_TRUE(asked);
    const std::vector<std::string> texts = rig.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Operation canceled") << testing::PrintToString(texts);
    EXPECT_LT(rig.flash(0).counters().page_programs, image.size() / 256);
    EXPECT_TRUE(rig.handles_released());
}

// A programming file whose element a loader serves (the "sfl_loader" mark) without
// being marked as a loader element already.
std::vector<u8> loader_file(const std::vector<u8>& image, u32 operations)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = SFL_RIG::FPGA;
    file.options["sfl_loader"] = 1;
    file.add_flash_section("ASC-S4", operations, image, static_cast<u64>(image.size()) * 8);
    return file.to_bytes();
}

// Examine fills the element's secondary bit field from the flash entry at its chip
// select (the others are empty), and marks the element as a loader element.
TEST_F(SflUnifiedFlash, ExamineReadsTheFlashIntoTheElementAtItsChipSelect)
{
    for (u32 chip_select : {0u, 2u}) {
        SCOPED_TRACE(chip_select);
        SFL_RIG rig;
        rig.add_fpga(loader(), {"VANQS4"});
        const auto image = SFL_RIG::make_image(4 * MBIT, 16 * 1024, 5);
        ASSERT_TRUE(rig.set_raw_file(0, loader_file(image, PGM_OP_PROGRAM)));
        through_the_library(rig, chip_select);
        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        ASSERT_EQ(rig.read_back(0, image.size()), image);

        // Forget the image, then read it back from the flash.
        PGM_CHAIN_ELEMENT& element = *rig.chain()[0];
        ASSERT_FALSE(element.is_sfl());
        element.set_child_operation_mask(PGM_OP_EXAMINE, 0);
        const std::vector<u8> blank(image.size(), 0);
        ASSERT_TRUE(pgm_init_sec_bitfield(element, blank.data(), 0));
        rig.recorder.clear();

        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());

        const u8* data = element.get_child_data(0);
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), data));
        EXPECT_TRUE(element.is_sfl());
        EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
        EXPECT_TRUE(rig.handles_released());
    }
}

}  // namespace
