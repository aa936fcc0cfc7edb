// NAND flash loader files of shapes the loader must handle whole or refuse before it
// touches the NAND: a partition across the reserved block area when the file does not
// name the area's start, several partitions in one block, a child without bytes.
#include "nand_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "scan_client/scan_client.h"

#include <gtest/gtest.h>

namespace {

constexpr u32 ECC_SETTING = 83;
constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

NAND_PARTITION partition(u64 start, std::vector<u8> data, u32 operations = PROGRAM_VERIFY)
{
    return NAND_PARTITION{start, std::move(data), operations, ""};
}

bool has_error_containing(const NAND_RIG& rig, const std::string& part)
{
    for (const POSTED& p : rig.messages())
        if (p.type == MSG_POST_ERROR && p.text.find(part) != std::string::npos)
            return true;
    return false;
}

// The file gives no reserved-area start, so only the loader knows the area: the
// operation is refused before anything is erased, naming the partition and the area.
TEST(NandFileShapes, PartitionAcrossTheReservedAreaIsRefusedByTheLoader)
{
    struct CASE {
        const char* label;
        u32 operations;
    };
    const CASE cases[] = {{"program", PROGRAM_VERIFY}, {"verify", PGM_OP_VERIFY}, {"blank check", PGM_OP_BLANK_CHECK}};
    for (const CASE& c : cases) {
        NAND_RIG rig(VB_NAND_PARAMS::small(128));
        const u64 block = rig.nand->block_data_bytes();
        // Blocks 470..509 of a 128-Mbit part; its reserved area is blocks 480..503.
        ASSERT_TRUE(rig.load_file({partition(470 * block, nand_data(40 * block, 1), c.operations)}));
        EXPECT_FALSE(rig.engage()) << c.label;
        EXPECT_TRUE(has_error_containing(rig, "NAND partition at 0x00758000 of 655360 bytes on device 1 overlaps the "
                                              "reserved block area 0x00780000-0x007DFFFF"))
            << c.label << ::testing::PrintToString(rig.texts());
        EXPECT_FALSE(rig.has_text("Successfully performed operation(s)")) << c.label;
        EXPECT_EQ(rig.nand->erases(), 0u) << c.label;
        EXPECT_EQ(rig.nand->programs(), 0u) << c.label;
        expect_nothing_left_open(rig);
    }
}

// A partition that ends just below the reserved area is whole.
TEST(NandFileShapes, PartitionEndingBelowTheReservedAreaIsProgrammed)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    const u64 block = rig.nand->block_data_bytes();
    const std::vector<u8> data = nand_data(2 * block, 2);
    ASSERT_TRUE(rig.load_file({partition(0x780000 - data.size(), data)}, 0x780000));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.nand->read_bytes(0x780000 - data.size(), data.size()), data);
}

// Two partitions in one block: the block is programmed from one image, each page once,
// so the spare-area codes written with the first partition's pages are not programmed
// over by the second's.
struct SHARED_BLOCK_CASE {
    const char* label;
    bool small_page;
    u32 bus_width;
    bool ecc;
    u64 first, first_bytes, second, second_bytes;  // within block 2 (small) or 1 (large)
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const SHARED_BLOCK_CASE& c, std::ostream* os) { *os << c.label; }

class NandSharedBlock : public ::testing::TestWithParam<SHARED_BLOCK_CASE> {};

TEST_P(NandSharedBlock, EveryPageIsProgrammedOnceAndBothPartitionsVerify)
{
    const SHARED_BLOCK_CASE& c = GetParam();
    NAND_RIG rig(c.small_page ? VB_NAND_PARAMS::small(128, c.bus_width) : VB_NAND_PARAMS::large(128, c.bus_width));
    if (c.ecc)
        cfg_set_user_ini_int_value(ECC_SETTING, 1);
    const u64 block_bytes = rig.nand->block_data_bytes();
    const u32 block = c.small_page ? 2 : 1;
    const u64 base = block * block_bytes;
    const std::vector<u8> one = nand_data(c.first_bytes, 3);
    const std::vector<u8> two = nand_data(c.second_bytes, 4);
    ASSERT_TRUE(rig.load_file({partition(base + c.first, one), partition(base + c.second, two)}, 0x780000));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.nand->read_bytes(base + c.first, one.size()), one);
    EXPECT_EQ(rig.nand->read_bytes(base + c.second, two.size()), two);
    for (u32 page = 0; page < rig.nand->pages_per_block(); ++page)
        EXPECT_LE(rig.nand->page_programs(block, page), 1u) << "page " << page;

    // A later verify of the same file reads both partitions back (the codes checked).
    ASSERT_TRUE(rig.load_file({partition(base + c.first, one, PGM_OP_VERIFY), partition(base + c.second, two, PGM_OP_VERIFY)},
                              0x780000));
    rig.recorder.clear();
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
}

const SHARED_BLOCK_CASE SHARED_BLOCK_CASES[] = {
    // The report's shape: 700 bytes at 0x8000 and 2,000 bytes at 0x8400 (block 2).
    {"SmallPageWithCodes", true, 8, true, 0, 700, 0x400, 2000},
    {"SmallPageWithCodesX16", true, 16, true, 0, 700, 0x400, 2000},
    {"SmallPageSharingAPage", true, 8, false, 0x10, 100, 0x100, 64},
    {"LargePageSharingAPage", false, 8, false, 0x20, 300, 0x400, 500},
    {"LargePageSharingAPageWithCorrection", false, 8, true, 0x20, 300, 0x400, 500},
};
INSTANTIATE_TEST_SUITE_P(Shapes, NandSharedBlock, ::testing::ValuesIn(SHARED_BLOCK_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// A child without bytes has no blocks: the other partitions are programmed and the run ends.
TEST(NandFileShapes, ChildWithoutBytesTakesNoBlocks)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    const u64 block = rig.nand->block_data_bytes();
    const std::vector<u8> data = nand_data(block, 5);
    ASSERT_TRUE(rig.load_file({partition(2 * block, data), partition(0, nand_data(16, 6))}, 0x780000));
    ASSERT_EQ(rig.element().get_n_children(), 2u);
    rig.element().get_child(1)->n_bits = 0;
    // Without a bound the block loop would walk 2^32 blocks: a client error far past
    // this run's own calls ends such a run.
    rig.board.faults().fail_call("scx_flush", SCX_ERR_BAD_CHAIN, 20000, "runaway");
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.nand->read_bytes(2 * block, data.size()), data);
    EXPECT_EQ(rig.nand->erases(), 2u) << "the partition's block and the table's";
}

}  // namespace
