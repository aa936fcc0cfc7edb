// Active serial: the end step identifies the flash again; a flash that no longer
// answers there fails the run, and the pins and the cable are still given back.
#include "asc_rig.h"

#include <gmock/gmock.h>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;

}  // namespace

TEST(ActiveSerialEnd, AFlashThatNoLongerIdentifiesAtTheEndFailsTheRun)
{
    const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 3000, 7);
    // A good run gives the number of exchanges; the end's identification is the last
    // of them (write disable, then the signature read).
    size_t exchanges = 0;
    {
        ASC_RIG good("VANQS16", "ASC-S16");
        ASSERT_TRUE(good.set_file(ASC_RIG::make_file("ASC-S16", PV, image)));
        ASSERT_TRUE(good.engage()) << testing::PrintToString(good.texts());
        exchanges = good.board.log().count("scx_active_serial_command");
    }
    ASC_RIG rig("VANQS16", "ASC-S16");
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S16", PV, image)));
    rig.board.faults().fail_call("scx_active_serial_command", 7, static_cast<u32>(exchanges));
    EXPECT_FALSE(rig.engage());
    const std::vector<std::string> texts = rig.texts();
    EXPECT_THAT(texts, testing::Contains(testing::HasSubstr("Can't recognize silicon ID for device 1")));
    EXPECT_THAT(texts, testing::Not(testing::Contains("Successfully performed operation(s)")));
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_TRUE(rig.cable_released());
}
