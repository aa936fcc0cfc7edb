// Verify and blank check compare every byte the file defines, 0xFF included: a bit
// stuck at 0 in the blank tail of an image is found on every loader kind, check
// method and erase flow, and on active serial. An enhanced loader's sector erase
// really erases (its flash held other data before).
#include "asc_rig.h"
#include "sfl_rig.h"

#include <gmock/gmock.h>

#include <string>

namespace {

// One megabit in bytes (131072), because parts are named in megabits while images and addresses
// count bytes; 4 * MBIT is 524288.
constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
// Works out to 405561, far behind the 3000 data bytes and still inside both the 4-Mbit and the
// 16-Mbit image used below.
constexpr u64 STUCK_AT = 3 * MBIT + 12345;  // in the image's blank tail

struct FLOW {
    const char* what;
    u32 version;
    std::vector<const char*> settings;  // turned on
    bool crc;                           // user setting 81
};

// The eight rows run once per operation, so the first test makes sixteen independent sessions.
const FLOW FLOWS[] = {
    {"plain loader, bulk erase", 0, {}, false},
    {"plain loader, sector erase", 0, {"perform_asc_sector_erase"}, false},
    {"enhanced loader, bulk erase", 1, {}, false},
    {"enhanced loader, sector erase", 1, {"perform_asc_sector_erase"}, false},
    {"speed mode, sector flow, byte check", 2, {}, false},
    {"speed mode, sector flow, CRC check", 2, {}, true},
    {"speed mode, bulk flow, byte check", 2, {"perform_enhanced_asc_bulk_erase"}, false},
    {"speed mode, bulk flow, CRC check", 2, {"perform_enhanced_asc_bulk_erase"}, true},
};

}  // namespace

// The stuck bit is set before the session, so neither erase nor programming can clear the fault,
// and the operation has to find it by comparing blank bytes.
TEST_F(SFL_TEST, AStuckBitInTheBlankTailFailsVerifyAndBlankCheck)
{
    const std::vector<u8> image = SFL_RIG::make_image(4 * MBIT, 3000, 7);
    for (const FLOW& f : FLOWS) {
        SCOPED_TRACE(f.what);
        // The braces make both list elements u32; a bare enumerator beside EPV would leave the
        // loop no single type to deduce.
        for (u32 operations : {EPV, u32{PGM_OP_BLANK_CHECK}}) {
            SCOPED_TRACE(operations);
            // Declared inside the inner loop so that one row's settings end with its pass and do
            // not reach the next.
            CFG_SCOPED_RESET settings;
            for (const char* s : f.settings)
                cfg_set_value(s, "on");
            if (f.crc)
                cfg_set_user_ini_int_value(81, 1);
            SFL_RIG rig;
            rig.set_flash_time_percent(1);
            VB_SFL_LOADER_PARAMS loader;
            loader.version = f.version;
            rig.add_fpga(loader, {"VANQS4"});
            // Bit 3 held at 0 turns a blank 0xFF into 0xF7.
            rig.flash(0).set_stuck_bit(STUCK_AT, 3, false);
            // The blank check gets an image without data bytes, so the stuck bit is the one thing
            // that can differ.
            rig.set_file(0, "ASC-S4", operations,
                         operations == EPV ? image : SFL_RIG::make_image(4 * MBIT, 0, 1));
            EXPECT_FALSE(rig.engage());
            EXPECT_THAT(rig.texts(), testing::Contains(operations == EPV ? "Verification failed for device number 1"
                                                                         : "Blank-Check failed on device 1"));
            EXPECT_EQ(rig.texts().back(), "Operation failed");
            // Shows that the failure comes from the comparison and not from malformed traffic to
            // the loader.
            EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
            EXPECT_TRUE(rig.handles_released());
        }
    }
}

TEST_F(SFL_TEST, AnEnhancedLoadersSectorEraseErasesWhatWasThere)
{
    cfg_set_value("perform_asc_sector_erase", "on");
    SFL_RIG rig;
    rig.set_flash_time_percent(1);
    VB_SFL_LOADER_PARAMS loader;
    loader.version = 1;
    rig.add_fpga(loader, {"VANQS4"});
    const std::vector<u8> before = SFL_RIG::make_image(4 * MBIT, 4 * MBIT, 9);
    // Fills one 64-KB sector directly, without a session. Programming NOR flash can only clear
    // bits, so without a real erase the old data would show through both under the 3000 new bytes
    // and behind them.
    for (u64 a = 0; a < 64 * 1024; ++a)
        rig.flash(0).poke(a, before[a]);
    const std::vector<u8> image = SFL_RIG::make_image(4 * MBIT, 3000, 7);
    rig.set_file(0, "ASC-S4", EPV, image);
    EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.read_back(0, 4 * MBIT), image);
    EXPECT_EQ(rig.flash(0).counters().sector_erases, 8u);  // 4 Mbit of 64-KB sectors
    EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
}

TEST(ActiveSerialBlankTail, AStuckBitInTheBlankTailFailsVerify)
{
    ASC_RIG rig("VANQS16", "ASC-S16");
    const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 3000, 7);
    rig.flash->set_stuck_bit(STUCK_AT, 3, false);
    // Asserted, because a session without a file could fail for the wrong reason and still look
    // like a found bit.
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S16", EPV, image)));
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts(), testing::Contains("Verification failed for device number 1"));
}
