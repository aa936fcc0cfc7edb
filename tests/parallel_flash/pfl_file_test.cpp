// Programming files for the loader: CFI flash sections the reader refuses with a
// reason before anything reaches the flash, and the user-defined flash list.
#include "pfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_user_flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

struct FILE_CASE {
    const char* label;
    std::function<void(PGMIO_PROGRAMMING_FILE&)> edit;
    const char* reason;  // a part of the posted text
};

std::vector<u8> bytes_of(u64 n) { return std::vector<u8>(n, 0x5A); }

class PflFiles : public ::testing::TestWithParam<FILE_CASE> {};

TEST_P(PflFiles, AreRefusedWithAReason)
{
    const FILE_CASE& c = GetParam();
    PFL_RIG rig;
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "HV5F30";
    file.options["pfl"] = 1;
    file.options["cfi_page"] = 0;
    c.edit(file);
    const std::string path = (std::filesystem::temp_directory_path() / ("pfl_file_" + std::string(c.label) + ".pgf")).string();
    std::string error;
    std::vector<u8> image = file.to_bytes();
    if (std::string(c.label) == "Truncated")
        image.resize(image.size() / 2);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    rig.element().m_file_path = FIO_PATH(path);
    EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&rig.element(), false, nullptr, true,
                                                         PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
    std::remove(path.c_str());
    ASSERT_FALSE(rig.messages().empty());
    EXPECT_NE(rig.messages().back().text.find(c.reason), std::string::npos) << rig.messages().back().text;
    EXPECT_EQ(rig.element().get_n_children(), 0u);
}

const u64 MBIT16 = 16ull << 17;

const FILE_CASE FILE_CASES[] = {
    {"NotTheDeviceSize", [](auto& f) { f.add_flash_section("CFI_16Mb", PGM_OP_PROGRAM, bytes_of(4096), 4096 * 8); },
     "has 32768 bits, its device 16777216"},
    {"NotWholeBytes",
     [](auto& f) { f.add_flash_section("CFI_16Mb", PGM_OP_PROGRAM, bytes_of(MBIT16), MBIT16 * 8 - 4); },
     "not whole bytes"},
    {"PastTheFlash",
     [](auto& f) { f.add_flash_section("CFI_16Mb", PGM_OP_PROGRAM, bytes_of(MBIT16), MBIT16 * 8, 0x1000); },
     "run past the flash"},
    {"OverlappingPartitions",
     [](auto& f) {
         auto& s = f.add_flash_section("CFI_16Mb", PGM_OP_PROGRAM, bytes_of(MBIT16), MBIT16 * 8);
         s.partitions.push_back({"a", 0, 0x20000});
         s.partitions.push_back({"b", 0x10000, 0x20000});
     },
     "overlap"},
    {"UnknownFlash", [](auto& f) { f.add_flash_section("CFI_3Mb", PGM_OP_PROGRAM, bytes_of(16), 128); },
     "which the device database does not hold"},
    {"Truncated", [](auto& f) { f.add_flash_section("CFI_16Mb", PGM_OP_PROGRAM, bytes_of(MBIT16), MBIT16 * 8); },
     "is not valid"},
};
INSTANTIATE_TEST_SUITE_P(Cases, PflFiles, ::testing::ValuesIn(FILE_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PflUserFlash, ListParsesAndNamesAFlashTheDatabaseDoesNotKnow)
{
    std::vector<PGM_USER_FLASH> list;
    std::string error;
    ASSERT_TRUE(PGM_USER_FLASH::parse("# our parts\nMY-PART 0x89 0x7777 0 kelvo 40 300 0 0\n", list, error)) << error;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].device_code, 0x7777);
    EXPECT_FALSE(PGM_USER_FLASH::parse("MY-PART 0x89 0x7777 0 kelvo 40 300 0\n", list, error));
    EXPECT_EQ(error, "line 1: 9 fields expected, 8 found");
    EXPECT_FALSE(PGM_USER_FLASH::parse("\nX 0x89 zz 0 kelvo 1 1 1 1\n", list, error));
    EXPECT_EQ(error, "line 2: manufacturer, device and extended ID must be hexadecimal codes");

    PFL_RIG rig;
    VB_CFI_FLASH_PARAMS p = kelvo_x16(16);
    p.device = 0x7777;
    VB_CFI_FLASH& flash = rig.add_flash(p);
    rig.add_loader(loader(6, 16, 20));
    ASSERT_TRUE(PGM_USER_FLASH::parse("MY-PART 0x89 0x7777 0 kelvo 40 300 0 0\n", list, error));
    PGM_USER_FLASH::set_user_defined_flash(list);
    PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 2000, 1));
    s.partitions.push_back({"p", 0, 0x20000});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage());
    PGM_USER_FLASH::set_user_defined_flash({});
    EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is MY-PART (16 bits data bus)")) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, 2000), std::vector<u8>(s.data.begin(), s.data.begin() + 2000));
}

TEST(PflUserFlash, UnknownFlashIsRefusedUnlessTheMismatchIsIgnored)
{
    for (const bool ignore : {false, true}) {
        PFL_RIG rig;
        VB_CFI_FLASH_PARAMS p = kelvo_x16(16);
        p.device = 0x7778;
        VB_CFI_FLASH& flash = rig.add_flash(p);
        rig.add_loader(loader(6, 16, 20));
        if (ignore)
            cfg_set_value("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "on");
        PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 100, 1));
        s.partitions.push_back({"p", 0, 0x20000});
        ASSERT_TRUE(rig.load_file({s}));
        EXPECT_EQ(rig.engage(), ignore);
        EXPECT_TRUE(rig.has_text("Using default flash programming values"));
        EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is Generic KELVO device (16 bits data bus)"));
        EXPECT_EQ(rig.has_text("Cannot recognize the flash device attached to device 1. The flash device is not "
                               "supported by the Kelvo Morvane software."),
                  !ignore);
        EXPECT_EQ(flash.byte_at(0) != 0xFF, ignore);
    }
}

}  // namespace
