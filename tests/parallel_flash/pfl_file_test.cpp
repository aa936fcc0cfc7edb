// Programming files for the loader: CFI flash sections the reader refuses with a
// reason before anything reaches the flash, and the user-defined flash list.
#include "pfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_user_flash.h"
#include "scan_client/scan_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

struct FILE_CASE {
    const char* label;
    std::function<void(PGMIO_PROGRAMMING_FILE&)> edit;
    const char* reason;  // a part of the posted text
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const FILE_CASE& c, std::ostream* os) { *os << c.label; }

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

// ---- file shapes through engage -------------------------------------------------------

// Data whose last byte before the blank tail ends inside a bus word: with trailing
// blanks dropped, a write buffer still announces exactly the words it sends.
struct TRIM_CASE {
    const char* label;
    bool x32;
    u64 data_bytes;  // from the partition's start, then 0xFF
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const TRIM_CASE& c, std::ostream* os) { *os << c.label; }

class PflTrailingBlank : public ::testing::TestWithParam<TRIM_CASE> {};

TEST_P(PflTrailingBlank, EndingMidWordIsProgrammedWhole)
{
    const TRIM_CASE& c = GetParam();
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(c.x32 ? maker20_x32(0x8839) : kelvo_x16(16));
    rig.add_loader(c.x32 ? loader(6, 32, 20) : loader(6, 16, 20));
    cfg_set_value("DORV_PFL_FLASH_SKIP_EMPTY_DATA", "on");
    // The partition starts on a block boundary above the small blocks; its last buffer
    // holds the data's end.
    const u64 start = 0x20000, length = 0x10000;
    std::vector<u8> image(MBIT16, 0xFF);
    const std::vector<u8> data = flash_image(16, c.data_bytes, 41);
    std::copy(data.begin(), data.begin() + static_cast<i64>(c.data_bytes), image.begin() + static_cast<i64>(start));
    PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"p", start, length});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(start, length),
              std::vector<u8>(image.begin() + static_cast<i64>(start), image.begin() + static_cast<i64>(start + length)));
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
}

const TRIM_CASE TRIM_CASES[] = {
    {"X16OddByte", false, 0x1001},
    {"X16InLastBufferWord", false, 0x7F},
    {"X32HalfWord", true, 0x1002},
    {"X32OneByteIn", true, 0x1001},
    {"X32ThreeBytesIn", true, 0x1003},
    {"X32FirstWordOfABuffer", true, 0x1041},
};
INSTANTIATE_TEST_SUITE_P(Shapes, PflTrailingBlank, ::testing::ValuesIn(TRIM_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// A buffer the part refuses (a program error in its status) fails the step on a part
// whose status the other polls do not read.
TEST(PflTrailingBlank, RefusedBufferFailsTheStep)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(maker20_x32(0x8839));
    rig.add_loader(loader(6, 32, 20));
    const u64 start = 0x20000;
    flash.fail_program_in_block(start);
    std::vector<u8> image(MBIT16, 0xFF);
    const std::vector<u8> data = flash_image(16, 0x100, 42);
    std::copy(data.begin(), data.begin() + 0x100, image.begin() + static_cast<i64>(start));
    PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM, image);
    s.partitions.push_back({"p", start, 0x10000});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Program failure on device number 1")) << ::testing::PrintToString(rig.texts());
    EXPECT_FALSE(rig.has_text("Successfully performed operation(s)"));
}

// The status of each buffer but a block's last is read with the queued traffic and
// answered at the block's end: a block of buffers costs no round trip per buffer, and
// a refused buffer still fails the step (its block programmed again first), once.
TEST(PflTrailingBlank, BufferStatusesAreAnsweredPerBlock)
{
    struct CASE {
        const char* label;
        bool refuse;
    };
    const CASE cases[] = {{"programmed", false}, {"refused", true}};
    for (const CASE& c : cases) {
        PFL_RIG rig;
        VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(128));
        rig.add_loader(loader(6, 16, 23));
        if (c.refuse)
            flash.fail_program_in_block(0);
        constexpr u64 BYTES = 4096;  // 64 buffers of one block
        const std::vector<u8> image = flash_image(128, BYTES, 44);
        PFL_FLASH_SECTION s = flash_section("CFI_128Mb", PGM_OP_PROGRAM, image);
        s.partitions.push_back({"p", 0, BYTES});
        ASSERT_TRUE(rig.load_file({s})) << c.label;
        rig.board.reset_counters();
        EXPECT_EQ(rig.engage(), !c.refuse) << c.label << ::testing::PrintToString(rig.texts());
        const std::vector<std::string> texts = rig.texts();
        const auto failures = std::count(texts.begin(), texts.end(), "Program failure on device number 1");
        EXPECT_EQ(failures, c.refuse ? 1 : 0) << c.label << ::testing::PrintToString(texts);
        if (!c.refuse) {
            EXPECT_EQ(flash.bytes(0, BYTES), std::vector<u8>(image.begin(), image.begin() + BYTES));
            EXPECT_LT(rig.board.counters().round_trips, BYTES / 64) << c.label;
        }
    }
}

// A partition starting off a write-buffer boundary: the first step goes word by word to
// the boundary, the next streams buffers. When the buffers must be reprogrammed, the
// block's re-erase takes the first step's words too and the block is programmed again
// from the partition's start; the bound on reprogramming holds for the block, whatever
// step needed it.
TEST(PflRetryPerBlock, PartialThenBufferedStepsAreBoundPerBlock)
{
    struct CASE {
        const char* label;
        const char* retries;  // PGM_PFL_FIFOSM_N_RETRY, "" for the default 2
        u32 erases;           // the erase pass and one per reprogramming
        bool programmed;      // the third programming's maximum delay lets the FIFO keep up
    };
    const CASE cases[] = {{"default", "", 3, true}, {"one retry", "1", 2, false}, {"no retry", "0", 1, false}};
    for (const CASE& c : cases) {
        PFL_RIG rig;
        VB_CFI_FLASH_PARAMS params = kelvo_x16(64);
        params.regions = {{1024, 8 * 1024}};
        VB_CFI_FLASH& flash = rig.add_flash(params);
        flash.slow_program_in_block(0, 3000 * 1000ull);  // 3 ms per program: the FIFO overflows
        VB_PFL_NODE_PARAMS p = loader(8, 16, 22);
        p.fifo_words = 32;  // one buffer
        rig.add_loader(p);
        if (*c.retries != 0)
            cfg_set_value("PGM_PFL_FIFOSM_N_RETRY", c.retries);
        const u64 start = 0x3E, end = 0x2000;
        const std::vector<u8> image = flash_image(64, end, 43);
        PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM, image);
        s.partitions.push_back({"p", start, end - start});
        ASSERT_TRUE(rig.load_file({s}));
        // An endless retry would run until a client error far past this run's calls.
        rig.board.faults().fail_call("scx_flush", SCX_ERR_BAD_CHAIN, 20000, "runaway");
        EXPECT_EQ(rig.engage(), c.programmed) << c.label << ::testing::PrintToString(rig.texts());
        EXPECT_EQ(flash.block_erases(0), c.erases) << c.label;
        EXPECT_EQ(rig.has_text("Successfully performed operation(s)"), c.programmed) << c.label;
        if (c.programmed)
            EXPECT_EQ(flash.bytes(start, end - start),
                      std::vector<u8>(image.begin() + static_cast<i64>(start), image.begin() + static_cast<i64>(end)))
                << c.label;
        else
            EXPECT_EQ(rig.texts().back(), "Operation failed") << c.label;
    }
}

}  // namespace
