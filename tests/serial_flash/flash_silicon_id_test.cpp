// Parts that answer no signature read are found by their JEDEC ID, and the silicon
// ID shown for them is the density's code of the signature ladder (1 Mbit 0x10,
// 4 Mbit 0x12, 16 Mbit 0x14: 8 Mbit 0x13), on the serial flash loader and on
// active serial alike.
#include "asc_rig.h"
#include "sfl_rig.h"

#include <gmock/gmock.h>

#include <string>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;

struct PART {
    const char* part;
    const char* file_device;
    u64 image_bytes;
};

const PART PARTS[] = {
    {"VANQH8", "ASC-S16", 16 * MBIT},  // the half-size part with its 16-Mbit image
    {"VANQW8", "ASC-W8", 8 * MBIT},
};

}  // namespace

TEST_F(SFL_TEST, PartsWithoutASignatureShowTheirDensitysSiliconId)
{
    for (const PART& p : PARTS) {
        SCOPED_TRACE(p.part);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        VB_SFL_LOADER_PARAMS loader;
        rig.add_fpga(loader, {p.part});
        rig.set_file(0, p.file_device, PGM_OP_BLANK_CHECK, SFL_RIG::make_image(p.image_bytes, 0, 1));
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        EXPECT_THAT(rig.texts(), testing::Contains("Device 1 silicon ID is 0x13"));
        EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
        u32 code = 0;
        EXPECT_EQ(rig.flash_name(0, &code), p.part);
        EXPECT_EQ(code, 0x13u);
    }
}

TEST(ActiveSerialSiliconId, PartsWithoutASignatureShowTheirDensitysSiliconId)
{
    const struct {
        const char* part;
        const char* device;
        u64 image_bytes;
    } parts[] = {{"VANQH8", "ASC-H8", 16 * MBIT}, {"VANQW8", "ASC-W8", 8 * MBIT}};
    for (const auto& p : parts) {
        SCOPED_TRACE(p.part);
        ASC_RIG rig(p.part, p.device);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file(p.device, PGM_OP_BLANK_CHECK, ASC_RIG::make_image(p.image_bytes, 0, 1))));
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        EXPECT_THAT(rig.texts(), testing::Contains("Device 1 silicon ID is 0x13"));
    }
}
