// The half-size part (8 Mbit, taking a 16-Mbit image of which it holds the first
// half) on every loader kind and both erase flows: programmed, verified, blank-
// checked and examined over the half it holds, never wrapping onto itself.
#include "sfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr const char* HALF_SIZE_WARNING =
    "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), 16Mb, is larger than the "
    "Serial Flash device, 8Mb at device 1 -- Only the first 8Mb JTAG Indirect Configuration File or Programming "
    "Object File data will be programmed to the device";

struct FLOW {
    const char* what;
    u32 version;
    const char* setting;  // the erase flow's setting, "on"
};

const FLOW FLOWS[] = {
    {"plain loader, bulk erase", 0, ""},
    {"plain loader, sector erase", 0, "perform_asc_sector_erase"},
    {"enhanced loader, bulk erase", 1, ""},
    {"enhanced loader, sector erase", 1, "perform_asc_sector_erase"},
    {"speed-mode loader, sector flow", 2, ""},
    {"speed-mode loader, bulk flow", 2, "perform_enhanced_asc_bulk_erase"},
};

}  // namespace

TEST_F(SFL_TEST, TheHalfSizePartHoldsTheFirstHalfOnEveryLoaderAndEraseFlow)
{
    // Data at both ends of the half the part holds; the other half is what would
    // wrap onto it (0x00 everywhere).
    std::vector<u8> image = SFL_RIG::make_image(16 * MBIT, 3000, 3);
    const std::vector<u8> tail = SFL_RIG::make_image(2000, 2000, 4);
    std::copy(tail.begin(), tail.end(), image.begin() + 8 * MBIT - 2000);
    std::fill(image.begin() + 8 * MBIT, image.end(), 0x00);
    const std::vector<u8> half(image.begin(), image.begin() + 8 * MBIT);

    for (const FLOW& f : FLOWS) {
        SCOPED_TRACE(f.what);
        CFG_SCOPED_RESET settings;
        if (f.setting[0] != '\0')
            cfg_set_value(f.setting, "on");
        SFL_RIG rig;
        rig.set_flash_time_percent(1);
        VB_SFL_LOADER_PARAMS loader;
        loader.version = f.version;
        rig.add_fpga(loader, {"VANQH8"});
        rig.set_file(0, "ASC-S16", EPV, image);
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        EXPECT_THAT(rig.texts(), testing::Contains(HALF_SIZE_WARNING));
        EXPECT_EQ(rig.read_back(0, 8 * MBIT), half);
        EXPECT_EQ(rig.node(0).protocol_errors(), 0u);

        rig.set_file(0, "ASC-S16", PGM_OP_EXAMINE, image);
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        const PGMIO_BITFIELD* examined = rig.chain()[0]->get_bitfield();
        ASSERT_NE(examined, nullptr);
        const u8* got = examined->get_sec_base_address(0);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(std::equal(half.begin(), half.end(), got));
        EXPECT_TRUE(std::all_of(got + 8 * MBIT, got + 16 * MBIT, [](u8 b) { return b == 0xFF; }));
        EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
    }
}

TEST_F(SFL_TEST, TheHalfSizePartBlankChecksTheHalfItHolds)
{
    for (const FLOW& f : FLOWS) {
        SCOPED_TRACE(f.what);
        CFG_SCOPED_RESET settings;
        if (f.setting[0] != '\0')
            cfg_set_value(f.setting, "on");
        for (bool dirty : {false, true}) {
            SFL_RIG rig;
            VB_SFL_LOADER_PARAMS loader;
            loader.version = f.version;
            rig.add_fpga(loader, {"VANQH8"});
            if (dirty)
                rig.flash(0).poke(8 * MBIT - 1, 0x7F);  // the last byte the part holds
            rig.set_file(0, "ASC-S16", PGM_OP_BLANK_CHECK, SFL_RIG::make_image(16 * MBIT, 0, 1));
            EXPECT_EQ(rig.engage(), !dirty) << testing::PrintToString(rig.texts());
            EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
        }
    }
}
