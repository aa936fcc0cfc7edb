/*
 * Checks the family tables reached through dorv_name_tables(): the name table, the constant pairs
 * and the two generic pairs. Sizes, row order, values and end rows are compared with fixed
 * expectations, and the names are also compared with what dstr_get_debug_string() returns for the
 * same numbers. The fixture constructs a loader before each test body and destroys it afterwards,
 * so the bodies read the tables within its lifetime.
 */
#include "name_tables/dorv_name_tables.h"
#include "name_tables/name_tables_internal.h"

#include "devdb_strings/dstr_debug_string.h"
#include "devdb_strings/dstr_part_constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

const DEV_FAMILY_TABLES& family_tables()
{
    return dorv_name_tables()->families;
}

// Returns pointers into the table itself, not to copies, so a caller can compare addresses to
// learn which row matched. The result is empty when no row has the value.
std::vector<const DEV_NAME_VALUE*> rows_with_value(i32 value)
{
    std::vector<const DEV_NAME_VALUE*> found;
    for (const DEV_NAME_VALUE& row : family_tables().dev_family_name_table)
        if (row.value == value)
            found.push_back(&row);
    return found;
}

class DevFamilyTablesTest : public ::testing::Test {
protected:
    DORV_NAME_TABLES_LOADER m_loader;
};

TEST_F(DevFamilyTablesTest, NameTableHasEveryFamilyOnceAndEndsWithTheEmptyRow)
{
    const auto& table = family_tables().dev_family_name_table;
    ASSERT_EQ(table.size(), 75u);
    EXPECT_EQ(table[74].name, "");
    EXPECT_EQ(table[74].value, 0);

    std::multiset<i32> values;
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
        EXPECT_FALSE(table[i].name.empty()) << "row " << i;
        values.insert(table[i].value);
    }
    // Families 1 to 76 are 76 numbers; without 42 and 43 they leave 74, the number of named rows.
    // Together with the total below, this rules out duplicates as well as values outside the
    // range.
    for (i32 f = 1; f < static_cast<i32>(DEV_FAMILY_MAX); ++f)
        EXPECT_EQ(values.count(f), (f == 42 || f == 43) ? 0u : 1u) << "family " << f;
    EXPECT_EQ(values.size(), 74u);
}

TEST_F(DevFamilyTablesTest, UnnamedNumbersFindNoRowAndZeroOnlyTheTerminator)
{
    EXPECT_TRUE(rows_with_value(42).empty());
    EXPECT_TRUE(rows_with_value(43).empty());
    const auto zero = rows_with_value(0);
    ASSERT_EQ(zero.size(), 1u);
    // Comparing addresses proves that the match is the end row and not another row that happens to
    // hold 0.
    EXPECT_EQ(zero[0], &family_tables().dev_family_name_table[74]);
}

struct STORED_ROW_CASE {
    std::size_t row;
    const char* name;
    i32 value;
};

TEST_F(DevFamilyTablesTest, RowsKeepTheirStoredOrder)
{
    // Rows where the stored order leaves value order, and the ends.
    const STORED_ROW_CASE cases[] = {
        {0, "QORIN1K", DEV_FAMILY_QORIN1K},     {14, "HURDEL10GX", DEV_FAMILY_HURDEL10GX},
        {15, "HURDELII", DEV_FAMILY_HURDELII},   {16, "HURDELIVE", DEV_FAMILY_HURDELIVE},
        {17, "HURDEL10LP", DEV_FAMILY_HURDEL10LP}, {27, "GORSETT", DEV_FAMILY_GORSETT},
        {39, "KELVO_CFI", 41},                   {40, "ZELM3000A", 44},
        {44, "ZELM7000S", 48},                   {51, "PGM_DUMMY_FAMILY", 55},
        {60, "KORVELV", DEV_FAMILY_KORVELV},     {61, "MIRVALE", DEV_FAMILY_MIRVALE},
        {62, "VELLIMAR", DEV_FAMILY_VELLIMAR},   {73, "GENERIC", 76},
    };
    // A row index is not a family number: row 39 holds 41 and row 40 holds 44, because 42 and 43
    // have no row. Code that needs a family must search by value.
    const auto& table = family_tables().dev_family_name_table;
    for (const STORED_ROW_CASE& c : cases) {
        EXPECT_EQ(table[c.row].name, c.name) << "row " << c.row;
        EXPECT_EQ(table[c.row].value, c.value) << "row " << c.row;
    }
}

TEST_F(DevFamilyTablesTest, EnumeratorsAndDebugNamesAgreeWithTheTable)
{
    EXPECT_EQ(DEV_FAMILY_KELVO_CFI, 41);
    EXPECT_EQ(DEV_FAMILY_ZELM7000S, 48);
    EXPECT_EQ(DEV_FAMILY_PGM_DUMMY_FAMILY, 55);
    EXPECT_EQ(DEV_FAMILY_GENERIC, 76);
    EXPECT_EQ(DEV_FAMILY_MAX, 77u);
    for (const DEV_NAME_VALUE& row : family_tables().dev_family_name_table) {
        // The end row has no name to compare, so it is left out.
        if (!row.name.empty()) {
            EXPECT_EQ(dstr_get_debug_string(row.value), row.name) << row.value;
        }
    }
}

TEST_F(DevFamilyTablesTest, ConstantPairsInStoredOrder)
{
    // The values come from different sets of constants and can repeat: 6 appears in rows 0 and 6.
    // The end row here holds -1, unlike the 0 that ends the name table.
    const STORED_ROW_CASE cases[] = {
        {0, "DEV_FAMILY_PELBROOK", 6},    {1, "DEV_FAMILY_BRUXEL", 69},    {2, "DEV_FAMILY_KORVELV", 64},
        {3, "DEV_FAMILY_DUSKMERE", 53},   {4, "NPCF_BLOCK_CRAM", 37},      {5, "NPCF_BLOCK_ERAM", 38},
        {6, "NPCF_BLOCK_CB_HEADER2", 6},  {7, "PGMIO_SLST_X8", 20},        {8, "DEV_FAMILY_WOBRECK", 57},
        {9, "DEV_FAMILY_HOLLIN", 67},     {10, "DEV_FAMILY_MOSSGRAVE", 75}, {11, "NPCF_BLOCK_POSTAMBLE", 39},
        {12, "", -1},
    };
    const auto& pairs = family_tables().dev_family_constant_pairs;
    // Equal sizes mean the cases cover all 13 rows, and the fatal check keeps the indexing below
    // in range.
    ASSERT_EQ(pairs.size(), std::size(cases));
    for (const STORED_ROW_CASE& c : cases) {
        EXPECT_EQ(pairs[c.row].name, c.name) << "row " << c.row;
        EXPECT_EQ(pairs[c.row].value, c.value) << "row " << c.row;
    }
    // The family rows hold the family numbers themselves.
    for (const DEV_NAME_VALUE& row : pairs) {
        // rfind() with position 0 matches only at the start of the name. The prefix has 11
        // characters, so substr(11) leaves the bare family name.
        if (row.name.rfind("DEV_FAMILY_", 0) == 0) {
            EXPECT_EQ(row.name.substr(11), dstr_get_debug_string(row.value));
        }
    }
}

TEST_F(DevFamilyTablesTest, GenericPairsCarryTheirConstants)
{
    const auto& family = family_tables().generic_family_pair;
    EXPECT_EQ(family[0].name, "GENERIC");
    // This value differs from the 76 that the name table gives the same name, so the two rows are
    // not interchangeable.
    EXPECT_EQ(family[0].value, 1217);
    EXPECT_EQ(family[1].name, "");
    EXPECT_EQ(family[1].value, 0);

    const auto& part = family_tables().generic_part_pair;
    EXPECT_EQ(part[0].name, "GENERIC");
    EXPECT_EQ(part[0].value, DEV_PART_GENERIC);
    EXPECT_EQ(part[1].name, "");
    // The part pair ends with the invalid part constant, while the family pair above ends with 0.
    EXPECT_EQ(part[1].value, DEV_PART_INVALID);
    EXPECT_NE(DEV_PART_GENERIC, DEV_PART_INVALID);
}

} // namespace
