// The NAND flash loader through the board: program, verify, blank check and examine on
// small- and large-page parts, x8 and x16; the bad-block table in the reserved area.
#include "nand_rig.h"

#include "debughub_api/sld_api.h"
#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr u64 SMALL_BLOCK = 16 * 1024;
constexpr u32 ECC_SETTING = 83;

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
    expect_nothing_left_open(rig);
}

// Verify with the page header: uniform groups take a one-bit scan; a group uniform in
// some 512-byte parts of a page but not all is read in full.
TEST(NandEngage, VerifyWithPageHeaderReadsWhatIsNotUniform)
{
    NAND_RIG rig(VB_NAND_PARAMS::large(128));
    cfg_set_value("DORV_NPFL_DISABLE_VERIFY_WITH_HEADER", "OFF");
    const u64 bb = rig.nand->block_data_bytes();
    std::vector<u8> data = nand_data(8 * 2048, 21);
    for (u32 page = 0; page < 8; ++page)
        for (u32 part = 0; part < 4; ++part) {
            u8* at = data.data() + page * 2048 + part * 512;
            std::fill(at, at + 64, part == 1 && page == 3 ? 0xFF : 0x00);  // groups 0 and 1
            std::fill(at + 256, at + 288, 0xFF);                          // group 8
        }
    ASSERT_TRUE(rig.load_file({{bb, data, PGM_OP_PROGRAM | PGM_OP_VERIFY, ""}}, 0x780000));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_GT(rig.node->header_reads(), 0u);
    EXPECT_EQ(rig.node->early_header_reads(), 0u);

    // A byte changed inside a group that is zero in the page's other parts.
    rig.nand->poke(bb + 3 * 2048 + 512 + 5, {0x7F});
    ASSERT_TRUE(rig.load_file({{bb, data, PGM_OP_VERIFY, ""}}, 0x780000));
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Verify (address 0x" + nand_hex8(bb + 3 * 2048 + 512 + 5) + ") failure on device number 1"))
        << ::testing::PrintToString(rig.texts());
}

// ---- every part kind: program and verify, examine, blank check -------------------------

struct KIND_CASE {
    const char* label;
    bool small_page;
    u32 bus_width;
    bool ecc;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const KIND_CASE& c, std::ostream* os) { *os << c.label; }

class NandKinds : public ::testing::TestWithParam<KIND_CASE> {
protected:
    VB_NAND_PARAMS params() const
    {
        const KIND_CASE& c = GetParam();
        return c.small_page ? VB_NAND_PARAMS::small(128, c.bus_width) : VB_NAND_PARAMS::large(128, c.bus_width);
    }
    void settings() const
    {
        if (GetParam().ecc)
            cfg_set_user_ini_int_value(ECC_SETTING, 1);
    }
    // A partition from the middle of block 2 over two and a half blocks (small page:
    // 16 KiB blocks, large page: 128 KiB blocks).
    static u64 block_bytes(const VB_NAND_FLASH& nand) { return nand.block_data_bytes(); }
};

TEST_P(NandKinds, ProgramVerifyThenExamineReturnsTheImage)
{
    NAND_RIG rig(params());
    settings();
    const u64 bb = block_bytes(*rig.nand);
    const bool small = GetParam().small_page;
    // Not on a block or (large) page boundary; over a block boundary.
    const u64 start = small ? 2 * bb + bb / 2 + 512 : 3 * bb - 8192 + 512;
    std::vector<u8> data = nand_data(small ? 2 * bb : 16 * 1024, 7);
    // The first whole small page: one set bit in chunk 0, zeros after it.
    const u64 page0 = 3 * bb - start;
    std::fill(data.begin() + page0, data.begin() + page0 + 512, 0x00);
    data[page0] = 0x01;
    ASSERT_TRUE(rig.load_file({{start, data, PGM_OP_PROGRAM | PGM_OP_VERIFY, ""}}, 0x780000));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.nand->read_bytes(start, data.size()), data);
    // Nothing outside the partition was written.
    EXPECT_TRUE(rig.nand->block_erased(1));
    EXPECT_TRUE(rig.nand->block_erased(5));
    EXPECT_EQ(rig.nand->read_bytes(2 * bb, start - 2 * bb), std::vector<u8>(start - 2 * bb, 0xFF));
    const std::vector<u8> spare = rig.nand->page_spare(3, 0);
    if (GetParam().small_page && GetParam().ecc) {
        const std::vector<u8> codes = {0xFF, 0xFF, 0x55, 0x15, 0x54, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
        EXPECT_EQ(spare, codes);
    } else {
        EXPECT_EQ(spare, std::vector<u8>(spare.size(), 0xFF));
    }
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
    EXPECT_EQ(rig.progress.back(), 100u);
    expect_nothing_left_open(rig);

    // Examine reads the partition back into the element.
    ASSERT_TRUE(rig.load_file({{start, std::vector<u8>(data.size(), 0), PGM_OP_EXAMINE, ""}}, 0x780000));
    rig.recorder.clear();
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Examining devices"));
    EXPECT_TRUE(rig.has_text("Programming status: Examining NAND flash device at device chain position 1"));
    const u8* examined = rig.element().get_child_data(0);
    ASSERT_NE(examined, nullptr);
    EXPECT_EQ(std::vector<u8>(examined, examined + data.size()), data);
    EXPECT_EQ(rig.element().get_child_operation_mask(0), PGM_OP_EXAMINE);
    EXPECT_EQ(rig.element().get_nrb_info().start, 0x780000u);
    EXPECT_EQ(rig.element().get_nrb_info().flash_end, 16u * 1024 * 1024 - 1);
    expect_nothing_left_open(rig);
}

TEST_P(NandKinds, EraseAndBlankCheckThenABitLeftFails)
{
    NAND_RIG rig(params());
    settings();
    const u64 bb = block_bytes(*rig.nand);
    const u64 region = GetParam().small_page ? 2 * bb : bb / 4;  // from block 2 on
    rig.nand->poke(2 * bb + 100, {0x00, 0x12});
    ASSERT_TRUE(rig.load_file({{2 * bb, std::vector<u8>(region, 0xFF), PGM_OP_ERASE | PGM_OP_BLANK_CHECK, ""}},
                              0x780000));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.nand->block_erased(2));
    EXPECT_TRUE(rig.has_text("Blank-checking device(s)"));
    EXPECT_TRUE(rig.has_text("Programming status: Blank-checking NAND flash device at device chain position 1"));

    const u64 address = 2 * bb + region / 2 + 77;
    rig.nand->poke(address, {0xFE});
    ASSERT_TRUE(rig.load_file({{2 * bb, std::vector<u8>(region, 0xFF), PGM_OP_BLANK_CHECK, ""}}, 0x780000));
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    const std::string expected = "Blank-Check (address 0x" + nand_hex8(address) + ") failure on device number 1";
    EXPECT_TRUE(rig.has_text(expected)) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.texts().back(), "Operation failed");
    expect_nothing_left_open(rig);
}

const KIND_CASE KIND_CASES[] = {
    {"SmallX8Ecc", true, 8, true},
    {"SmallX8", true, 8, false},
    {"SmallX16Ecc", true, 16, true},
    {"LargeX8Ecc", false, 8, true},
    {"LargeX16", false, 16, false},
};
INSTANTIATE_TEST_SUITE_P(Kinds, NandKinds, ::testing::ValuesIn(KIND_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
