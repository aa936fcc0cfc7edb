// The loader's pure pieces: the page CRC, bit reversal, image bytes in a frame, and the
// flash manager's lookups.
#include "prog_devices/pgmdev_flash_manager.h"
#include "prog_fileio/pgm_bit_array.h"
#include "serial_flash/dorv_sfl_algorithm.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(SflCrc, IsCrc16XmodemOverFlashBytes)
{
    // The check value of CRC-16/XMODEM over "123456789".
    const std::string check = "123456789";
    EXPECT_EQ(DORV_SFL_ALGORITHM::crc16(reinterpret_cast<const u8*>(check.data()), 9), 0x31C3);
    // A blank 256-byte page.
    const std::vector<u8> blank(256, 0xFF);
    EXPECT_EQ(DORV_SFL_ALGORITHM::crc16(blank.data(), 256), 0x1AC7);
    // Image bytes hold flash bytes in shift order: 0x80 in the image is flash byte 0x01.
    const std::vector<u8> image = {0x8C, 0x4C, 0xCC};  // flash "123"
    const std::vector<u8> flash = {'1', '2', '3'};
    EXPECT_EQ(DORV_SFL_ALGORITHM::crc16_of_image_page(image.data(), 3), DORV_SFL_ALGORITHM::crc16(flash.data(), 3));
}

TEST(SflBits, ReverseBits)
{
    EXPECT_EQ(DORV_SFL_ALGORITHM::reverse_bits(0x01, 8), 0x80u);
    EXPECT_EQ(DORV_SFL_ALGORITHM::reverse_bits(0x9F, 8), 0xF9u);  // the read-ID opcode as shifted
    EXPECT_EQ(DORV_SFL_ALGORITHM::reverse_bits(0x1, 32), 0x80000000u);
    EXPECT_EQ(DORV_SFL_ALGORITHM::reverse_bits(0xABCD, 0), 0u);
}

TEST(SflBits, PutBytesWritesImageBytesAtAnyBitAndKeepsTheRestOfTheFrame)
{
    // The legacy read frame's page starts at bit 41, the page frames' at bit 32; runs
    // that reach past the frame's end are cut there.
    struct CASE {
        u32 frame_bits, first, n;
    };
    const CASE cases[] = {{33, 32, 0}, {41 + 8 * 5, 41, 5}, {32 + 8 * 4 + 1, 32, 4}, {3 + 8 * 3, 3, 3},
                          {7 + 8 * 6 + 5, 7, 6},    {20, 9, 3},            {64, 1, 7}};
    const u8 bytes[] = {0x01, 0x80, 0xA5, 0x3C, 0xFF, 0x00, 0x96};
    for (const CASE& c : cases)
        for (bool background : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.frame_bits << " bits, " << c.n << " bytes from bit " << c.first
                                            << ", frame of " << background);
            PGM_BIT_ARRAY frame(c.frame_bits, background);
            DORV_SFL_ALGORITHM::put_bytes(frame, c.first, bytes, c.n);
            for (u32 k = 0; k < c.frame_bits; ++k) {
                const bool in_run = k >= c.first && k < c.first + 8 * c.n;
                const bool expected = in_run ? ((bytes[(k - c.first) / 8] >> ((k - c.first) % 8)) & 1u) != 0 : background;
                EXPECT_EQ(frame.get_bit(k), expected) << "bit " << k;
            }
        }
}

TEST(SflFlashManager, LooksPartsUpBySignatureOrJedecBytes)
{
    PGMDEV_FLASH_MANAGER manager(true, 3, false, false);
    const u8 signature[] = {0x16};
    ASSERT_TRUE(manager.flash_id_database_mapping(true, 0, signature));
    EXPECT_EQ(manager.sfl_get_device_name(0), "VANQS64");
    EXPECT_EQ(manager.get_flash_mapping_index(0, true), PGMDEV_FLASH_MANAGER::NO_MAPPING) << "no JEDEC mapping";

    // Decoded order: capacity, type, maker.
    const u8 jedec[] = {0x19, 0x20, 0xC2};
    ASSERT_TRUE(manager.flash_id_database_mapping(false, 1, jedec));
    EXPECT_EQ(manager.sfl_get_device_name(1), "MX25Z256");
    EXPECT_EQ(manager.sfl_get_manufacturer_name(1), "MACRONIX");
    EXPECT_EQ(manager.get_flash_mapping_index(1, true), manager.get_flash_mapping_index(1));

    const u8 reversed[] = {0xC2, 0x20, 0x19};
    EXPECT_FALSE(manager.flash_id_database_mapping(false, 2, reversed));
    const u8 quad_signature[] = {0x19};  // quad parts are not found by signature
    EXPECT_FALSE(manager.flash_id_database_mapping(true, 2, quad_signature));
    EXPECT_EQ(manager.get_flash_mapping_index(2), PGMDEV_FLASH_MANAGER::NO_MAPPING);

    // The longest page-program time of the parts mapped: 5 ms (VANQS64) over 3 ms.
    EXPECT_EQ(manager.sfl_get_chain_longest_program_utime(), 5000u);
    EXPECT_EQ(PGMDEV_FLASH_MANAGER(true, 1, false, false).sfl_get_chain_longest_program_utime(), 0u);
    EXPECT_FALSE(manager.flash_id_database_mapping(true, 7, signature)) << "a position past the chain";
}

// The two lookups the engine makes by a part's name or signature, both answered by the
// part table. Expected values: the loader's size codes (1 = 128 Mbit signature part,
// 2..5 = 128 Mbit..1 Gbit quad parts) and the legacy flow's signature list.
TEST(SflFlashManager, SizeCodesAndLegacyNamesComeFromThePartTable)
{
    const std::map<std::string, u32> size_codes = {
        {"VANQS128", 1}, {"VANQQ128", 2}, {"VANQQ256", 3}, {"VANQQ512", 4}, {"N25Q512", 4}, {"VANQQ1024", 5},
        {"VANQS64", 0},  {"MX25Z256", 0}, {"", 0},         {"NOSUCH", 0},
    };
    for (const auto& [name, code] : size_codes)
        EXPECT_EQ(PGMDEV_FLASH_MANAGER::sfl_size_code(name), code) << name;

    const std::map<u32, std::string> legacy = {
        {16, "VANQS1"},   {18, "VANQS4"},   {68, "VANQS4"},   {102, "VANQS4"},  {141, "VANQS4"},
        {20, "VANQS16"},  {65, "VANQS16"},  {69, "VANQS16"},  {70, "VANQS16"},  {142, "VANQS16"},
        {21, "VANQS32"},  {71, "VANQS32"},  {74, "VANQS32"},  {22, "VANQS64"},  {72, "VANQS64"},
        {24, "VANQS128"}, {25, "VANQQ256"}, {32, "VANQQ512"}, {33, "VANQQ1024"},
        {0, ""},          {19, ""},         {23, ""},         {255, ""},
    };
    for (const auto& [signature, name] : legacy)
        EXPECT_EQ(PGMDEV_FLASH_MANAGER::legacy_name(signature), name) << signature;

    // A signature names one part: no two rows list it.
    std::map<u32, std::string> owner;
    for (const PGMDEV_FLASH_RECORD& row : PGMDEV_FLASH_MANAGER::table())
        for (u8 signature : row.legacy_signatures)
            if (signature != 0) {
                EXPECT_TRUE(owner.emplace(signature, row.device_name).second)
                    << unsigned(signature) << ": " << owner[signature] << " and " << row.device_name;
            }
}

}  // namespace
