// Flash variants whose identification takes a rule of its own: 32-bit parts of maker
// 0x20, an AMD-style virtual pair of maker 0x89, an AMD-style part with an old primary
// table, an 8-bit part whose primary table lies beyond the first 128 query bytes.
#include "pfl_rig.h"

#include "debughub_api/sld_api.h"

#include <gtest/gtest.h>

namespace {

void expect_nothing_left_open()
{
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
    EXPECT_EQ(counts.locked_nodes, 0u);
}

// `n` pseudo-random bytes at `start` of an otherwise blank image of `mbit`.
std::vector<u8> image_at(u32 mbit, u64 start, u64 n, u8 seed)
{
    std::vector<u8> image(u64(mbit) << 17, 0xFF);
    const std::vector<u8> data = flash_image(mbit, n, seed);
    std::copy(data.begin(), data.begin() + static_cast<i64>(n), image.begin() + static_cast<i64>(start));
    return image;
}

struct X32_CASE {
    const char* label;
    u16 device;
    u32 mbit;
    const char* name;
    bool top;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const X32_CASE& c, std::ostream* os) { *os << c.label; }

class PflThirtyTwoBit : public ::testing::TestWithParam<X32_CASE> {};

TEST_P(PflThirtyTwoBit, SmallBlocksOfTheSpecialRuleAreErasedOneByOne)
{
    const X32_CASE& c = GetParam();
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(maker20_x32(c.device));
    rig.add_loader(loader(6, 32, c.mbit == 32 ? 21 : 20));
    const u64 size = u64(c.mbit) << 17;
    // 16 KiB on each side of the boundary between two kinds of blocks of the special
    // rule: 64 KiB from the bottom or from the top.
    const u64 length = 32 * 1024;
    const u64 start = (c.top ? size - 64 * 1024 : 64 * 1024) - length / 2;
    // Old content: a block left unerased shows in the compare.
    flash.set_bytes(start, flash_image(c.mbit, length, 31));
    const std::vector<u8> image = image_at(c.mbit, start, length, 32);
    PFL_FLASH_SECTION s = flash_section("CFI_" + std::to_string(c.mbit) + "Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"p", start, length});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(start, length),
              std::vector<u8>(image.begin() + static_cast<i64>(start), image.begin() + static_cast<i64>(start + length)));
    u32 blocks = 0;
    for (u64 a = flash.block_start(start); a < start + length; a += flash.block_bytes(a), ++blocks)
        EXPECT_EQ(flash.block_erases(a), 1u) << "block at " << a;
    EXPECT_EQ(blocks, 3u) << "the partition spans blocks of two sizes";
    EXPECT_TRUE(rig.has_text(std::string("Device 1 CFI Flash 1 is ") + c.name + " (32 bits data bus)"))
        << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
    expect_nothing_left_open();
}

const X32_CASE X32_CASES[] = {
    {"Bottom32Mbit", 0x8837, 32, "ZR-P32X", false},
    {"Top32Mbit", 0x8838, 32, "ZR-P32XT", true},
    {"Bottom16Mbit", 0x8839, 16, "ZR-P16X", false},
    {"Top16Mbit", 0x883A, 16, "ZR-P16XT", true},
};
INSTANTIATE_TEST_SUITE_P(Maker20, PflThirtyTwoBit, ::testing::ValuesIn(X32_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PflVirtualPair, AmdStylePairOfMaker89IsIdentifiedAndProgrammed)
{
    PFL_RIG rig;
    VB_CFI_FLASH& low = rig.add_flash(amd_maker89_x16());
    VB_CFI_FLASH& high = rig.add_flash(amd_maker89_x16());
    rig.add_loader(loader(6, 32, 23), true);
    EXPECT_EQ(rig.cfi_name(), "2*CFI_64Mb");
    const u64 length = 0x2000;  // one 16-KiB block of the pair: an 8-KiB sector in each
    low.set_bytes(0, flash_image(64, 2 * length, 33));
    high.set_bytes(0, flash_image(64, 2 * length, 34));
    const std::vector<u8> image = flash_image(128, 3 * length / 2, 35);
    PFL_FLASH_SECTION s = flash_section("CFI_128Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"p", 0, 2 * length});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // Each 32-bit word: its low half in the first flash, its high half in the second.
    std::vector<u8> low_expected, high_expected;
    for (u64 i = 0; i < 2 * length; i += 4) {
        low_expected.insert(low_expected.end(), {image[i], image[i + 1]});
        high_expected.insert(high_expected.end(), {image[i + 2], image[i + 3]});
    }
    EXPECT_EQ(low.bytes(0, length), low_expected);
    EXPECT_EQ(high.bytes(0, length), high_expected);
    EXPECT_EQ(low.block_erases(0), 1u);
    EXPECT_EQ(high.block_erases(0), 1u);
    EXPECT_EQ(low.block_erases(length), 0u);
    EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is KV-P64S (32 bits data bus)")) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
    expect_nothing_left_open();
}

TEST(PflBootBlocks, OldPrimaryTableTakesTopBootFromTheDeviceCode)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(amd_old_top_boot_x16());
    rig.add_loader(loader(6, 16, 22));
    const u64 top = 127 * 64 * 1024;
    const u64 length = 3 * 8192;
    flash.set_bytes(top, flash_image(64, length, 36));
    const std::vector<u8> image = image_at(64, top, length, 37);
    PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"boot", top, length});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(top, length),
              std::vector<u8>(image.begin() + static_cast<i64>(top), image.begin() + static_cast<i64>(top + length)));
    for (u32 k = 0; k < 3; ++k)
        EXPECT_EQ(flash.block_erases(top + k * 8192), 1u) << k;
    EXPECT_EQ(flash.block_erases(top + 3 * 8192), 0u);
    EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is AM-P64T (16 bits data bus)"));
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
}

TEST(PflEightBit, PackedQueryWithItsPrimaryTableBeyondTheFirst128Bytes)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x8_late_pri());
    rig.add_loader(loader(6, 8, 20));
    const std::vector<u8> image = flash_image(16, 5000, 38);
    PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"p", 0, 0x2000});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, 5000), std::vector<u8>(image.begin(), image.begin() + 5000));
    EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is KV-P16W (8 bits data bus)")) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
}

}  // namespace
