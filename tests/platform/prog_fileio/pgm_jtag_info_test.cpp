/*
 * Checks how PGM_JTAG_INFO matches an ID code, given as a number or as text, against its list of
 * values with masks, and what it answers when that list is empty.
 */
#include "prog_fileio/pgm_jtag_info.h"

#include <gtest/gtest.h>

namespace {

TEST(PgmJtagInfo, CompareIdcodeUnderEachMask)
{
    const PGM_JTAG_INFO info(10, {PGM_IDCODE{0x05A30EFF, 0x0FFFFFFF}, PGM_IDCODE{0x01111EFF, 0xFFFFFFFF}});
    struct CASE {
        u32 id;
        bool match;
    };
    // A code matches if it agrees with some entry on that entry's mask bits: 0x35A30EFF &
    // 0x0FFFFFFF is 0x05A30EFF, the first value.
    const CASE cases[] = {
        {0x05A30EFF, true},   // exact
        {0x35A30EFF, true},   // another version: outside the mask
        {0x05A31EFF, false},  // another part
        {0x01111EFF, true},   // the second code
        {0x11111EFF, false},  // the second code has a full mask
        {0x00000000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(info.compare_idcode(c.id), c.match) << std::hex << c.id;
}

TEST(PgmJtagInfo, CompareIdcodeAsText)
{
    const PGM_JTAG_INFO info(10, {PGM_IDCODE{0x05A30EFF, 0x0FFFFFFF}});
    struct CASE {
        const char* text;
        bool match;
    };
    // Text is hex in either case, with or without 0x and leading zeros. Nine digits are refused
    // rather than cut to 32 bits, which would have matched.
    const CASE cases[] = {
        {"05A30EFF", true}, {"0x35a30eff", true}, {"5A30EFF", true}, {"05A31EFF", false},
        {"", false},        {"0x", false},        {"105A30EFF", false}, {"05A30EFG", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(info.compare_idcode(std::string(c.text)), c.match) << c.text;
}

TEST(PgmJtagInfo, DeviceWithoutIdcodes)
{
    const PGM_JTAG_INFO info(4, {}, true);
    EXPECT_TRUE(info.idcodes_not_required());
    EXPECT_EQ(info.n_idcodes(), 0u);
    EXPECT_EQ(info.first_idcode(), 0u);
    EXPECT_EQ(info.idcode(0), (PGM_IDCODE{0, 0}));  // past the end: an empty record, no out-of-range read
    // Zero does not match, although first_idcode() returns 0 here.
    EXPECT_FALSE(info.compare_idcode(0u));
    EXPECT_EQ(info.ir_length(), 4u);
}

}  // namespace
