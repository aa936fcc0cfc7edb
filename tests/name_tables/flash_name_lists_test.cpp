/*
 * Checks the contents and format of the flash lists found in dorv_name_tables()->flash: label
 * groups, help text, configuration schemes, single words, alphabets and hex constants. The tests
 * read through lists(), which returns a reference into the tables while the fixture's loader is
 * alive.
 */
#include "name_tables/dorv_name_tables.h"
#include "name_tables/name_tables_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class FlashNameListsTest : public ::testing::Test {
protected:
    const FLASH_NAME_LISTS& lists() const { return dorv_name_tables()->flash; }
    DORV_NAME_TABLES_LOADER m_loader;
};

TEST_F(FlashNameListsTest, FieldLabelGroupsEachBeginWithName)
{
    const auto& labels = lists().custom_flash_op_field_labels;
    std::vector<std::size_t> group_starts;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == "Name:")
            group_starts.push_back(i);
    // The starts give groups of 5, 8, 8, 10 and 7 labels. The last one ends at index 37, and two
    // empty strings fill the array up to 40.
    EXPECT_EQ(group_starts, (std::vector<std::size_t>{0, 5, 13, 21, 31}));
    EXPECT_EQ(labels[38], "");
    EXPECT_EQ(labels[39], "");
}

TEST_F(FlashNameListsTest, HelpTextUsesTypographicQuotationMarksInUtf8)
{
    const std::string& text = lists().operation_phase_help_texts[2];
    // The literal is split after \x9C because a hex escape takes in every hex digit that follows,
    // and the E of "Erase" would become part of it.
    EXPECT_NE(text.find("\xE2\x80\x9C" "Erase data" "\xE2\x80\x9D"), std::string::npos);
    EXPECT_NE(text.find("\xE2\x80\x9C" "End of data?" "\xE2\x80\x9D"), std::string::npos);
    EXPECT_EQ(text.find('"'), std::string::npos);
}

TEST_F(FlashNameListsTest, ConfigurationSchemesCarryTheirThreeBitCodes)
{
    // The comparison includes order, and each entry sits at the index its code spells: SLSTx16 is
    // entry 5 and its text starts with b101.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"SLSTx32", "b000 - Strell-ST (x32)"},     {"AS_FAST_POR", "b001 - AS (Fast mode for CvP)"},
        {"NAND", "b010 - NAND"},                   {"AS_NORMAL_POR", "b011 - AS (Normal mode)"},
        {"MMC", "b100 - MMC"},                     {"SLSTx16", "b101 - Strell-ST (x16)"},
        {"SLSTx8", "b110 - Strell-ST (x8)"},       {"JTAG", "b111 - JTAG"},
    };
    EXPECT_EQ(lists().config_scheme_text_map, expected);
}

TEST_F(FlashNameListsTest, SingleWords)
{
    const std::pair<const std::string*, const char*> cases[] = {
        {&lists().cfm_text, "CFM"},   {&lists().ufm_text, "UFM"},        {&lists().open_text, "Open"},
        {&lists().nc_text, "NC"},     {&lists().none_text, "NONE"},      {&lists().format_flag_chars, "@+-# "},
        {&lists().load_memory_file_text, "Load memory file"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(*value, expected);
    // The fifth character is the trailing space, which is easily lost when the string is edited or
    // trimmed.
    EXPECT_EQ(lists().format_flag_chars.size(), 5u);
    EXPECT_EQ(lists().format_flag_chars.back(), ' ');
}

TEST_F(FlashNameListsTest, Alphabets)
{
    EXPECT_EQ(lists().alnum_alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    EXPECT_EQ(lists().alpha_alphabet.size(), 52u);
    // The ten digits stand last in the 62-character alphabet, so dropping them must leave exactly
    // the 52 letters in the same order.
    EXPECT_EQ(lists().alpha_alphabet, lists().alnum_alphabet.substr(0, lists().alnum_alphabet.size() - 10));
}

TEST_F(FlashNameListsTest, HexConstantsAreThirtyTwoLowerCaseDigits)
{
    for (const std::string& hex : lists().hex_constants) {
        EXPECT_EQ(hex.size(), 32u) << hex;
        // Upper-case digits fail here too. Only the form of the constants is checked, not their
        // values.
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
}

TEST_F(FlashNameListsTest, CopiedConstant)
{
    EXPECT_EQ(lists().copied_constant, 0x1234u);
}

} // namespace
