// The NAND flash loader through the board: program, verify, blank check and examine on
// small- and large-page parts, x8 and x16; the bad-block table in the reserved area.
#include "nand_rig.h"

#include "debughub_api/sld_api.h"
#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 SMALL_BLOCK = 16 * 1024;
constexpr u32 ECC_SETTING = 83;

void expect_nothing_left_open()
{
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
    EXPECT_EQ(counts.locked_nodes, 0u);
}

std::vector<u8> table_page_start(VB_NAND_FLASH& nand, u32 block, u32 page, u32 n)
{
    const std::vector<u8> data = nand.page_data(block, page);
    return std::vector<u8>(data.begin(), data.begin() + n);
}

// The acceptance case: a factory-bad block inside the partition, no table on flash.
TEST(NandEngage, FactoryBadBlockGoesToTheReservedAreaAndTheTableIsWritten)
{
    NAND_RIG rig(VB_NAND_PARAMS::small(128));
    rig.nand->mark_factory_bad(5);
    const std::vector<u8> data = nand_data(3 * SMALL_BLOCK, 1);
    ASSERT_TRUE(rig.load_file({{4 * SMALL_BLOCK, data, PGM_OP_PROGRAM | PGM_OP_VERIFY, ""}}, 0x780000));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());

    const std::vector<std::string> texts = rig.texts();
    const std::vector<std::string> expected = {
        "Programming status: Reserved block start address (in byte addressing) specified in the PFL IP is 0x00780000",
        "Programming status: Reserved block start address (in byte addressing) specified in the POF file is 0x00780000",
        "Erasing  configuration device(s)",
        "Programming status: Erasing NAND flash device at device chain position 1",
        "Programming status: Erasing the replaced block address 480 to replace the bad block address 5",
        "Programming device(s)",
        "Programming status: Programming NAND flash device at device chain position 1",
        "Programming status: Programming NAND flash replaced block address 480 to replace bad block address 5",
        "Performing standard verification on device(s)",
        "Programming status: Verifying NAND flash device at device chain position 1",
        "Successfully performed operation(s)",
    };
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(rig.logical_bytes(4 * SMALL_BLOCK, data.size(), {{5, 480}}), data);
    const std::vector<u8> header = {0xA1, 0x01, 0x00, 0x01, 0x00, 0x05, 0x01, 0xE0, 0xFF, 0xFF};
    EXPECT_EQ(table_page_start(*rig.nand, 503, 0, 10), header);
    EXPECT_EQ(table_page_start(*rig.nand, 503, 16, 10), header);
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    expect_nothing_left_open();
}

}  // namespace
