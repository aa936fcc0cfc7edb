/*
 * Checks the table that turns a device family number into its debug name. Some names are compared
 * exactly; the other tests go through the gaps and bounds, so that a shifted or missing entry
 * shows up.
 */
#include "devdb_strings/dstr_debug_string.h"
#include "devdb_strings/dstr_part_constants.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DEBUG_NAME_CASE {
    i32 family;
    const char* name;
};

TEST(DstrDebugString, NamesEachFamilyWithoutItsPrefix)
{
    const DEBUG_NAME_CASE cases[] = {
        {1, "QORIN1K"},          {10, "ASC"},         {16, "HURDEL10LP"}, {28, "MIRVALE"},
        {41, "KELVO_CFI"},       {44, "ZELM3000A"},   {48, "ZELM7000S"},  {55, "PGM_DUMMY_FAMILY"},
        {72, "ASHCOMBE"},        {75, "MOSSGRAVE"},   {76, "GENERIC"},
    };
    for (const DEBUG_NAME_CASE& c : cases)
        EXPECT_STREQ(dstr_get_debug_string(c.family), c.name) << c.family;
}

TEST(DstrDebugString, NumbersWithoutAFamilyGiveUnknown)
{
    // 42 and 43 are gaps inside the range, 77 is the first number past it, and -1 must not be used
    // as an index. The result is a real string, not null, so callers can print it directly.
    for (i32 family : {0, 42, 43, 77, 1000, -1}) {
        const char* name = dstr_get_debug_string(family);
        ASSERT_NE(name, nullptr) << family;
        EXPECT_STREQ(name, "UNKNOWN") << family;
    }
}

TEST(DstrDebugString, EveryOtherNumberBelowTheBoundHasAName)
{
    // Covers the 74 numbers that must have a name: 1 to 76 without the two gaps.
    for (i32 family = 1; family < 77; ++family) {
        if (family == 42 || family == 43)
            continue;
        EXPECT_STRNE(dstr_get_debug_string(family), "UNKNOWN") << family;
        EXPECT_STRNE(dstr_get_debug_string(family), "") << family;
    }
}

TEST(DstrPartConstants, GenericAndInvalidDiffer)
{
    EXPECT_NE(DEV_PART_GENERIC, DEV_PART_INVALID);
}

} // namespace
