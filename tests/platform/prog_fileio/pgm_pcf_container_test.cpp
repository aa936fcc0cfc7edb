/*
 * Checks the flash records found through PGM_PCF_CONTAINER, by device or by lower-case name, and
 * the factory ID test of a chain element.
 */
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"

#include <gtest/gtest.h>

namespace {

TEST(PgmPcfContainer, FlashFpgaHasItsInternalFlashSecond)
{
    const PGM_DEVICE* fpga = PGM_DEVICE_INDEX::lookup_device("MG3S16");
    ASSERT_NE(fpga, nullptr);
    const PGM_PCF_CONTAINER* pcf = fpga->get_pcf_info();
    ASSERT_NE(pcf, nullptr);
    const auto records = pcf->get_pcf_file_info("mg3s16");
    ASSERT_EQ(records.size(), 2u);
    u32 width = 0, block = 0;
    // The result tells whether width and block apply: the second record accepts 8 and refuses 7,
    // and the first refuses 8.
    EXPECT_TRUE(records[1]->get_block_info(8, width, block));
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(block, 4096u);
    EXPECT_FALSE(records[1]->get_block_info(7, width, block));
    EXPECT_FALSE(records[0]->get_block_info(8, width, block));
    EXPECT_TRUE(pcf->get_pcf_file_info("MG3S16").empty());  // callers pass the lower-case name

    // A device without such a container gives null, so callers test the pointer before asking for
    // records.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("HV5F30")->get_pcf_info(), nullptr);
}

TEST(PgmPcfContainer, FlashSizesOfSecondaryDevices)
{
    struct CASE {
        const char* device;
        u64 bits;
    };
    // Sizes are in bits: asc-s16 holds 16 << 20, or 16777216 bits, which is 2 MiB.
    const CASE cases[] = {{"asc-s16", 16ull << 20}, {"asc-s64", 64ull << 20}, {"asc-q256", 256ull << 20}, {"cfi-f128", 128ull << 20}};
    for (const auto& c : cases) {
        const auto records = PGM_PCF_CONTAINER::get().get_pcf_file_info(c.device);
        ASSERT_FALSE(records.empty()) << c.device;
        EXPECT_EQ(records[0]->get_device_bit_count(), c.bits) << c.device;
        EXPECT_EQ(records[0]->get_device_bit_count() % 8, 0u);
    }
}

TEST(PgmChainElement, FactoryIdOfAFlashFpga)
{
    const PGM_CHAIN_ELEMENT e(PGM_DEVICE_INDEX::lookup_device("MG3S16"));
    // The part number is the 16 bits from bit 12 up.
    const u32 part = (e.get_jtag_info()->first_idcode() >> 12) & 0xFFFF;
    struct CASE {
        u32 word;
        bool strict;
        bool ok;
    };
    // A valid word has 0x4D47 in its upper half and the part number in its lower half. All ones
    // passes only when the check is not strict; zero fails even then.
    const CASE cases[] = {
        {0x4D470000u | part, true, true},
        {0x4D470000u | part, false, true},
        {0x4D470000u | (part ^ 1), true, false},
        {0x4D480000u | part, true, false},
        {0xFFFFFFFFu, true, false},
        {0xFFFFFFFFu, false, true},
        {0, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e.check_mg_fid(c.word, c.strict), c.ok) << std::hex << c.word << " " << c.strict;
    // Without a device there is no part number to compare with, so the check fails.
    EXPECT_FALSE(PGM_CHAIN_ELEMENT(nullptr).check_mg_fid(0x4D470000u | part, true));
}

}  // namespace
