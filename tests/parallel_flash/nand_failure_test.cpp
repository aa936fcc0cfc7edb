// The NAND flash loader's refusals and faults through the board: reserved-area
// mismatch, verify mismatches, flipped bits, write protect, a busy that never ends, a
// loader that never grants, a wrong ID, failing pages and blocks, the table at the top
// of the reserved area, full-chip erase, a stop, client errors, malformed files.
#include "nand_rig.h"

#include "debughub_api/sld_api.h"
#include "prog_fileio/pgm_chain_element.h"
#include "scan_client/scan_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

// 0x4000 bytes, the unit in which the small-page tests place their data. Large-page tests must
// take block_data_bytes() from the part instead, because the same byte address falls in a
// different block there.
constexpr u64 BLOCK = 16 * 1024;  // small page
constexpr u64 RBA = 0x780000;     // the loader's default: blocks 480..503 of a 128-Mbit part
// Index of the integer setting that the ECC tests set to 1 before they look for correction
// results.
constexpr u32 ECC_SETTING = 83;
constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Builds one partition of the file to load. The default asks for program and verify. Tests that
// damage stored data pass PGM_OP_VERIFY alone on the second load, so that the run reads the damage
// instead of programming over it.
NAND_PARTITION partition(u64 start, std::vector<u8> data, u32 operations = PROGRAM_VERIFY)
{
    return NAND_PARTITION{start, std::move(data), operations, ""};
}

// Copies the first n bytes of a page, enough to compare a table header and its entries. n must not
// exceed the page's size, since the end iterator is formed without a check.
std::vector<u8> page_start(VB_NAND_FLASH& nand, u32 block, u32 page, u32 n)
{
    const std::vector<u8> data = nand.page_data(block, page);
    return std::vector<u8>(data.begin(), data.begin() + n);
}

TEST(NandFailure, ReservedAreaMismatchStopsInitWithNothingErased)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    // A marker byte in the block the file would program. An erase would turn it to 0xFF, so
    // reading 0x12 back shows that the block was left alone.
    rig.nand->poke(2 * BLOCK, {0x12});
    // The file names 0x7A0000 (block 488) while the loader keeps its default 0x780000 (block 480).
    // Both are block boundaries, so the file loads and the difference is found only when the run
    // starts.
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(BLOCK, 2))}, 0x7A0000));
    EXPECT_FALSE(rig.engage());
    const std::vector<std::string> expected = {
        "Programming status: Reserved block start address (in byte addressing) specified in the PFL IP is 0x00780000",
        "Programming status: Reserved block start address (in byte addressing) specified in the POF file is 0x007A0000",
        "Programming status: Reserved block start address mismatch - operation aborted",
        "Operation failed",
    };
    // The whole list is compared, so the order counts and an extra message fails the test as well.
    EXPECT_EQ(rig.texts(), expected);
    EXPECT_EQ(rig.nand->erases(), 0u);
    EXPECT_EQ(rig.nand->read_bytes(2 * BLOCK, 1), std::vector<u8>{0x12});
    expect_nothing_left_open(rig);
}

// The acceptance run again with the file's reserved-area start changed.
TEST(NandFailure, SecondRunWithAnotherReservedStartIsRefused)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->mark_factory_bad(5);
    const std::vector<u8> data = nand_data(3 * BLOCK, 1);
    ASSERT_TRUE(rig.load_file({partition(4 * BLOCK, data)}, RBA));
    ASSERT_TRUE(rig.engage());
    // The first run erases blocks itself, so the refused run is measured against this count and
    // not against zero.
    const u64 erases = rig.nand->erases();
    ASSERT_TRUE(rig.load_file({partition(4 * BLOCK, data)}, RBA + 0x20000));
    // Cleared after the load and before the run, so that the checks below see only what the second
    // run posts. Messages of the successful first run would otherwise still be in the list.
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Programming status: Reserved block start address mismatch - operation aborted"));
    EXPECT_EQ(rig.texts().back(), "Operation failed");
    EXPECT_EQ(rig.nand->erases(), erases);
}

// One geometry and bus width for the verify test. The same data and offset are used for each, so
// only the split into pages and blocks changes.
struct MISMATCH_CASE {
    const char* label;
    bool small_page;
    u32 bus_width;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const MISMATCH_CASE& c, std::ostream* os) { *os << c.label; }

class NandVerifyMismatch : public ::testing::TestWithParam<MISMATCH_CASE> {};

// Programs a block, changes one stored byte and verifies without programming. The report must name
// the exact byte: 0x4000 + 0x1234 = 0x5234 on a small-page part and 0x20000 + 0x1234 = 0x21234 on
// a large-page one.
TEST_P(NandVerifyMismatch, ByteChangedAfterProgramIsReportedAtItsAddress)
{
    const MISMATCH_CASE& c = GetParam();
    NAND_RIG rig(c.small_page ? VB_NAND_PARAMS::small(128, c.bus_width) : VB_NAND_PARAMS::large(128, c.bus_width));
    // Data starts at block 1 in either geometry, so the reported address must include the block's
    // start and not only the offset in the data.
    const u64 bb = rig.nand->block_data_bytes();
    const std::vector<u8> data = nand_data(16 * 1024, 3);
    ASSERT_TRUE(rig.load_file({partition(bb, data)}, RBA));
    ASSERT_TRUE(rig.engage());
    const u64 address = bb + 0x1234;
    // XOR with a value other than zero guarantees a byte that differs from the file, whatever
    // nand_data produced. Offset 0x1234 is byte 52 of page 9 with 512-byte pages, and byte 564 of
    // page 2 with 2048-byte pages.
    rig.nand->poke(address, {static_cast<u8>(data[0x1234] ^ 0x5A)});
    ASSERT_TRUE(rig.load_file({partition(bb, data, PGM_OP_VERIFY)}, RBA));
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Verify (address 0x" + nand_hex8(address) + ") failure on device number 1"))
        << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.texts().back(), "Operation failed");
    expect_nothing_left_open(rig);
}

const MISMATCH_CASE MISMATCH_CASES[] = {
    {"SmallX8", true, 8},
    {"SmallX16", true, 16},
    {"LargeX16", false, 16},
};
INSTANTIATE_TEST_SUITE_P(Kinds, NandVerifyMismatch, ::testing::ValuesIn(MISMATCH_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// The flips build on each other: verify does not rewrite the page, so the first flipped bit is
// still wrong when the second is added. One wrong bit passes with a debug line, two in the same
// page fail the run.
TEST(NandFailure, OneFlippedBitIsCorrectedTwoFailAfterThreeReads)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    cfg_set_user_ini_int_value(ECC_SETTING, 1);
    const std::vector<u8> data = nand_data(BLOCK, 4);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, data)}, RBA));
    ASSERT_TRUE(rig.engage());

    // Block 2, page 3, byte 77, bit 5. The debug line gives the same place in hex, offset 0x4D and
    // bit 0x05.
    rig.nand->flip_stored_bit(2, 3, 77, 5);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, data, PGM_OP_VERIFY)}, RBA));
    rig.recorder.clear();
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_debug("ECC checking status : Correctable single bit error (offset: 0x4D, bit: 0x05)"));

    rig.nand->flip_stored_bit(2, 3, 78, 0);
    // The posted messages and the debug lines are kept apart and need separate clearing. Debug
    // lines left from the run before would blur the count of read attempts below.
    rig.recorder.clear();
    rig.debug_lines.clear();
    EXPECT_FALSE(rig.engage());
    // With ECC the failure is reported at the start of the page, not at a byte: 0x8000 + 3 * 512 =
    // 0x8600. Each of the three reads leaves its own "Uncorrectable error" line, which is how the
    // retries are counted.
    EXPECT_TRUE(rig.has_text("Verify (address 0x" + nand_hex8(2 * BLOCK + 3 * 512) + ") failure on device number 1"))
        << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(std::count(rig.debug_lines.begin(), rig.debug_lines.end(), "ECC checking status : Uncorrectable error"),
              3);
}

// Here the part corrects the data itself, so verify passes. The only trace of the flipped bit is
// the advice to rewrite, and the test therefore needs both the success and the message.
TEST(NandFailure, OnDieCorrectionAsksForARewrite)
{
    NAND_RIG rig(VB_NAND_PARAMS::large(128));
    cfg_set_user_ini_int_value(ECC_SETTING, 1);
    const u64 bb = rig.nand->block_data_bytes();
    const std::vector<u8> data = nand_data(8 * 1024, 5);
    ASSERT_TRUE(rig.load_file({partition(bb, data)}, RBA));
    ASSERT_TRUE(rig.engage());
    EXPECT_TRUE(rig.nand->on_die_correction());
    // Block 1, page 2, byte 10, bit 3. The 8 KiB of data fill four 2048-byte pages from block 1
    // on, so page 2 is one that verify reads.
    rig.nand->add_read_flip(1, 2, 10, 3);
    ASSERT_TRUE(rig.load_file({partition(bb, data, PGM_OP_VERIFY)}, RBA));
    rig.recorder.clear();
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: Device recommends to rewrite"));
}

TEST(NandFailure, WriteProtectedPartFailsWithNothingWritten)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->set_write_protect(true);
    // The byte is put straight into the model, which write protect does not prevent. It shows
    // afterwards that the block was neither erased nor programmed.
    rig.nand->poke(2 * BLOCK, {0x55});
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(BLOCK, 6))}, RBA));
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Programming status: Device is write-protected")) << ::testing::PrintToString(rig.texts());
    EXPECT_FALSE(rig.has_text("Successfully performed operation(s)"));
    EXPECT_EQ(rig.nand->read_bytes(2 * BLOCK, 1), std::vector<u8>{0x55});
    EXPECT_EQ(rig.nand->programs(), 0u);
    expect_nothing_left_open(rig);
}

// The first operation to hang is a block erase, as the expected message says. Time is read from
// the board's clock, and the window from 2 to 4 seconds leaves room for the traffic around the
// two-second wait.
TEST(NandFailure, BusyThatNeverEndsFailsAfterTwoSeconds)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->hang_next_operation();
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(BLOCK, 6))}, RBA));
    const u64 before = rig.board.now_ns();
    EXPECT_FALSE(rig.engage());
    const double seconds = static_cast<double>(rig.board.now_ns() - before) / 1e9;
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 4.0);
    // The NAND that stayed busy is named, with its step and the time waited.
    const std::vector<std::string> texts = rig.texts();
    // regex_match must cover the whole text, so a message with anything before or after this form
    // does not count. The time waited must be a number other than zero.
    const std::regex busy("Programming error: NAND flash behind .+ at position 1: block erase still busy after "
                          "[1-9][0-9]* ms");
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& x) { return std::regex_match(x, busy); }), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(rig.texts().back(), "Operation failed");
    expect_nothing_left_open(rig);
}

// Access to the flash is never granted, so the run must give up before it touches the NAND. Only a
// lower bound is checked: 60 seconds of the board's clock, written as an unsigned long long
// product because 60,000,000,000 does not fit in 32 bits.
TEST(NandFailure, NodeThatNeverGrantsTimesOutAfterSixtySeconds)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.node->set_never_grant(true);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(BLOCK, 6))}, RBA));
    const u64 before = rig.board.now_ns();
    EXPECT_FALSE(rig.engage());
    EXPECT_GE(rig.board.now_ns() - before, 60ull * 1000 * 1000 * 1000);
    EXPECT_TRUE(rig.has_text("Device 1 silicon ID is not ready - waiting for pfl_flash_access_granted to be asserted"));
    EXPECT_TRUE(rig.has_text("Failed to get access to the flash interface"));
    // One report: the loader's device, its position, the step and the time waited.
    const std::vector<std::string> texts = rig.texts();
    const std::regex busy("Programming error: the NAND flash loader in .+ at position 1: flash access grant still busy "
                          "after ([1-9][0-9]* ms|[0-9]+\\.[0-9] s)");
    // Two counts work together. This one finds just one text with "still busy" in any wording, and
    // the next finds one in the full form. A second, shorter report of the same timeout would pass
    // the next count but fail here.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& x) { return x.find("still busy") != std::string::npos; }), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& x) { return std::regex_match(x, busy); }), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_EQ(rig.nand->erases(), 0u);
    expect_nothing_left_open(rig);
}

TEST(NandFailure, WrongIdFailsInitWithNothingErasedAndNoName)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    // The first byte becomes the high half of the reported ID: 0x03 and 0x99 are posted as 0x0399.
    rig.nand->set_id(0x03, 0x99);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(BLOCK, 6))}, RBA));
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Programming status: NAND flash silicon ID 0x0399 is not supported"));
    EXPECT_EQ(rig.nand->erases(), 0u);
    EXPECT_EQ(rig.nand_name(), "");
    expect_nothing_left_open(rig);
}

// The name follows from the size alone: 1024 Mbit is written as 1Gb, smaller parts stay in Mb, and
// a 16-bit bus adds nothing to it. Asking for the name must not erase anything or post an error.
TEST(NandNames, NameBySize)
{
    struct CASE {
        VB_NAND_PARAMS params;
        const char* name;
    };
    const CASE cases[] = {
        {VB_NAND_PARAMS::large(1024), "NAND_1Gb"},
        {VB_NAND_PARAMS::small(512), "NAND_512Mb"},
        {VB_NAND_PARAMS::small(128, 16), "NAND_128Mb"},
    };
    for (const CASE& c : cases) {
        NAND_RIG rig(c.params, VB_NPFL_NODE_PARAMS{12, 1, 0, 0, -1, 0});
        EXPECT_EQ(rig.nand_name(), c.name);
        EXPECT_EQ(rig.nand->erases(), 0u);
        for (const POSTED& p : rig.messages())
            EXPECT_NE(p.type, MSG_POST_ERROR) << p.text;
        expect_nothing_left_open(rig);
    }
}

// Block 3 is the second of the two data blocks and fails at its page 5, after earlier pages were
// written. The replacement must hold the entire block, including those pages, and the mapping must
// outlast the run.
TEST(NandFailure, PageThatFailsToProgramIsRemappedAndTheTableHoldsIt)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->fail_program(3, 5);
    const std::vector<u8> data = nand_data(2 * BLOCK, 8);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, data)}, RBA));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: Programming NAND flash replaced block address 480 to replace bad "
                             "block address 3"));
    // Reads blocks 2 and 3 with block 3 redirected to 480, the first block of the reserved area.
    // Matching all the data proves that pages 0 to 4 reached the replacement too.
    EXPECT_EQ(rig.logical_bytes(2 * BLOCK, data.size(), {{3, 480}}), data);
    // After the two header bytes come 16-bit values, high byte first: a count of 1, then the pair
    // 0x0003 and 0x01E0, that is, block 3 replaced by 480. The last byte is still erased, so no
    // second entry follows.
    const std::vector<u8> table = {0xA1, 0x01, 0x00, 0x01, 0x00, 0x03, 0x01, 0xE0, 0xFF};
    EXPECT_EQ(page_start(*rig.nand, 503, 0, 9), table);
    // The table is kept twice in the last reserved block, at page 0 and at page 16. Both copies
    // must agree.
    EXPECT_EQ(page_start(*rig.nand, 503, 16, 9), table);

    // A second run follows the table: the failed block is not touched again.
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, data)}, RBA));
    rig.recorder.clear();
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // The mapping is now known before erasing starts, so block 480 is erased in place of block 3.
    // In the first run it was found only while programming.
    EXPECT_TRUE(rig.has_text("Programming status: Erasing the replaced block address 480 to replace the bad block "
                             "address 3"));
    EXPECT_EQ(rig.logical_bytes(2 * BLOCK, data.size(), {{3, 480}}), data);
}

// The fault shows at the erase step, before any data is written. The replacement is chosen and
// erased there, and programming then goes to block 480 for the first 16 KiB and to block 3 for the
// rest.
TEST(NandFailure, BlockThatFailsToEraseIsReplaced)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->fail_erase(2);
    const std::vector<u8> data = nand_data(2 * BLOCK, 9);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, data)}, RBA));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: Erasing the replaced block address 480 to replace the bad block "
                             "address 2"));
    EXPECT_EQ(rig.logical_bytes(2 * BLOCK, data.size(), {{2, 480}}), data);
}

// A factory mark alone does not move a large-page block, unlike block 5 in the small-page tests,
// which is replaced at once. Only a real program failure does. Large blocks hold 0x20000 bytes, so
// the reserved area at 0x780000 starts at block 60.
TEST(NandFailure, LargePageFactoryBadBlockIsUsedUntilItFails)
{
    NAND_RIG rig(VB_NAND_PARAMS::large(128));
    const u64 bb = rig.nand->block_data_bytes();
    rig.nand->mark_factory_bad(1);
    const std::vector<u8> data = nand_data(4 * 1024, 10);
    ASSERT_TRUE(rig.load_file({partition(bb, data)}, RBA));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.nand->read_bytes(bb, data.size()), data);
    // Once it fails to program, its data moves to the reserved area (blocks 60..62).
    rig.nand->fail_program_block(1);
    rig.recorder.clear();
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: Programming NAND flash replaced block address 60 to replace bad "
                             "block address 1"));
    EXPECT_EQ(rig.logical_bytes(bb, data.size(), {{1, 60}}), data);
}

// With 480 to 500 marked bad, the reserved area has 501, 502 and 503 left. Blocks 5 and 6 take the
// first two, and 503 has to stay free for the table even though it is usable.
TEST(NandFailure, ReplacementsAtTheTopOfTheReservedAreaLeaveTheTableItsBlock)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    for (u32 b = 480; b <= 500; ++b)
        rig.nand->mark_factory_bad(b);
    rig.nand->mark_factory_bad(5);
    rig.nand->mark_factory_bad(6);
    const std::vector<u8> data = nand_data(3 * BLOCK, 11);
    ASSERT_TRUE(rig.load_file({partition(4 * BLOCK, data)}, RBA));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.logical_bytes(4 * BLOCK, data.size(), {{5, 501}, {6, 502}}), data);
    // Two entries follow the count of 2: block 5 to 0x01F5 (501) and block 6 to 0x01F6 (502).
    const std::vector<u8> table = {0xA1, 0x01, 0x00, 0x02, 0x00, 0x05, 0x01, 0xF5, 0x00, 0x06, 0x01, 0xF6, 0xFF};
    EXPECT_EQ(page_start(*rig.nand, 503, 0, 13), table);

    // One more bad block finds only the table's block left: refused, table and data kept.
    rig.nand->fail_erase(4);
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Programming status: No replacement block left in the reserved block area for bad block "
                             "address 4"))
        << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(page_start(*rig.nand, 503, 0, 13), table);
    // Only blocks 5 and 6 are compared, through their replacements. The expected bytes skip the
    // first 16 KiB of the data, which belong to block 4, the block that has just failed.
    EXPECT_EQ(rig.logical_bytes(5 * BLOCK, 2 * BLOCK, {{5, 501}, {6, 502}}),
              std::vector<u8>(data.begin() + BLOCK, data.end()));
}

// Three runs in a fixed order: one writes a table, one erases the full chip, one programs again.
// The last must find bad block 5 from its marker, because the table that listed it is gone.
TEST(NandFailure, FullChipEraseWipesTheTableAndMarkersAreReadAgain)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(8));
    // 8 Mbit: 64 blocks, reserved area 0x20000 (8 blocks) from 0xC0000: blocks 48..55.
    rig.node->set_rba_start_units(0x6);
    rig.nand->mark_factory_bad(5);
    const std::vector<u8> data = nand_data(2 * BLOCK, 12);
    ASSERT_TRUE(rig.load_file({partition(4 * BLOCK, data)}, 0xC0000));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // Makes sure there is a table in block 55, the last reserved one, before the erase. Without it
    // the check that block 55 is erased would prove nothing.
    ASSERT_EQ(page_start(*rig.nand, 55, 0, 2), (std::vector<u8>{0xA1, 0x01}));

    cfg_set_value("DORV_NPFL_FULL_CHIP_ERASE", "ON");
    ASSERT_TRUE(rig.load_file({partition(4 * BLOCK, data, PGM_OP_ERASE)}, 0xC0000));
    rig.recorder.clear();
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // The table's block, the first replacement and a data block: a full-chip erase covers the
    // reserved area as well as the partition.
    EXPECT_TRUE(rig.nand->block_erased(55));
    EXPECT_TRUE(rig.nand->block_erased(48));
    EXPECT_TRUE(rig.nand->block_erased(4));

    cfg_set_value("DORV_NPFL_FULL_CHIP_ERASE", "OFF");
    ASSERT_TRUE(rig.load_file({partition(4 * BLOCK, data)}, 0xC0000));
    rig.recorder.clear();
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // Block 5 gets 48 again, the first reserved block. This shows both that the marker was still
    // readable after the full erase and that no old entry holds 48 as taken.
    EXPECT_TRUE(rig.has_text("Programming status: Erasing the replaced block address 48 to replace the bad block "
                             "address 5"));
}

TEST(NandFailure, StopDuringProgramCancels)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(4 * BLOCK, 13))}, RBA));
    bool programming = false;
    // Progress is also reported in steps before programming, so the flag waits for the programming
    // message and the stop is set only once some progress is made. The data fill blocks 2 to 5,
    // and block 5 must still be erased because the stop comes before it.
    rig.on_progress = [&](u32 percent) {
        if (rig.has_text("Programming device(s)"))
            programming = true;
        if (programming && percent > 0)
            rig.programmer.set_user_stop(true);
    };
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts().back(), "Operation canceled");
    EXPECT_TRUE(rig.nand->block_erased(5));
    expect_nothing_left_open(rig);
}

// A stop that comes while a large-page block is being programmed ends the run within a
// few pages, not at the end of the block.
TEST(NandFailure, StopInsideABlockEndsTheRunWithinAFewPages)
{
    NAND_RIG rig(VB_NAND_PARAMS::large(128));
    const u64 bb = rig.nand->block_data_bytes();
    const u32 pages = rig.nand->pages_per_block();
    ASSERT_TRUE(rig.load_file({partition(bb, nand_data(2 * bb, 19))}, RBA));
    u64 stopped_at = 0;
    bool stop = false;
    // Sets the stop from inside the programming of block 1, page 2, and notes how many pages were
    // programmed by then. The flag keeps a later call from moving that mark.
    rig.nand->on_page_program([&](u32 block, u32 page) {
        if (block == 1 && page == 2 && !stop) {
            stop = true;
            rig.programmer.set_user_stop(true);
            stopped_at = rig.nand->programs();
        }
    });
    EXPECT_FALSE(rig.engage());
    // The hook refers to locals that are destroyed before the rig is, so it is removed as soon as
    // the run is over.
    rig.nand->on_page_program(nullptr);
    ASSERT_TRUE(stop);
    EXPECT_EQ(rig.texts().back(), "Operation canceled");
    // A large-page block has 64 pages, so fewer than 32 may follow the stop. Checking for a stop
    // only between blocks would let about 61 more through.
    EXPECT_LT(rig.nand->programs() - stopped_at, pages / 2) << "pages programmed after the stop";
    expect_nothing_left_open(rig);
}

TEST(NandFailure, ClientErrorDuringProgramFails)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(2 * BLOCK, 14))}, RBA));
    bool armed = false;
    // Arms the fault once, at the first progress report after programming is announced, so the
    // next flush fails in the middle of the step and not during setup or erase.
    rig.on_progress = [&](u32) {
        if (!armed && rig.has_text("Programming device(s)")) {
            armed = true;
            rig.board.faults().fail_call("scx_flush", SCX_ERR_BAD_CHAIN, 1, "injected");
        }
    };
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(armed);
    EXPECT_FALSE(rig.has_text("Successfully performed operation(s)"));
    expect_nothing_left_open(rig);
}

// The client refuses the device lock of the hub's traffic: at the node lock, at the
// loader's information word, once the steps have begun.
TEST(NandFailure, RefusedDeviceLockFailsTheStepWithItsMessage)
{
    // nth counts the scx_lock calls from the start of the run, and the label tells which step that
    // call belongs to. Adding or removing a lock call on the way shifts these numbers. The last
    // case comes late enough that blocks have been erased; the first two must fail with none
    // erased.
    struct CASE {
        const char* label;
        u32 nth;
        bool erased;
    };
    const CASE cases[] = {{"node lock", 2, false}, {"information word", 3, false}, {"during the steps", 9, true}};
    for (const CASE& c : cases) {
        NAND_RIG rig(VB_NAND_PARAMS::small(128));
        ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, nand_data(BLOCK, 18))}, RBA));
        rig.board.faults().fail_call("scx_lock", SCX_ERR_CHAIN_IN_USE, c.nth, "injected", 0);
        EXPECT_FALSE(rig.engage()) << c.label;
        EXPECT_TRUE(rig.has_text("Device chain in use")) << c.label << ::testing::PrintToString(rig.texts());
        EXPECT_FALSE(rig.has_text("Successfully performed operation(s)")) << c.label;
        EXPECT_EQ(rig.nand->erases() != 0, c.erased) << c.label;
        expect_nothing_left_open(rig);
    }
}

// The third argument puts the loader's device at chain position 2, which the posted message must
// repeat.
TEST(NandFailure, LoaderOnTheSecondFpgaLeavesNoHubOpen)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128), {}, 2);
    const std::vector<u8> data = nand_data(BLOCK, 15);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, data)}, RBA));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: Programming NAND flash device at device chain position 2"));
    EXPECT_EQ(rig.nand->read_bytes(2 * BLOCK, data.size()), data);
    expect_nothing_left_open(rig);
}

// The same loaded file is run twice, with only the setting changed between. Without it the node
// counts as no loader at all and the NAND is not touched; with it the run programs as usual.
TEST(NandFailure, OldNodeIdIsTakenOnlyWithItsSetting)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128), VB_NPFL_NODE_PARAMS{7, 1, 0x3C, 0, -1, 0});
    const std::vector<u8> data = nand_data(BLOCK, 16);
    ASSERT_TRUE(rig.load_file({partition(2 * BLOCK, data)}, RBA));
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Flash Loader IP not loaded on device 1"));
    EXPECT_EQ(rig.nand->erases(), 0u);
    cfg_set_value("pgm_enable_old_pfl_node_id", "ON");
    rig.recorder.clear();
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.nand->read_bytes(2 * BLOCK, data.size()), data);
    expect_nothing_left_open(rig);
}

// Replacements are taken upwards from 480, while the table starts at the top in 503 and moves down
// to 502 when that block cannot be programmed. Block 503 must end up erased, so that no part of a
// header stays in the place where the table normally is.
TEST(NandFailure, TableBlockThatFailsToProgramLeavesNoHeaderAndTheNextBlockTakesTheTable)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->fail_program_block(503);
    rig.nand->mark_factory_bad(5);
    const std::vector<u8> data = nand_data(2 * BLOCK, 17);
    ASSERT_TRUE(rig.load_file({partition(4 * BLOCK, data)}, RBA));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.nand->block_erased(503));
    EXPECT_EQ(page_start(*rig.nand, 502, 0, 8), (std::vector<u8>{0xA1, 0x01, 0x00, 0x01, 0x00, 0x05, 0x01, 0xE0}));
    EXPECT_EQ(rig.logical_bytes(4 * BLOCK, data.size(), {{5, 480}}), data);
}

// ---- files ----------------------------------------------------------------------------------

TEST(NandFiles, MalformedFilesAreRefusedWithNothingErased)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    const u64 nand_bytes = 16ull * 1024 * 1024;
    // The limits are tight on purpose. "Ending at its first byte" starts at 0x77C000 with 0x4001
    // bytes, so its last byte is 0x780000, the first reserved one. "Across the reserved area"
    // starts at 470 * 0x4000 = 0x758000 and runs beyond the area's end, so neither of its ends
    // lies inside.
    struct CASE {
        const char* label;
        std::vector<NAND_PARTITION> partitions;
        std::optional<u64> rba;
        const char* reason;  // a part of the posted text
    };
    // 128 Mbit: a reserved area of 0x60000 bytes from 0x780000 (blocks 480..503).
    const std::vector<CASE> cases = {
        {"past the end", {partition(nand_bytes - BLOCK, nand_data(2 * BLOCK, 1))}, RBA, "runs past the end"},
        {"overlap", {partition(0, nand_data(2 * BLOCK, 1)), partition(BLOCK, nand_data(BLOCK, 2))}, RBA, "overlap"},
        {"no NAND partition", {NAND_PARTITION{0, nand_data(BLOCK, 1), PROGRAM_VERIFY, "CFI_16Mb"}}, RBA,
         "no NAND partition"},
        {"reserved start off its boundary", {partition(0, nand_data(BLOCK, 1))}, RBA + 0x1000, "not a multiple"},
        {"across the reserved area", {partition(470 * BLOCK, nand_data(40 * BLOCK, 3))}, RBA,
         "NAND partition at 0x00758000 of 655360 bytes overlaps the reserved block area 0x00780000-0x007DFFFF"},
        {"inside the reserved area", {partition(0, nand_data(BLOCK, 1)), partition(RBA + 0x40000, nand_data(100, 4))},
         RBA, "NAND partition at 0x007C0000 of 100 bytes overlaps the reserved block area"},
        {"ending at its first byte", {partition(RBA - BLOCK, nand_data(BLOCK + 1, 5))}, RBA,
         "overlaps the reserved block area"},
    };
    for (const CASE& c : cases) {
        rig.recorder.clear();
        EXPECT_FALSE(rig.load_file(c.partitions, c.rba)) << c.label;
        bool error = false;
        // Type and text must match in the same message: an error with another reason, or the
        // reason posted as a mere note, does not count.
        for (const POSTED& p : rig.messages())
            error = error || (p.type == MSG_POST_ERROR && p.text.find(c.reason) != std::string::npos);
        EXPECT_TRUE(error) << c.label << ::testing::PrintToString(rig.texts());
    }
    EXPECT_EQ(rig.nand->erases(), 0u);
}

// Cuts 100 bytes off a file that has just loaded correctly, so the missing end is the only thing
// wrong with it. The element is created directly from the path, since load_file takes partitions
// and not an existing file. The refusal must also leave a message.
TEST(NandFiles, TruncatedFileIsRefused)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    ASSERT_TRUE(rig.load_file({partition(0, nand_data(BLOCK, 1))}, RBA));
    const std::string path = rig.element().get_file_path().text();
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size - 100);
    rig.recorder.clear();
    EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&rig.element(), false, nullptr, true,
                                                         PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
    EXPECT_FALSE(rig.texts().empty());
}

}  // namespace

namespace {
// A fault for the verify step: which client function fails, and at which call counted from the
// moment verify begins.
struct VERIFY_FAULT {
    const char* label;
    bool small_page;
    const char* function;
    u32 nth;
};
}  // namespace

// A client call that fails in verify (while the bad-block table is looked for, or in a
// block read) ends the step with the node's queue dropped: no capture of the loader's
// reads arrives after the failure. Before, a block read queued after a tolerated error
// was left behind, and the flush of `end` wrote its captures into the freed read buffer.
TEST(NandFailure, ClientErrorDuringVerifyLeavesNoReadQueued)
{
    const VERIFY_FAULT cases[] = {
        {"small page, idle clocks", true, "scx_run_test_idle", 1},
        {"small page, data scan", true, "scx_access_dr", 3},
        {"large page, idle clocks", false, "scx_run_test_idle", 1},
    };
    for (const VERIFY_FAULT& c : cases) {
        NAND_RIG rig(c.small_page ? VB_NAND_PARAMS::small(128) : VB_NAND_PARAMS::large(128));
        const u64 bb = rig.nand->block_data_bytes();
        ASSERT_TRUE(rig.load_file({partition(2 * bb, nand_data(bb, 31))}, RBA)) << c.label;
        // Serves as the "already armed" flag and as the log position where verify starts. The
        // search for the failed call begins there.
        std::optional<size_t> armed_at;
        rig.board.log().set_enabled(false);  // the log of verify only
        rig.on_progress = [&](u32) {
            if (!armed_at && rig.has_text("Performing standard verification on device(s)")) {
                rig.board.log().set_enabled(true);
                armed_at = rig.board.log().size();
                rig.board.faults().fail_call(c.function, SCX_ERR_BAD_CHAIN, c.nth, "injected");
            }
        };
        EXPECT_FALSE(rig.engage()) << c.label;
        ASSERT_TRUE(armed_at) << c.label;
        // Zero pending means the injected fault was used up. Otherwise the run could have failed
        // for another reason and the check on reads would say nothing.
        EXPECT_EQ(rig.board.faults().pending(), 0u) << c.label;
        EXPECT_EQ(rig.texts().back(), "Operation failed") << c.label;
        const auto& log = rig.board.log().entries();
        // The log's size stands for "not found". The loop ends at the first entry with the
        // injected result, and the assertion after it rejects the case where there is none.
        size_t failed_at = log.size();
        for (size_t i = *armed_at; i < log.size() && failed_at == log.size(); ++i)
            if (log[i].result == SCX_ERR_BAD_CHAIN) failed_at = i;
        ASSERT_LT(failed_at, log.size()) << c.label;
        size_t reads_after = 0;
        for (size_t i = failed_at + 1; i < log.size(); ++i)
            if (log[i].function == "scx_access_dr" && log[i].args.size() > 5 && log[i].args[5] != 0) ++reads_after;
        // A block read left queued ran at the flush of `end`: a block's worth of reads.
        const u64 block_words = u64(rig.nand->block_data_bytes()) / (c.small_page ? 512 : 2048) *
                                (c.small_page ? 528 : 2112);
        EXPECT_LT(reads_after, block_words) << c.label << ": a block read left queued ran after the failure";
        expect_nothing_left_open(rig);
    }
}
