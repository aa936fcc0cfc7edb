// The special columns of an address-by-address device, forced in the read words of the
// addresses and words they cover: set for a device whose ID record asks for it,
// cleared otherwise; other words and addresses keep what was read.
#include "cpld/dorv_special_columns.h"
#include "prog_fileio/pgmio_vanq1_info.h"
#include "prog_fileio/pgmio_zelmae_tree.h"

#include <gtest/gtest.h>

namespace {

template <class TABLE>
std::vector<TABLE> tables_reading(u32 addresses, u32 words, u32 value)
{
    std::vector<TABLE> tables(addresses);
    for (TABLE& t : tables)
        t.read.assign(words, value);
    return tables;
}

TEST(SpecialColumns, TheCoveredBitsAreForcedAndNothingElse)
{
    // Addresses 1..2, words 3..4, bits 0x0300; a column past the last address is cut.
    const std::vector<PGMIO_ZELMAE_SPECIAL_COLUMN> special = {{1024, 1, 2, 3, 2, 0x0300}, {1024, 3, 5, 0, 1, 0x1}};
    for (const bool set : {true, false}) {
        SCOPED_TRACE(set ? "set" : "cleared");
        const u32 read = 0x0A5A;
        std::vector<PGMIO_VANQ1_TABLE> vanq1 = tables_reading<PGMIO_VANQ1_TABLE>(4, 6, read);
        std::vector<PGMIO_ZELMAE_TABLE> zelmae = tables_reading<PGMIO_ZELMAE_TABLE>(4, 6, read);
        dorv_fix_special_columns(special, set, vanq1);
        dorv_fix_special_columns(special, set, zelmae);
        for (u32 a = 0; a < 4; ++a)
            for (u32 w = 0; w < 6; ++w) {
                u32 expected = read;
                if (a >= 1 && a <= 2 && (w == 3 || w == 4))
                    expected = set ? 0x0B5A : 0x085A;
                if (a == 3 && w == 0)
                    expected = set ? 0x0A5B : 0x0A5A;
                EXPECT_EQ(vanq1[a].read[w], expected) << a << ":" << w;
                EXPECT_EQ(zelmae[a].read[w], expected) << a << ":" << w;
            }
    }
}

TEST(SpecialColumns, TheIdRecordDecides)
{
    EXPECT_TRUE(dorv_special_columns_set(0x80, 0));
    EXPECT_TRUE(dorv_special_columns_set(0x00, 1));
    EXPECT_FALSE(dorv_special_columns_set(0x7F, 0));
    EXPECT_FALSE(dorv_special_columns_set(0x00, 2));
}

// The one VANQ1 device of the device data reports every cell reliably.
TEST(SpecialColumns, TheVanq1DeviceDataHasNone)
{
    const PGMIO_VANQ1_INFO* info = pgmio_vanq1_info("VQ1-C16");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->special.empty());
}

}  // namespace
