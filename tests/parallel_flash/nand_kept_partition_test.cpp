// A partition of the file whose operation mask keeps it, in a block that an erase or
// program of another partition erases: the block's erase takes its bytes too, so they
// are read first and written back with the block; a kept partition that cannot be read
// stops the run before anything is erased.
#include "nand_rig.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

namespace {

constexpr u32 ECC_SETTING = 83;
constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u64 RBA_START = 0x780000;

bool has_error_containing(const NAND_RIG& rig, const std::string& part)
{
    for (const POSTED& p : rig.messages())
        if (p.type == MSG_POST_ERROR && p.text.find(part) != std::string::npos)
            return true;
    return false;
}

struct KEPT_CASE {
    const char* label;
    bool small_page;
    bool ecc;
    bool kept_first;  // the kept partition is the file's first (the NAND partition)
    u32 operations;   // of the other partition
    u64 kept, kept_bytes, other, other_bytes;  // offsets within block 2 (small) or 1 (large)
};

struct KEPT_LAYOUT {
    u32 block = 0;
    u64 base = 0;
    std::vector<u8> on_flash;   // the kept partition's bytes on the NAND before the run
    std::vector<u8> in_file;    // its bytes in the file: different, never written
    std::vector<u8> other;      // the other partition's bytes in the file

    NAND_PARTITION kept_partition(const KEPT_CASE& c) const { return {base + c.kept, in_file, 0, ""}; }
    NAND_PARTITION other_partition(const KEPT_CASE& c) const { return {base + c.other, other, c.operations, ""}; }
    std::vector<NAND_PARTITION> file(const KEPT_CASE& c) const
    {
        if (c.kept_first)
            return {kept_partition(c), other_partition(c)};
        return {other_partition(c), kept_partition(c)};
    }
};

void PrintTo(const KEPT_CASE& c, std::ostream* os) { *os << c.label; }

using REMAP = std::vector<std::pair<u32, u32>>;

// The kept partition is written by an earlier run of its own, so it carries its codes.
KEPT_LAYOUT preload(NAND_RIG& rig, const KEPT_CASE& c, const REMAP& remap = {})
{
    if (c.ecc)
        cfg_set_user_ini_int_value(ECC_SETTING, 1);
    KEPT_LAYOUT l;
    l.block = c.small_page ? 2 : 1;
    l.base = u64(l.block) * rig.nand->block_data_bytes();
    l.on_flash = nand_data(c.kept_bytes, 11);
    l.in_file = nand_data(c.kept_bytes, 12);
    l.other = nand_data(c.other_bytes, 13);
    EXPECT_TRUE(rig.load_file({NAND_PARTITION{l.base + c.kept, l.on_flash, PROGRAM_VERIFY, ""}}, RBA_START));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.logical_bytes(l.base + c.kept, c.kept_bytes, remap) == l.on_flash);
    rig.recorder.clear();
    return l;
}

class NandKeptPartition : public ::testing::TestWithParam<KEPT_CASE> {};

TEST_P(NandKeptPartition, KeepsItsBytesWhileTheBlockIsErased)
{
    const KEPT_CASE& c = GetParam();
    NAND_RIG rig(c.small_page ? VB_NAND_PARAMS::small(128) : VB_NAND_PARAMS::large(128));
    const KEPT_LAYOUT l = preload(rig, c);
    ASSERT_TRUE(rig.load_file(l.file(c), RBA_START));
    const u64 erases_before = rig.nand->erases();
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Successfully performed operation(s)"));
    EXPECT_GT(rig.nand->erases(), erases_before) << "the shared block is erased";
    EXPECT_TRUE(rig.nand->read_bytes(l.base + c.kept, c.kept_bytes) == l.on_flash) << "kept partition changed";
    const std::vector<u8> other_now = rig.nand->read_bytes(l.base + c.other, c.other_bytes);
    if ((c.operations & PGM_OP_PROGRAM) != 0)
        EXPECT_TRUE(other_now == l.other) << "programmed partition";
    else
        EXPECT_TRUE(other_now == std::vector<u8>(c.other_bytes, 0xFF)) << "erased partition";
    for (u32 page = 0; page < rig.nand->pages_per_block(); ++page)
        EXPECT_LE(rig.nand->page_programs(l.block, page), 1u) << "page " << page;

    // A later verify reads the kept partition back with its codes.
    ASSERT_TRUE(rig.load_file({NAND_PARTITION{l.base + c.kept, l.on_flash, PGM_OP_VERIFY, ""}}, RBA_START));
    rig.recorder.clear();
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
}

const KEPT_CASE KEPT_CASES[] = {
    // Small page (512-byte pages, 16 KiB blocks): the two share page 1.
    {"SmallPage", true, false, true, PROGRAM_VERIFY, 0x10, 700, 0x300, 2000},
    {"SmallPageWithCodes", true, true, true, PROGRAM_VERIFY, 0x10, 700, 0x300, 2000},
    {"SmallPageKeptAfterWithCodes", true, true, false, PROGRAM_VERIFY | PGM_OP_BLANK_CHECK, 0x900, 1500, 0x40, 0x800},
    {"SmallPageEraseOnly", true, false, true, PGM_OP_ERASE | PGM_OP_BLANK_CHECK, 0x10, 700, 0x300, 2000},
    {"SmallPageEraseOnlyWithCodes", true, true, false, PGM_OP_ERASE | PGM_OP_BLANK_CHECK, 0x300, 2000, 0x10, 700},
    // Large page (2 KiB pages, 128 KiB blocks): the two share page 0.
    {"LargePage", false, false, true, PROGRAM_VERIFY, 0x20, 300, 0x400, 3000},
    {"LargePageWithCorrection", false, true, false, PROGRAM_VERIFY, 0x400, 3000, 0x20, 300},
    {"LargePageEraseOnlyWithCorrection", false, true, true, PGM_OP_ERASE | PGM_OP_BLANK_CHECK, 0x20, 300, 0x400,
     3000},
};
INSTANTIATE_TEST_SUITE_P(Shapes, NandKeptPartition, ::testing::ValuesIn(KEPT_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// The shared block is bad and its data lives in a replacement block: the kept bytes are
// read from the replacement and written back there with the programmed partition's.
TEST(NandKeptPartitionReplaced, KeepsItsBytesInTheReplacementBlock)
{
    const KEPT_CASE c{"", true, true, true, PROGRAM_VERIFY, 0x10, 700, 0x300, 2000};
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->mark_factory_bad(2);
    const REMAP remap{{2, 480}};
    const KEPT_LAYOUT l = preload(rig, c, remap);
    ASSERT_TRUE(rig.load_file(l.file(c), RBA_START));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.logical_bytes(l.base + c.kept, c.kept_bytes, remap) == l.on_flash) << "kept partition changed";
    EXPECT_TRUE(rig.logical_bytes(l.base + c.other, c.other_bytes, remap) == l.other);
    for (u32 page = 0; page < rig.nand->pages_per_block(); ++page)
        EXPECT_LE(rig.nand->page_programs(480, page), 1u) << "page " << page;
}

// The blank check after the erase fails (a bit of the erased partition stays at zero),
// so the program step never runs: the kept bytes are written back as the run ends.
TEST(NandKeptPartitionRunEndsEarly, KeptBytesAreWrittenBackWhenTheProgramStepDoesNotRun)
{
    for (const bool ecc : {false, true}) {
        const KEPT_CASE c{"", true, ecc, true, PROGRAM_VERIFY | PGM_OP_BLANK_CHECK, 0x10, 700, 0x300, 2000};
        NAND_RIG rig(VB_NAND_PARAMS::small(128));
        const KEPT_LAYOUT l = preload(rig, c);
        rig.nand->stick_bit_at_zero(l.block, 3, 0x20, 4);
        ASSERT_TRUE(rig.load_file(l.file(c), RBA_START));
        EXPECT_FALSE(rig.engage()) << ecc;
        EXPECT_TRUE(has_error_containing(rig, "Blank-Check (address 0x" + nand_hex8(l.base + 3 * 512 + 0x20) + ")"))
            << ::testing::PrintToString(rig.texts());
        EXPECT_TRUE(rig.logical_bytes(l.base + c.kept, c.kept_bytes) == l.on_flash) << "kept partition changed " << ecc;
        expect_nothing_left_open(rig);
    }
}

// Two flipped bits in one chunk of the kept partition: its bytes cannot be read, so the
// run fails before any erase, naming the partition, and both partitions stay as they were.
TEST(NandKeptPartitionUnreadable, FailsBeforeErasingAndNamesThePartition)
{
    const KEPT_CASE c{"", true, true, true, PROGRAM_VERIFY, 0x10, 700, 0x300, 2000};
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    const KEPT_LAYOUT l = preload(rig, c);
    rig.nand->flip_stored_bit(l.block, 0, 0x40, 1);
    rig.nand->flip_stored_bit(l.block, 0, 0x41, 6);
    const std::vector<u8> kept_before = rig.nand->read_bytes(l.base + c.kept, c.kept_bytes);
    ASSERT_TRUE(rig.load_file(l.file(c), RBA_START));
    const u64 erases_before = rig.nand->erases();
    const u64 programs_before = rig.nand->programs();
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(has_error_containing(rig, "NAND partition at 0x" + nand_hex8(l.base + c.kept) +
                                              " of 700 bytes on device 1 shares block 2 with the data to erase and "
                                              "could not be read to keep it: nothing was erased"))
        << ::testing::PrintToString(rig.texts());
    EXPECT_FALSE(rig.has_text("Successfully performed operation(s)"));
    EXPECT_EQ(rig.nand->erases(), erases_before);
    EXPECT_EQ(rig.nand->programs(), programs_before);
    EXPECT_TRUE(rig.nand->read_bytes(l.base + c.kept, c.kept_bytes) == kept_before);
    expect_nothing_left_open(rig);
}

}  // namespace
