// The serial flash loader through the board: engage, then the flash read back and
// compared with the file, the messages in order and the progress.
#include "sfl_rig.h"

#include "engine/dorv_messages.h"

#include <gtest/gtest.h>

namespace {

// Drives a whole programming run through the board rig and judges it by what is left in the flash.
// Both tests follow one path: describe the loader and flashes, attach a file and its operations,
// apply settings, engage, then compare the flash with the image and check messages, progress,
// protocol errors and handles. The first test pins the full message list, while the second repeats
// the run over a table of loader and flash combinations. Sizes are in bytes per Mbit, 131072, so a
// 64-Mbit image is 8388608 bytes.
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
    // The whole list is compared, so an extra, missing or reordered message fails the test. The
    // CRC line depends on setting 81 above.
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
    // An assertion that stops the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
    EXPECT_TRUE(rig.handles_released());
}

}  // namespace

namespace {

// One road through the loader: the loader kind, the flashes, the file, the operations.
struct ROAD {
    const char* name;
    u32 version;
    // May exceed the number of parts: one road has three selects and a single flash.
    u32 chip_selects;
    std::vector<std::string> parts;
    const char* file_device;
    u32 cascade;          // flashes the file spans
    u64 image_mbit;
    u64 used_bytes;       // data at the start (the rest blank)
    u64 used_at_end;      // data at the end of the image as well
    u32 operations;
    bool crc;             // user setting 81
    bool bulk_flow;       // "perform_enhanced_asc_bulk_erase"
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const ROAD& c, std::ostream* os) { *os << c.name; }

// SFL_TEST already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class SflRoads : public SFL_TEST, public testing::WithParamInterface<ROAD> {};

TEST_P(SflRoads, ProgramsAndVerifiesThroughTheLoader)
{
    const ROAD& road = GetParam();
    SFL_RIG rig;
    rig.set_flash_time_percent(2);
    rig.add_fpga(loader(road.version, road.chip_selects), road.parts);
    rig.add_other();
    auto image = SFL_RIG::make_image(road.image_mbit * MBIT, road.used_bytes, 7);
    if (road.used_at_end != 0) {
        // The tail is built as a full-size image whose data starts used_at_end bytes before the
        // end, and only those bytes are copied, which keeps the data at the start. For 32 Mbit and
        // 3000 bytes the copy begins at 4194304 - 3000 = 4191304.
        const auto tail = SFL_RIG::make_image(road.image_mbit * MBIT, road.used_at_end, 9, road.image_mbit * MBIT - road.used_at_end);
        std::copy(tail.end() - static_cast<long>(road.used_at_end), tail.end(), image.end() - static_cast<long>(road.used_at_end));
    }
    std::map<std::string, u32> options;
    if (road.cascade > 1)
        options["sfl_cascade_count"] = road.cascade;
    rig.set_file(0, road.file_device, road.operations, image, options);
    if (road.crc)
        cfg_set_user_ini_int_value(81, 1);
    if (road.bulk_flow)
        cfg_set_value("perform_enhanced_asc_bulk_erase", "on");

    EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    // Capacity is the first part's size times the number of parts, so the parts of one road must
    // be the same size. The smaller of image and capacity bounds the comparison.
    const u64 flash_bytes = std::min<u64>(image.size(), spi_nor_variant(road.parts[0]).size_bytes * road.parts.size());
    EXPECT_EQ(rig.read_back(0, flash_bytes), std::vector<u8>(image.begin(), image.begin() + static_cast<long>(flash_bytes)));
    ASSERT_FALSE(rig.texts().empty());
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_EQ(rig.node(0).protocol_errors(), 0u);
    EXPECT_TRUE(rig.handles_released());
    // Counts flashes, not chip selects, since a select may have no flash behind it.
    for (u32 cs = 0; cs < road.parts.size(); ++cs)
        EXPECT_FALSE(rig.flash(0, cs).busy());
}

constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Values are positional in ROAD's field order. Each name becomes part of a gtest name, so it must
// be unique and use only letters, digits and underscores. In two_cascaded_parts, 10000 bytes at
// each end of a 512-Mbit image put data in both 256-Mbit flashes.
INSTANTIATE_TEST_SUITE_P(
    Loaders, SflRoads,
    testing::Values(
        ROAD{"legacy_loader", 0, 1, {"VANQS16"}, "ASC-S16", 1, 16, 40000, 0, PV, false, false},
        ROAD{"legacy_loader_version_5", 5, 1, {"VANQS4"}, "ASC-S4", 1, 4, 3000, 0, PV, false, false},
        ROAD{"enhanced_loader", 1, 1, {"VANQS16"}, "ASC-S16", 1, 16, 40000, 0, PV, false, false},
        ROAD{"speed_mode_byte_verify", 2, 1, {"VANQS32"}, "ASC-S32", 1, 32, 70000, 3000, PV, false, false},
        ROAD{"speed_mode_bulk_flow_crc", 2, 1, {"VANQS16"}, "ASC-S16", 1, 16, 140000, 0, PV, true, true},
        ROAD{"speed_mode_bulk_flow_byte", 2, 1, {"VANQS16"}, "ASC-S16", 1, 16, 5000, 0, PV, false, true},
        ROAD{"four_byte_quad_part", 3, 1, {"VANQQ256"}, "ASC-Q256", 1, 256, 20000, 20000, PV, true, false},
        ROAD{"four_byte_through_opcodes", 3, 1, {"MX25Z256"}, "ASC-M256", 1, 256, 5000, 5000, PV, true, false},
        ROAD{"four_byte_through_bank_register", 3, 1, {"S25FLZ256"}, "ASC-P256", 1, 256, 5000, 5000, PV, true, false},
        ROAD{"quad_part_read_by_jedec_id", 2, 1, {"VANQQ128"}, "ASC-Q128", 1, 128, 5000, 0, PV, true, false},
        ROAD{"two_cascaded_parts", 3, 2, {"VANQQ256", "VANQQ256"}, "ASC-Q512", 2, 512, 10000, 10000, PV, true, false},
        ROAD{"three_cascaded_parts", 3, 3, {"VANQQ256", "VANQQ256", "VANQQ256"}, "ASC-Q768", 3, 768, 3000, 3000, PV, true, false},
        ROAD{"one_part_of_three_chip_selects", 3, 3, {"VANQQ256"}, "ASC-Q256", 1, 256, 3000, 0, PV, true, false},
        ROAD{"word_program_part", 2, 1, {"VANQW8"}, "ASC-W8", 1, 8, 1000, 600, PV, false, false}),
    [](const testing::TestParamInfo<ROAD>& info) { return std::string(info.param.name); });

}  // namespace
