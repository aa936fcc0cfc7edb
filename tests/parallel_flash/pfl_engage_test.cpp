// The parallel flash loader end to end through the board: engage, then the flash
// models compared with the file.
#include "pfl_rig.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_messages.h"

#include <gtest/gtest.h>

namespace {

TEST(PflEngage, ProgramsAndVerifiesA16MbitKelvoFlashInWordMode)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    const std::vector<u8> image = flash_image(16, 40000, 1);
    // Old content: programming alone (which only clears bits) cannot give the image.
    flash.set_bytes(0, flash_image(16, 300000, 9));
    ASSERT_TRUE(rig.load_file({flash_section("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image)}));
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(flash.bytes(0, image.size()), image);
    EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is KV-P16W (16 bits data bus)")) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: programming flash device 1 (KV-P16W) at device chain position 1"));
    EXPECT_TRUE(rig.has_text("Erasing CFI Flash configuration device(s)"));
    EXPECT_TRUE(rig.has_text("Successfully performed operation(s)"));
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
}

}  // namespace

namespace {

struct PATH_CASE {
    const char* label;
    VB_CFI_FLASH_PARAMS flash;
    u32 mbit;
    VB_PFL_NODE_PARAMS node;
    const char* name;            // the flash database's name
    const char* setting = "";    // an on/off setting turned on for the case
};

class PflPaths : public ::testing::TestWithParam<PATH_CASE> {};

std::string case_label(const ::testing::TestParamInfo<PATH_CASE>& info) { return info.param.label; }

VB_CFI_FLASH_PARAMS locking(VB_CFI_FLASH_PARAMS p)
{
    p.pri_bytes[0] = 0x20;
    return p;
}

const PATH_CASE PATH_CASES[] = {
    {"KelvoWord", kelvo_x16(16), 16, loader(6, 16, 20), "KV-P16W"},
    {"KelvoWordLockedBlocks", locking(kelvo_x16(16)), 16, loader(6, 16, 20), "KV-P16W"},
    {"KelvoBuffered", kelvo_x16(64), 64, loader(6, 16, 22), "KV-P64E"},
    {"KelvoBufferedLoaderVersion3", kelvo_x16(64), 64, loader(3, 16, 22), "KV-P64E"},
    {"AmdBuffered", amd_x16(128), 128, loader(6, 16, 23), "AM-P128S"},
    {"AmdWord", amd_x16(128), 128, loader(6, 16, 23), "AM-P128S", "PGM_FLASH_USE_WORD_PGM_MODE"},
    {"AmdEightBitEvenQuery", kelvo_x8(8, false), 8, loader(6, 8, 19), "AM-P8B8"},
    {"AmdEightBitPackedQuery", kelvo_x8(8, true), 8, loader(6, 8, 19), "AM-P8B8"},
};

TEST_P(PflPaths, ErasesProgramsAndVerifiesAPartition)
{
    const PATH_CASE& c = GetParam();
    PFL_RIG rig;
    if (*c.setting)
        cfg_set_value(c.setting, "on");
    VB_CFI_FLASH& flash = rig.add_flash(c.flash);
    rig.add_loader(c.node);
    const u64 partition = 256 * 1024;
    std::vector<u8> image = flash_image(c.mbit, 70000, 3);
    flash.set_bytes(0, flash_image(c.mbit, partition, 4));
    const std::vector<u8> outside = flash.bytes(partition, 4096);
    PFL_FLASH_SECTION section = flash_section("CFI_" + std::to_string(c.mbit) + "Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    section.partitions.push_back({"boot", 0, partition});
    ASSERT_TRUE(rig.load_file({section}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, partition), std::vector<u8>(image.begin(), image.begin() + partition));
    EXPECT_EQ(flash.bytes(partition, 4096), outside) << "nothing outside the partition is touched";
    const std::string bus = std::to_string(c.flash.data_width);
    EXPECT_TRUE(rig.has_text(std::string("Device 1 CFI Flash 1 is ") + c.name + " (" + bus + " bits data bus)"));
    EXPECT_TRUE(rig.has_text(std::string("Programming status: programming flash device 1 (") + c.name +
                             ") at device chain position 1"));
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_EQ(sld_get_handle_counts().hubs, 0u);
    EXPECT_EQ(sld_get_handle_counts().locked_nodes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, PflPaths, ::testing::ValuesIn(PATH_CASES), case_label);

}  // namespace
