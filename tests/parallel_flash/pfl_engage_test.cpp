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
