// The user-flash section of our programming files and the bit-reverse copy the flash
// CPLDs' data registers need.
#include "prog_fileio/pgmio_bit_vector.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a small programming file in memory, writes it to bytes and parses it back to show that a
// 24-bit user flash section survives beside 32 bits of device data. The same file, given a second
// user flash section or cut short, must be refused with an exact error text. The bit-reverse copy
// is checked separately on plain byte arrays.
PGMIO_PROGRAMMING_FILE flash_cpld_file()
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "GRD-M02";
    file.operation_mask = 3;
    file.set_device_data(std::vector<u8>(4, 0xA5), 32);
    file.set_ufm_data({0x01, 0x80, 0x7F}, 24);
    return file;
}

TEST(UfmSection, RoundTripsBesideTheDeviceData)
{
    const std::vector<u8> bytes = flash_cpld_file().to_bytes();
    PGMIO_PROGRAMMING_FILE back;
    std::string error;
    ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), back, error)) << error;
    ASSERT_EQ(back.sections.size(), 2u);
    EXPECT_EQ(back.sections[1].kind, PGMIO_PROGRAMMING_FILE::SECTION_UFM);
    EXPECT_EQ(back.sections[1].n_bits, 24u);
    EXPECT_EQ(back.sections[1].bytes, (std::vector<u8>{0x01, 0x80, 0x7F}));
}

TEST(UfmSection, MalformedSectionsAreRefusedWithTheReason)
{
    struct CASE {
        const char* what;
        std::vector<u8> bytes;
        std::string error;
    };
    PGMIO_PROGRAMMING_FILE twice = flash_cpld_file();
    // Adds a second section instead of replacing the first, which is what the parser must refuse.
    twice.set_ufm_data({0}, 8);
    std::vector<u8> truncated = flash_cpld_file().to_bytes();
    // Six bytes take the four-byte checksum at the end and two bytes before it, so the checksum
    // fails first.
    truncated.resize(truncated.size() - 6);
    const CASE cases[] = {
        {"two user flash sections", twice.to_bytes(), "more than one user flash section"},
        {"cut inside the last section", truncated, "checksum error"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        PGMIO_PROGRAMMING_FILE back;
        std::string error;
        EXPECT_FALSE(PGMIO_PROGRAMMING_FILE::from_bytes(c.bytes.data(), c.bytes.size(), back, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(BitVector, ReverseBitCopyTurnsAWordAroundAtAnyOffset)
{
    // Bits count from the low end: source bits 4 and 5 land on destination bits 15 and 14.
    const u8 src[3] = {0x30, 0x00, 0x00};
    u8 dst[3] = {0xFF, 0x00, 0xFF};
    PGMIO_BIT_VECTOR::reverse_bit_copy(dst, 8, src, 4, 8);
    // Bits 4..11 of src (0x03) reversed into dst bits 8..15: 0xC0; the rest kept.
    EXPECT_EQ(dst[0], 0xFF);
    EXPECT_EQ(dst[1], 0xC0);
    EXPECT_EQ(dst[2], 0xFF);
}

}  // namespace
