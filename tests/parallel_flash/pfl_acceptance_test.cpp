// The loader's user-visible answers: flash names, size checks, mismatch texts, the
// loader-version refusal, missing or silent loaders, failures after the retries, a
// stop, blank check and examine.
#include "pfl_rig.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_messages.h"
#include "parallel_flash/dorv_pfl_algorithm.h"
#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

// Runs the parallel flash loader end to end against modelled hardware and judges it by what a user
// would see. A test builds a PFL_RIG, adds flashes and then a loader that fits them, loads file
// sections, calls engage, and checks the result, the posted messages and the flash model's own
// bytes. Faults are set on the flash, the loader node or the board before engage, or from the
// progress callback when they must strike in the middle of a step. Many tests end by asking the
// hub library for its open handles, since failed and stopped runs must close them too.
constexpr u64 PARTITION = 256 * 1024;

// The section carries the image of the whole device, and the partition picks the bytes from start
// to start + length out of it. The data comes by value and is moved on, so a caller that passes a
// named image keeps its own copy for the later comparison.
PFL_FLASH_SECTION partitioned(const std::string& device, u32 operations, std::vector<u8> data, u64 length = PARTITION,
                              u64 start = 0)
{
    PFL_FLASH_SECTION s = flash_section(device, operations, std::move(data));
    s.partitions.push_back({"p", start, length});
    return s;
}

// The counts come from the hub library and not from a rig, so one call also covers a test that
// used two rigs. Call it after any handle the test itself opened has been closed, or that handle
// is counted too.
void expect_nothing_left_open()
{
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
    EXPECT_EQ(counts.locked_nodes, 0u);
}

// ---- names ---------------------------------------------------------------------------

struct NAME_CASE {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* label;
    // Size of one flash; with a pair the total is twice this.
    u32 mbit;
    bool pair;
    const char* expected;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const NAME_CASE& c, std::ostream* os) { *os << c.label; }

// Holds no state: the rig is built in the test body, so each case starts with fresh hardware.
class PflNames : public ::testing::TestWithParam<NAME_CASE> {};

TEST_P(PflNames, NameTheFlashBehindTheLoader)
{
    const NAME_CASE& c = GetParam();
    PFL_RIG rig;
    rig.add_flash(kelvo_x16(c.mbit));
    if (c.pair)
        rig.add_flash(kelvo_x16(c.mbit));
    // One less than the log2 of the byte size, because the loader is sized in 16-bit words. 512
    // Mbit are 2^26 bytes, which gives 25.
    const u32 words_log2 = size_log2_of_mbit(c.mbit) - 1;
    // The size argument counts 16-bit words even for the 32-bit loader. Two 512-Mbit flashes hold
    // 2^27 bytes or 2^26 such words, so the pair needs 26 where a single flash needs 25.
    rig.add_loader(c.pair ? loader(6, 32, words_log2 + 1) : loader(6, 16, words_log2), c.pair);
    EXPECT_EQ(rig.cfi_name(), c.expected);
    // Other messages may appear during a name query; an error may not, even when the name comes
    // out right.
    for (const POSTED& p : rig.messages())
        EXPECT_NE(p.type, MSG_POST_ERROR) << p.text;
    expect_nothing_left_open();
}

// From 1024 Mbit on the name changes its unit to Gb. A pair keeps the name of the single part with
// a count in front, so two 512-Mbit flashes do not read as CFI_1Gb.
const NAME_CASE NAME_CASES[] = {
    {"Mbit512", 512, false, "CFI_512Mb"},
    {"Gbit1", 1024, false, "CFI_1Gb"},
    {"Gbit2", 2048, false, "CFI_2Gb"},
    {"VirtualPair", 512, true, "2*CFI_512Mb"},
};
INSTANTIATE_TEST_SUITE_P(Sizes, PflNames, ::testing::ValuesIn(NAME_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// A name query on a device without a loader is an ordinary question, answered with an empty string
// and a count of zero. Engaging with a file in the same situation is an error, as
// NoLoaderNodeIsReported shows.
TEST(PflNameQueries, WithoutLoaderTheNameIsEmptyAndNothingIsPosted)
{
    PFL_RIG rig;
    EXPECT_EQ(rig.cfi_name(), "");
    EXPECT_TRUE(rig.messages().empty()) << ::testing::PrintToString(rig.texts());
    EXPECT_FALSE(rig.element().get_flag(PGM_FLAG_CFI_NAMED));
    EXPECT_EQ(rig.n_cfi_flash(), 0u);
    expect_nothing_left_open();
}

TEST(PflNameQueries, ListAndCountOfTwoFlashesEmptyWhenTheSecondIsSilent)
{
    PFL_RIG rig;
    rig.add_flash(kelvo_x16(16));
    rig.add_flash(kelvo_x16(64));
    // 22 address bits are 2^22 words or 64 Mbit, enough for the larger of the two flashes.
    rig.add_loader(loader(6, 16, 22));
    EXPECT_EQ(rig.n_cfi_flash(), 2u);
    EXPECT_EQ(rig.cfi_names(2), (std::vector<std::string>{"CFI_16Mb", "CFI_64Mb"}));

    // The first flash here would answer, yet the whole list must come back empty: a caller gets
    // all the names it asked for or none, never a shorter list whose positions could mislead.
    PFL_RIG silent;
    silent.add_flash(kelvo_x16(16));
    VB_CFI_FLASH_PARAMS p = kelvo_x16(16);
    p.silent = true;
    silent.add_flash(p);
    silent.add_loader(loader(6, 16, 22));
    EXPECT_TRUE(silent.cfi_names(2).empty());
    expect_nothing_left_open();
}

// ---- sizes and versions ----------------------------------------------------------------

TEST(PflSizes, SmallerFileWarnsAndProgramsItsData)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(128));
    rig.add_loader(loader(6, 16, 23));
    const std::vector<u8> image = flash_image(64, 50000, 5);
    ASSERT_TRUE(rig.load_file({partitioned("CFI_64Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image)}));
    EXPECT_TRUE(rig.engage());
    const std::vector<POSTED> m = rig.messages();
    // Compared as a whole, so the id and the warning type count as well as the text. An error with
    // the same words would not match.
    const POSTED warning{209078, MSG_POST_WARNING,
                         "The Programmer Object File assigned to device 1 (CFI_128Mb) is for a smaller capacity "
                         "device (CFI_64Mb)."};
    EXPECT_NE(std::find(m.begin(), m.end(), warning), m.end());
    EXPECT_TRUE(rig.has_text("Programming status: programming flash device 1 (KV-P128E) at device chain position 1"));
    EXPECT_EQ(m.back().text, "Successfully performed operation(s)");
    // Compares the full 256 KiB although the image was made with 50000 bytes of data, so the rest
    // of the partition must match the file as well.
    EXPECT_EQ(flash.bytes(0, PARTITION), std::vector<u8>(image.begin(), image.begin() + PARTITION));
}

struct SIZE_CASE {
    const char* label;
    // Size of the flash really fitted, which may differ from both the loader's setting and the
    // file.
    u32 flash_mbit;
    // Log2 of the loader's size in 16-bit words: 22 stands for 64 Mbit and 23 for 128 Mbit.
    u32 loader_bits;
    const char* file;
    // Also decides the expected outcome: 209070 lets the run go on, and the other ids in the table
    // mean a refusal.
    u32 id;
    const char* text;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const SIZE_CASE& c, std::ostream* os) { *os << c.label; }

class PflSizeChecks : public ::testing::TestWithParam<SIZE_CASE> {};

TEST_P(PflSizeChecks, RefuseOrWarn)
{
    const SIZE_CASE& c = GetParam();
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(c.flash_mbit));
    rig.add_loader(loader(6, 16, c.loader_bits));
    // Drops the four characters of "CFI_" and lets stoul stop at the unit, so "CFI_128Mb" gives
    // 128. The unit is ignored: a row named in Gb would get an image of the wrong size.
    const u32 file_mbit = static_cast<u32>(std::stoul(std::string(c.file).substr(4)));
    ASSERT_TRUE(rig.load_file({partitioned(c.file, PGM_OP_PROGRAM, flash_image(file_mbit, 4096, 6))}));
    // A flash larger than the loader's setting can still be programmed in its lower part, so that
    // row expects success along with its message.
    const bool refused = c.id != 209070;
    EXPECT_EQ(rig.engage(), !refused);
    bool found = false;
    // Id and text must match in the same message; finding them in two different ones is not
    // enough.
    for (const POSTED& p : rig.messages())
        found = found || (p.id == c.id && p.text == c.text);
    EXPECT_TRUE(found) << ::testing::PrintToString(rig.texts());
    if (refused) {
        EXPECT_EQ(flash.byte_at(0), 0xFF) << "nothing written";
    }
}

// In each row one size is out of step. First, 22 bits make a 64-Mbit loader for a 128-Mbit file.
// Second, the loader fits the file but the flash has half its size. Third, the file and the loader
// agree on 128 Mbit and the flash has 256, so the data fits and the run continues.
const SIZE_CASE SIZE_CASES[] = {
    {"FileLargerThanLoader", 128, 22, "CFI_128Mb", 209069,
     "The attached Programmer Object File, CFI_128Mb, is larger than the size selected in the PFL IP, CFI_64Mb"},
    {"FileLargerThanFlash", 64, 23, "CFI_128Mb", 209068,
     "The attached Programmer Object File, CFI_128Mb, is larger than the CFI Flash device, CFI_64Mb"},
    {"FlashLargerThanLoader", 256, 23, "CFI_128Mb", 209070,
     "The attached CFI Flash device, CFI_256Mb, is larger than the size selected in the PFL IP, CFI_128Mb -- 1. The "
     "higher-order address lines are assumed to be driven low during PFL IP operation."},
};
INSTANTIATE_TEST_SUITE_P(Cases, PflSizeChecks, ::testing::ValuesIn(SIZE_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PflSizes, FileForANewerLoaderIsRefusedAndNothingIsWritten)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    // The loader reports version 5, one below what the file asks for. Sizes and bus width agree,
    // so the version is the one reason left to refuse.
    rig.add_loader(loader(5, 16, 20));
    PFL_FLASH_SECTION s = partitioned("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, flash_image(16, 4096, 7));
    s.pfl_ip_version = 6;
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_FALSE(rig.engage());
    const std::vector<POSTED> m = rig.messages();
    const POSTED refusal{209048, MSG_POST_ERROR,
                         "continue - POF created for PFL version 6 but PFL IP is version 5 - failure on device number 1"};
    EXPECT_NE(std::find(m.begin(), m.end(), refusal), m.end())
        << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, PARTITION), std::vector<u8>(PARTITION, 0xFF));
    // The byte check alone would miss an erase, because an erased blank flash still reads 0xFF.
    // The erase count shows that the refusal came before the flash was touched.
    EXPECT_EQ(flash.block_erases(0), 0u);
}

// ---- verify texts --------------------------------------------------------------------

class PflVerifyText : public ::testing::TestWithParam<bool> {};

TEST_P(PflVerifyText, NamesTheFirstBadByteOrBlock)
{
    const bool blocks = GetParam();
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    const std::vector<u8> image = flash_image(16, PARTITION, 8);
    flash.set_bytes(0, std::vector<u8>(image.begin(), image.begin() + PARTITION));
    // Clears bits 7 and 0 of one byte. The flash differs from the file only if the image has at
    // least one of them set there, so a new seed or address needs that checked again.
    flash.set_bytes(0x1234, {static_cast<u8>(image[0x1234] & 0x7E)});
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_VERIFY, image)}));
    // Setting 81 switches verify from comparing bytes to comparing block CRCs computed in the
    // loader; the run count at the end confirms which way was taken.
    if (blocks)
        cfg_set_user_ini_int_value(81, 1);
    EXPECT_FALSE(rig.engage());
    const std::vector<POSTED> m = rig.messages();
    // Guards the index below: with fewer than two messages, size() - 2 would wrap around to a huge
    // value.
    ASSERT_GE(m.size(), 2u);
    // CRC blocks are 0x800 bytes long, so a CRC can only narrow 0x1234 down to the block from
    // 0x1000 up to, but not including, 0x1800. The byte comparison names the exact address.
    const std::string text = blocks ? "Verify (Block 0x00001000-0x00001800) failure on device number 1"
                                    : "Verify (address 0x00001234)  failure on device number 1";
    EXPECT_EQ(m[m.size() - 2], (POSTED{209048u, MSG_POST_ERROR, text})) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(m.back().text, "Operation failed");
    EXPECT_EQ(rig.node->crc_runs() != 0, blocks);
}
INSTANTIATE_TEST_SUITE_P(BytesAndBlocks, PflVerifyText, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BlockCrc" : "Bytes"; });

TEST(PflVerify, BlockCrcAcceptsAGoodFlash)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    cfg_set_user_ini_int_value(81, 1);
    const std::vector<u8> image = flash_image(16, PARTITION, 9);
    flash.set_bytes(0, std::vector<u8>(image.begin(), image.begin() + PARTITION));
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_VERIFY, image)}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: verify on flash device 1  (KV-P16W) at device chain position 1 is successful"));
    // One CRC run for each 2-KiB block, 262144 / 2048 = 128. Fewer would mean unchecked blocks,
    // more would mean repeated ones.
    EXPECT_EQ(rig.node->crc_runs(), PARTITION / 2048);
}

TEST(PflVerify, ByteBlankCheckNamesTheFirstUsedByte)
{
    PFL_RIG blank;
    VB_CFI_FLASH& used = blank.add_flash(kelvo_x16(16));
    blank.add_loader(loader(6, 16, 20));
    // An odd address, the upper byte of a 16-bit word. The message must therefore give a byte
    // address and not that of the word, which would be 0x1800.
    used.set_bytes(0x3001, {0x00});
    ASSERT_TRUE(blank.load_file({partitioned("CFI_16Mb", PGM_OP_BLANK_CHECK, flash_image(16, 0, 0))}));
    EXPECT_FALSE(blank.engage());
    EXPECT_TRUE(blank.has_text("Blank-Check (address 0x00003001)  failure on device number 1"))
        << ::testing::PrintToString(blank.texts());
}

TEST(PflVerify, UnalignedPartitionComparesOnlyItsOwnBytes)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    const std::vector<u8> image = flash_image(16, 0x20000, 10);
    // The flash holds other data before the partition, which starts inside a chunk.
    flash.set_bytes(0, std::vector<u8>(0x1100, 0x00));
    // The flash matches the image from 0x1100 to 0x9000 alone. Below that it holds zeros, and
    // above it nothing was set although the image has data up to 0x20000, so reading past either
    // end of the partition would show up as a mismatch.
    flash.set_bytes(0x1100, std::vector<u8>(image.begin() + 0x1100, image.begin() + 0x9000));
    // The length comes before the start: 0x9000 - 0x1100 = 0x7F00 bytes from 0x1100.
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_VERIFY, image, 0x9000 - 0x1100, 0x1100)}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
}

// ---- loader faults --------------------------------------------------------------------

TEST(PflFaults, NoLoaderNodeIsReported)
{
    PFL_RIG rig;
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 16, 1))}));
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Flash Loader IP not loaded on device 1")) << ::testing::PrintToString(rig.texts());
    expect_nothing_left_open();
}

TEST(PflFaults, NeverGrantingLoaderTimesOutAfterSixtySeconds)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20)).set_never_grant(true);
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 16, 1))}));
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Failed to get access to the flash interface")) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Device 1 silicon ID is not ready - waiting for pfl_flash_access_granted to be asserted"));
    // The wait is measured on the board's clock in nanoseconds. Sixty seconds are 6 * 10^10, too
    // many for 32 bits, hence the ull.
    EXPECT_GE(rig.board.now_ns(), 60ull * 1000 * 1000 * 1000) << "sixty seconds of board time";
    // One report: the loader's device, its position, the step and the time waited.
    const std::vector<std::string> texts = rig.texts();
    // The time waited may be whole milliseconds without a leading zero, or seconds with one
    // decimal such as "60.0 s". The device name is left open.
    const std::regex busy("Programming error: the parallel flash loader in .+ at position 1: flash access grant still "
                          "busy after ([1-9][0-9]* ms|[0-9]+\\.[0-9] s)");
    // This count finds any text with "still busy", the next one only texts of the full form. Both
    // being 1 means that the single report is also the well-formed one, with no second report
    // worded differently.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& x) { return x.find("still busy") != std::string::npos; }), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& x) { return std::regex_match(x, busy); }), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_EQ(flash.block_erases(0), 0u);
    expect_nothing_left_open();
}

TEST(PflFaults, GrantAfterSeveralRequestsWaitsAndGoesOn)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    VB_PFL_NODE_PARAMS p = loader(6, 16, 20);
    // Holds the grant back for several requests, far short of the timeout, so the loader must keep
    // asking instead of giving up on the first denial.
    p.grant_after = 5;
    rig.add_loader(p);
    const std::vector<u8> image = flash_image(16, 1000, 2);
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM, image)}));
    EXPECT_TRUE(rig.engage());
    // The file asks for no verify, so the test reads the flash model itself.
    EXPECT_EQ(flash.bytes(0, 1000), std::vector<u8>(image.begin(), image.begin() + 1000));
}

struct FAILURE_CASE {
    const char* label;
    // Chooses which fault the flash gets: a failing erase when true, a failing program when false.
    bool erase;
    const char* text;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const FAILURE_CASE& c, std::ostream* os) { *os << c.label; }

class PflFailures : public ::testing::TestWithParam<FAILURE_CASE> {};

TEST_P(PflFailures, ReportedAfterTheRetries)
{
    const FAILURE_CASE& c = GetParam();
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    // Both faults sit in the block at 0x20000. The image has data up to 0x30000, so that block has
    // something to erase and program; with a shorter image the fault might never be reached.
    if (c.erase)
        flash.fail_erase_in_block(0x20000);
    else
        flash.fail_program_in_block(0x20000);
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, flash_image(16, 0x30000, 3))}));
    EXPECT_FALSE(rig.engage());
    const std::vector<POSTED> m = rig.messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2], (POSTED{209048u, MSG_POST_ERROR, c.text})) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(m.back().text, "Operation failed");
    // Counts by id alone, so a failure posted on an earlier attempt would be caught even if its
    // words differed.
    u32 failures = 0;
    for (const POSTED& p : m)
        failures += p.id == 209048;
    EXPECT_EQ(failures, 1u) << "reported once, on the last attempt";
    expect_nothing_left_open();
}

const FAILURE_CASE FAILURE_CASES[] = {
    {"Program", false, "Program failure on device number 1"},
    {"Erase", true, "Erase failure on device number 1"},
};
INSTANTIATE_TEST_SUITE_P(Kinds, PflFailures, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PflFaults, StopWhileProgrammingCancels)
{
    PFL_RIG rig;
    rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, PARTITION, 4))}));
    // Waits for both the message and some progress, so that the stop arrives while programming is
    // under way and not during the steps before it.
    rig.on_progress = [&](u32 percent) {
        if (percent > 0 && rig.has_text("Programming device(s)"))
            rig.programmer.set_user_stop(true);
    };
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Operation canceled")) << ::testing::PrintToString(rig.texts());
    expect_nothing_left_open();
}

TEST(PflFaults, AFlashWithWorkThatIsNotIdentifiedFailsInit)
{
    PFL_RIG rig;
    VB_CFI_FLASH_PARAMS silent = kelvo_x16(16);
    silent.silent = true;
    rig.add_flash(silent);
    VB_CFI_FLASH& good = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    PFL_FLASH_SECTION first = partitioned("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 100, 1));
    PFL_FLASH_SECTION second = partitioned("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 100, 2));
    // Sections count flashes from 0 and messages from 1, so this one belongs to the flash called
    // number 2.
    second.flash_index = 1;
    ASSERT_TRUE(rig.load_file({first, second}));
    EXPECT_FALSE(rig.engage());
    // The second flash is healthy and has its own section, but it must stay untouched: one flash
    // that cannot be identified ends the run before any is programmed.
    EXPECT_EQ(good.byte_at(0), 0xFF);
}

// ---- examine ----------------------------------------------------------------------------

TEST(PflExamine, ReadsTheFlashIntoTheElement)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    const std::vector<u8> content = flash_image(16, PARTITION, 11);
    flash.set_bytes(0, std::vector<u8>(content.begin(), content.begin() + PARTITION));
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_EXAMINE, flash_image(16, 0, 0))}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: examine on flash device 1 (KV-P16W) at device chain position 1"));
    // Read back from the loaded element, whose image had no data before. The pointer is checked
    // first because a range is built from it next.
    const u8* data = rig.element().get_child_data(0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<u8>(data, data + PARTITION), std::vector<u8>(content.begin(), content.begin() + PARTITION));
    EXPECT_TRUE(rig.element().get_flag(PGM_FLAG_CFI_NAMED));
}

}  // namespace

namespace {

// ---- client errors ----------------------------------------------------------------------

TEST(PflClientErrors, NodeHeldByAnotherClientIsChainInUse)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 100, 1))}));
    // Another client of the hub library holds the loader node.
    ASSERT_EQ(rig.n_cfi_flash(), 1u);
    std::string hardware;
    ASSERT_EQ(sld_get_hardware_name(static_cast<u32>(rig.programmer.get_scx_pid()), &hardware), SLD_OK);
    std::vector<u32> devices;
    u32 count = 0, hub = 0, node = 0;
    ASSERT_EQ(sld_get_device(hardware.c_str(), &count, &devices), SLD_OK);
    ASSERT_EQ(sld_hub_open(hardware.c_str(), devices.at(0), &hub), SLD_OK);
    ASSERT_EQ(sld_node_open(hub, 0, &node), SLD_OK);
    ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Device chain in use")) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.block_erases(0), 0u);
    // The refused run must close what it opened and leave the other client's handles alone, so one
    // hub and one node remain.
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 1u) << "only the other client's";
    EXPECT_EQ(counts.nodes, 1u);
    // The node is closed before the hub it was opened on. There is no separate unlock, so the
    // final check also expects closing the node to give up its lock.
    sld_node_close(node);
    sld_hub_close(hub);
    expect_nothing_left_open();
}

TEST(PflClientErrors, FailingNodeDelayWhileProgrammingIsReported)
{
    PFL_RIG rig;
    rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM, flash_image(16, 0x30000, 1))}));
    // Arms the fault once. The condition stays true for later progress calls, which would
    // otherwise set it again and again.
    bool armed = false;
    rig.on_progress = [&](u32) {
        if (!armed && rig.has_text("Programming device(s)")) {
            armed = true;
            rig.board.faults().fail_every_call("scx_delay", SCX_ERR_NET_DOWN, "cable unplugged");
        }
    };
    EXPECT_FALSE(rig.engage());
    // Cleared before the checks, so that later calls on the board work again.
    rig.board.faults().clear_call_errors();
    bool reported = false;
    // The error may surface through more than one path, so any of the three ids will do, as long
    // as it is posted as an error.
    for (const POSTED& p : rig.messages())
        reported = reported || (p.type == MSG_POST_ERROR && (p.id == 209053 || p.id == 209036 || p.id == 209035));
    EXPECT_TRUE(reported) << ::testing::PrintToString(rig.texts());
    expect_nothing_left_open();
}

}  // namespace

namespace {

TEST(PflVirtualPair, TwoSixteenBitFlashesProgrammedAsOneThirtyTwoBitFlash)
{
    PFL_RIG rig;
    VB_CFI_FLASH& low = rig.add_flash(kelvo_x16(64));
    VB_CFI_FLASH& high = rig.add_flash(kelvo_x16(64));
    rig.add_loader(loader(6, 32, 23), true);
    EXPECT_EQ(rig.cfi_name(), "2*CFI_64Mb");
    const std::vector<u8> image = flash_image(128, 20000, 15);
    // The file names the pair by its joint size, CFI_128Mb, while the name query says 2*CFI_64Mb.
    // The two must be accepted as the same thing.
    ASSERT_TRUE(rig.load_file({partitioned("CFI_128Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image)}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // Each 32-bit word: its low half in the first flash, its high half in the second.
    std::vector<u8> low_expected, high_expected;
    // Image bytes 0 and 1 go to the start of the first flash, 2 and 3 to the start of the second,
    // and 4 and 5 to offset 2 of the first. The 20000 bytes split evenly into 10000 for each
    // flash.
    for (u64 i = 0; i < 20000; i += 4) {
        low_expected.insert(low_expected.end(), {image[i], image[i + 1]});
        high_expected.insert(high_expected.end(), {image[i + 2], image[i + 3]});
    }
    EXPECT_EQ(low.bytes(0, low_expected.size()), low_expected);
    EXPECT_EQ(high.bytes(0, high_expected.size()), high_expected);
    EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is KV-P64E (32 bits data bus)"));
}

TEST(PflTwoFlashes, EachFlashGetsItsSectionAndAFailureOfTheFirstFailsTheStep)
{
    PFL_RIG rig;
    VB_CFI_FLASH& first = rig.add_flash(kelvo_x16(16));
    VB_CFI_FLASH& second = rig.add_flash(kelvo_x16(64));
    rig.add_loader(loader(6, 16, 22));
    const std::vector<u8> a = flash_image(16, 3000, 16);
    const std::vector<u8> b = flash_image(64, 3000, 17);
    PFL_FLASH_SECTION sa = partitioned("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, a, 0x20000);
    PFL_FLASH_SECTION sb = partitioned("CFI_64Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, b, 0x20000);
    sb.flash_index = 1;
    ASSERT_TRUE(rig.load_file({sa, sb}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(first.bytes(0, 3000), std::vector<u8>(a.begin(), a.begin() + 3000));
    EXPECT_EQ(second.bytes(0, 3000), std::vector<u8>(b.begin(), b.begin() + 3000));
    EXPECT_TRUE(rig.has_text("Programming status: programming flash device 2 (KV-P64E) at device chain position 1"));

    PFL_RIG failing;
    VB_CFI_FLASH& broken = failing.add_flash(kelvo_x16(16));
    failing.add_flash(kelvo_x16(64));
    failing.add_loader(loader(6, 16, 22));
    broken.fail_program_in_block(0);
    // The same two sections are loaded again, so the injected fault is what makes this run differ
    // from the good one above.
    ASSERT_TRUE(failing.load_file({sa, sb}));
    EXPECT_FALSE(failing.engage());
    EXPECT_TRUE(failing.has_text("Program failure on device number 1"));
    EXPECT_EQ(failing.texts().back(), "Operation failed");
}

}  // namespace

namespace {

TEST(PflVerify, ByteCorruptedAfterProgrammingIsFound)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    const std::vector<u8> image = flash_image(16, 0x4000, 18);
    // Programming itself succeeds and the byte changes afterwards, so verify is the step that has
    // to notice. The address lies within the 0x4000 bytes of data.
    flash.corrupt_after_program(0x2345, 0x01);
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image, 0x20000)}));
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Verify (address 0x00002345)  failure on device number 1"))
        << ::testing::PrintToString(rig.texts());
}

TEST(PflVerify, AFailedCrcReadFailsTheBlockInsteadOfJudgingAStaleValue)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    cfg_set_user_ini_int_value(81, 1);
    // Two batches of block CRCs: the fault comes after the first was judged.
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_BLANK_CHECK, flash_image(16, 0, 0), 0x40000)}));
    (void)flash;
    bool armed = false;
    // Progress above zero means that the first batch has been judged. From then on each flush
    // fails, and the CRC read of the second batch with it.
    rig.on_progress = [&](u32 percent) {
        if (!armed && percent > 0) {
            armed = true;
            rig.board.faults().fail_every_call("scx_flush", SCX_ERR_NET_DOWN, "network down");
        }
    };
    EXPECT_FALSE(rig.engage());
    rig.board.faults().clear_call_errors();
    bool reported = false;
    for (const POSTED& p : rig.messages())
        reported = reported || (p.type == MSG_POST_ERROR && p.text.rfind("Unexpected error in JTAG server -- error code", 0) == 0);
    EXPECT_TRUE(reported) << ::testing::PrintToString(rig.texts());
    // The flash is blank throughout, so a CRC left over from the first batch would look right for
    // the second as well. A success message here would mean that a failed read had been taken for
    // a result.
    EXPECT_FALSE(rig.has_text("Programming status: blank check on flash device 1 (KV-P16W) at device chain position 1 is successful"));
}

}  // namespace

namespace {

// ---- end --------------------------------------------------------------------------------

TEST(PflEnd, GivesTheFlashBackInReadArrayModeAndDeselectsTheNode)
{
    // Runs the ending twice: initiate adds a release of the flash before the last request, so the
    // control words and what can be read afterwards differ.
    for (const bool initiate : {false, true}) {
        PFL_RIG rig;
        VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
        rig.add_loader(loader(6, 16, 20));
        const std::vector<u8> image = flash_image(16, 64, 19);
        ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM, image, 0x20000)}, initiate));
        EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
        const std::vector<u32>& control = rig.node->control_writes();
        ASSERT_GE(control.size(), 2u);
        // Only the two lowest bits are compared: bit 0 set is the request, and bit 1 must be clear
        // again.
        EXPECT_EQ(control.back() & 3u, 1u) << "the last control word requests the flash";
        if (initiate) {
            // The release has to come just before the final request; at any other place in the
            // list it would not be found.
            EXPECT_EQ(control[control.size() - 2] & 3u, 3u) << "request and bit 1: the FPGA may reconfigure";
        }
        EXPECT_EQ(rig.fpga->hub().current_instruction(), 0u);
        EXPECT_EQ(rig.fpga->hub().current_address(), 1u);
        // Read-array mode: the flash reads its data, not a status (after a release the
        // loader no longer drives the flash).
        if (!initiate) {
            // Joins two bytes with the lower address in the low half, as the 16-bit bus delivers
            // them. A flash left in status mode would answer with its status instead.
            EXPECT_EQ(flash.read(0, rig.board.now_ns()), u32(image[0]) | u32(image[1]) << 8);
        }
        expect_nothing_left_open();
    }
}

}  // namespace

namespace {

TEST(PflChainPosition, LoaderBehindAnotherDeviceIsFoundProgrammedAndReleased)
{
    // Puts another device ahead of the loader's FPGA, so the loader sits at chain position 2.
    // Scans and hub access must reach the right device.
    PFL_RIG rig("HV5F30", true);
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    EXPECT_EQ(rig.cfi_name(), "CFI_16Mb");
    const std::vector<u8> image = flash_image(16, 5000, 20);
    ASSERT_TRUE(rig.load_file({partitioned("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image, 0x20000)}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, 5000), std::vector<u8>(image.begin(), image.begin() + 5000));
    // The number after "Device" is the chain position here, while the programming message below
    // counts flashes and gives the position at its end.
    EXPECT_TRUE(rig.has_text("Device 2 CFI Flash 1 is KV-P16W (16 bits data bus)"));
    EXPECT_TRUE(rig.has_text("Programming status: programming flash device 1 (KV-P16W) at device chain position 2"));
    expect_nothing_left_open();
}

}  // namespace

namespace {

TEST(PflDualDie, BothDiesAreErasedProgrammedAndVerifiedWithTheSecondDiesMirroredBlocks)
{
    PFL_RIG rig;
    VB_CFI_FLASH_PARAMS p = kelvo_x16(64);
    p.device = 0x8901;                        // the database's 128-Mbit part: both dies
    // One die only: 63 * 128 KiB + 4 * 32 KiB = 8 MiB, with the small blocks at the top. The
    // second die has the same blocks in reverse order.
    p.regions = {{63, 128 * 1024}, {4, 32 * 1024}};
    p.pri_address = 0x35;
    p.pri_bytes[3] = 0x40;                    // P+8 bit 6: two dies
    p.dual_die = true;
    VB_CFI_FLASH& flash = rig.add_flash(p);
    rig.add_loader(loader(6, 16, 23));
    EXPECT_EQ(rig.cfi_name(), "CFI_128Mb");
    // 8 MiB, or 0x800000, is where the second die begins.
    const u64 die = 8ull << 20;
    std::vector<u8> image = flash_image(128, 0x10000, 21);
    // A different seed for the upper die, so data written to the wrong die would not compare
    // equal.
    const std::vector<u8> upper = flash_image(1, 0x10000, 22);
    std::copy(upper.begin(), upper.begin() + 0x10000, image.begin() + die);
    PFL_FLASH_SECTION s = flash_section("CFI_128Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"first", 0, 0x10000});
    s.partitions.push_back({"second", die, 0x10000});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, 0x10000), std::vector<u8>(image.begin(), image.begin() + 0x10000));
    EXPECT_EQ(flash.bytes(die, 0x10000), std::vector<u8>(image.begin() + die, image.begin() + die + 0x10000));
    // The second die starts with its small blocks: two 32-KiB erases cover the partition there.
    EXPECT_TRUE(rig.has_text("Programming status: erasing flash memory at byte address 0x00808000"));
    // The 64-KiB partition takes two small blocks, at 0x800000 and 0x808000, each erased once.
    // Using the first die's order here would plan a single 128-KiB block and never erase the
    // second address by itself.
    EXPECT_EQ(flash.block_erases(die), 1u);
    EXPECT_EQ(flash.block_erases(die + 0x8000), 1u);
}

}  // namespace
