/*
 * Checks how DEV_FAMILY_MASK maps family numbers to bits in a byte array: set() writes a bit,
 * test() and byte() read it back, and empty() must hold for a fresh or cleared mask. The
 * parameterized suite pins the exact byte and bit for five families, while the plain tests cover
 * zero, lists, the whole valid range and numbers past the bound. Each test builds its own masks,
 * so no bits carry over between tests.
 */
#include "name_tables/pgm_ddb_struct_auto_export.h"

#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Family f lands in byte f / 8 as bit f % 8, lowest bit first: 41 gives byte 5 and 1 << 1 = 0x02,
// 76 gives byte 9 and 1 << 4 = 0x10.
struct MASK_BIT_CASE {
    u32 family;
    std::size_t byte;
    u8 value;
};

void PrintTo(const MASK_BIT_CASE& c, std::ostream* os)
{
    *os << "family " << c.family << " -> byte " << c.byte << " = " << int(c.value);
}

class DevFamilyMaskBitTest : public ::testing::TestWithParam<MASK_BIT_CASE> {};

TEST_P(DevFamilyMaskBitTest, SetsOneBitOfOneByte)
{
    const MASK_BIT_CASE c = GetParam();
    DEV_FAMILY_MASK mask;
    mask.set(c.family);
    for (std::size_t i = 0; i < DEV_FAMILY_MASK::BYTE_COUNT; ++i)
        EXPECT_EQ(mask.byte(i), i == c.byte ? c.value : 0) << "byte " << i;
    EXPECT_TRUE(mask.test(c.family));
}

INSTANTIATE_TEST_SUITE_P(Families, DevFamilyMaskBitTest,
                         ::testing::Values(MASK_BIT_CASE{DEV_FAMILY_QORIN1K, 0, 0x02},
                                           MASK_BIT_CASE{DEV_FAMILY_KELVO_CFI, 5, 0x02},
                                           MASK_BIT_CASE{DEV_FAMILY_ZELM7000S, 6, 0x01},
                                           MASK_BIT_CASE{DEV_FAMILY_GRENDAL, 8, 0x80},
                                           MASK_BIT_CASE{DEV_FAMILY_GENERIC, 9, 0x10}),
                         [](const ::testing::TestParamInfo<MASK_BIT_CASE>& info) {
                             return "family_" + std::to_string(info.param.family);
                         });

TEST(DevFamilyMask, StartsEmptyAndTestsFalseEverywhere)
{
    DEV_FAMILY_MASK mask;
    EXPECT_TRUE(mask.empty());
    // The range runs past the last family, so test() has to answer false there, whereas set()
    // throws.
    for (u32 f = 0; f < 100; ++f)
        EXPECT_FALSE(mask.test(f)) << f;
}

TEST(DevFamilyMask, SkipsFamilyZero)
{
    DEV_FAMILY_MASK mask;
    mask.set(0u);
    EXPECT_TRUE(mask.empty());
    EXPECT_FALSE(mask.test(0));
}

TEST(DevFamilyMask, SetsAListAndKeepsOtherFamiliesClear)
{
    DEV_FAMILY_MASK mask;
    // The 0 in the middle is skipped and does not end the list, so the family after it is still
    // set.
    mask.set({DEV_FAMILY_ZELM7000S, 0u, DEV_FAMILY_ZELM7000A});
    for (u32 f = 0; f < DEV_FAMILY_MAX; ++f)
        EXPECT_EQ(mask.test(f), f == DEV_FAMILY_ZELM7000S || f == DEV_FAMILY_ZELM7000A) << f;
    mask.clear();
    EXPECT_TRUE(mask.empty());
}

TEST(DevFamilyMask, EveryValidFamilyHasItsOwnBit)
{
    DEV_FAMILY_MASK all;
    for (u32 f = 1; f < DEV_FAMILY_MAX; ++f) {
        DEV_FAMILY_MASK one;
        one.set(f);
        for (u32 g = 1; g < DEV_FAMILY_MAX; ++g)
            ASSERT_EQ(one.test(g), g == f) << f << " " << g;
        all.set(f);
    }
    // Bits 0 and 77 to 79 stay clear.
    EXPECT_EQ(all.byte(0) & 0x01, 0);
    EXPECT_EQ(all.byte(9), 0x1F);
}

TEST(DevFamilyMask, RefusesFamilyNumbersFromTheBoundOn)
{
    MESSAGE_RECORDER recorder;
    // The bound is 77, and 77 and 79 would still fit in byte 9, so the refusal must follow the
    // family bound and not the storage size.
    for (u32 family : {DEV_FAMILY_MAX, DEV_FAMILY_MAX + 2, 80u, 0xFFFFFFFFu}) {
        DEV_FAMILY_MASK mask;
        try {
            mask.set(family);
            ADD_FAILURE() << "family " << family << " was accepted";
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
            EXPECT_EQ(e.expr, "family < DEV_FAMILY_MAX");
            EXPECT_EQ(e.tag, "DORV");
            EXPECT_NE(e.file.find("dev_family_mask"), std::string::npos) << e.file;
        }
        EXPECT_TRUE(mask.empty());
    }
}

TEST(DevFamilyMask, ListStopsAtTheFirstNumberOutOfRange)
{
    MESSAGE_RECORDER recorder;
    DEV_FAMILY_MASK mask;
    // Numbers are handled in list order without rollback: the first stays set after the throw, and
    // the one behind the bad number is never reached.
    EXPECT_THROW(mask.set({DEV_FAMILY_ASC, DEV_FAMILY_MAX, DEV_FAMILY_WEFTA}), MSG_INTERNAL_ERROR_EXCEPTION);
    EXPECT_TRUE(mask.test(DEV_FAMILY_ASC));
    EXPECT_FALSE(mask.test(DEV_FAMILY_WEFTA));
}

} // namespace
