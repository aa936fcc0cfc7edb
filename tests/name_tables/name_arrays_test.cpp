/*
 * Checks the string arrays of the name tables through one uniform view. ARRAYS pairs each array's
 * label with an accessor and an expected size, and names_of() turns a label into a span over the
 * live table. The tests then apply rules to groups of labels: exact text at chosen indexes, where
 * empty and placeholder names may stand, uniqueness, and the shape of certain codes. Since
 * position carries meaning in these arrays, most checks tie a name to its index, so an inserted or
 * dropped element shows up as a shift.
 */
#include "name_tables/dorv_name_tables.h"
#include "name_tables/name_tables_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <span>
#include <string>

namespace {

using NAMES = std::span<const std::string>;
using ACCESSOR = std::function<NAMES(const DORV_NAME_TABLES&)>;

// The accessor takes the tables as an argument and not a stored pointer, so this static list can
// be built before any fixture has constructed its loader. The span it returns owns nothing and is
// usable only as long as the tables are.
struct ARRAY {
    const char* label;
    ACCESSOR get;
    std::size_t size;
};

// #member makes the label from the member's own spelling. The tests below repeat these labels as
// plain strings, which the compiler can't check, so renaming a member means changing those strings
// as well. The conversion to NAMES erases the container's type and size, which lets arrays of
// different lengths share one list.
#define NAME_ARRAY(group, member, count) ARRAY{#member, [](const DORV_NAME_TABLES& t) { return NAMES(t.group.member); }, count}

// Every array of names with the element count it must have.
const ARRAY ARRAYS[] = {
    NAME_ARRAY(provisioning, provision_item_titles, 42),
    NAME_ARRAY(bitstream, bitstream_block_names, 55),
    NAME_ARRAY(bitstream, bitstream_section_names, 110),
    NAME_ARRAY(bitstream, bitstream_header_field_names, 36),
    NAME_ARRAY(bitstream, bitstream_family_names, 28),
    NAME_ARRAY(bitstream, frame_action_names, 17),
    NAME_ARRAY(bitstream, device_parameter_names, 90),
    NAME_ARRAY(bitstream, cff_kind_names, 9),
    NAME_ARRAY(bitstream, block_type_names, 19),
    NAME_ARRAY(bitstream, frame_column_type_names, 76),
    NAME_ARRAY(bitstream, die_names, 78),
    NAME_ARRAY(bitstream, bitstream_data_type_names, 31),
    NAME_ARRAY(bitstream, die_list_empties, 8),
    NAME_ARRAY(tokens, option_bit_names, 465),
    NAME_ARRAY(tokens, sdm_token_names, 553),
    NAME_ARRAY(flash, custom_flash_op_kind_names, 6),
    NAME_ARRAY(flash, custom_flash_op_field_labels, 40),
    NAME_ARRAY(flash, operation_phase_names, 5),
    NAME_ARRAY(flash, operation_phase_help_texts, 5),
    NAME_ARRAY(flash, flash_vendor_names, 5),
    NAME_ARRAY(flash, flash_target_kind_names, 3),
    NAME_ARRAY(flash, pgmio_frame_kind_names, 28),
    NAME_ARRAY(flash, hps_option_value_names, 21),
    NAME_ARRAY(flash, flash_sector_names, 9),
    NAME_ARRAY(flash, flash_option_bit_names, 43),
    NAME_ARRAY(flash, pcf_key_names, 91),
    NAME_ARRAY(flash, flash_db_field_names, 33),
    NAME_ARRAY(flash, hex_constants, 5),
};

// Linear search by label, comparing text and not pointers. An unknown label records a failure
// without stopping the test and yields an empty span, so callers that index the result need a
// label listed in ARRAYS or their own size check.
NAMES names_of(const DORV_NAME_TABLES& tables, const std::string& label)
{
    for (const ARRAY& a : ARRAYS)
        if (label == a.label)
            return a.get(tables);
    ADD_FAILURE() << "no array " << label;
    return {};
}

class NameArraysTest : public ::testing::Test {
protected:
    const DORV_NAME_TABLES& tables() const { return *dorv_name_tables(); }
    DORV_NAME_TABLES_LOADER m_loader;
};

TEST_F(NameArraysTest, EveryArrayHasItsSize)
{
    // The expected size is the number written in ARRAYS, not one derived from the container, so
    // adding or removing a name requires a matching change there.
    for (const ARRAY& a : ARRAYS)
        EXPECT_EQ(a.get(tables()).size(), a.size) << a.label;
}

// Names one element by array label and index. The text must match exactly, including case and
// spelling, so odd spellings in the expected values are part of the check.
struct ELEMENT_CASE {
    const char* array;
    std::size_t index;
    const char* text;
};

// The first and last elements of each array, and the elements that are easy to get wrong.
const ELEMENT_CASE ELEMENTS[] = {
    {"provision_item_titles", 0, "Invalid"},
    {"provision_item_titles", 31, "Cancel Old Service Root Key(s)"},
    {"provision_item_titles", 41, "Enable Generate Public Key"},
    {"bitstream_block_names", 0, ""},
    {"bitstream_block_names", 1, "DUMMY1"},
    {"bitstream_block_names", 25, "DK_DR0_ERAM_PHTOM"},
    {"bitstream_block_names", 26, "DK_DR1_ERAM_PHTOM"},
    {"bitstream_block_names", 53, "BBUS_BIT_OVERWRITE"},
    {"bitstream_block_names", 54, "K4_SW_MASK"},
    {"bitstream_section_names", 0, ""},
    {"bitstream_section_names", 1, "UNDEFINED"},
    {"bitstream_section_names", 4, "DUMMY3"},
    {"bitstream_section_names", 5, "CB_HEADER1"},
    {"bitstream_section_names", 109, "XCVR_AVMM"},
    {"bitstream_header_field_names", 3, "DUMMY3"},
    {"bitstream_header_field_names", 4, "ENCRYPTION_MODE"},
    {"bitstream_header_field_names", 35, "SECTOR_GROUP_HALF"},
    {"bitstream_family_names", 4, "KORVELV"},
    {"bitstream_family_names", 27, "GORSETT_CSSM"},
    {"frame_action_names", 4, "ASSERT_ARIN"},
    {"frame_action_names", 16, "ERAM_SIZE"},
    {"device_parameter_names", 4, "ENABLE_FBGEN"},
    {"device_parameter_names", 89, "M20K_BLOCK_COUNT"},
    {"cff_kind_names", 4, "PLLCFF"},
    {"cff_kind_names", 8, "OSCCFF"},
    {"block_type_names", 4, "L"},
    {"block_type_names", 18, "FAKE_FLASH_IP"},
    {"frame_column_type_names", 0, ""},
    {"frame_column_type_names", 1, "CC_CS_0"},
    {"frame_column_type_names", 75, "TR_K4_AR"},
    {"die_names", 0, ""},
    {"die_names", 3, "DUMMY3"},
    {"bitstream_data_type_names", 0, ""},
    {"bitstream_data_type_names", 1, "DUMMY1"},
    {"option_bit_names", 0, ""},
    {"option_bit_names", 1, "DUMMY1"},
    {"option_bit_names", 4, "RESERVED_AS_HIGH"},
    {"option_bit_names", 31, "RESERVED25"},
    {"option_bit_names", 32, "PREAMBLE"},
    {"option_bit_names", 302, "MAGIC_NUMBER"},
    {"option_bit_names", 365, "COMP_HDR_CH"},
    {"option_bit_names", 393, "SO_JTAG_DISABLE"},
    {"option_bit_names", 418, "ATO_USR_DESIGN_ENABLE"},
    {"option_bit_names", 464, "ENABLE_GDR_SP0_ACCESS_FIRMWARE"},
    {"sdm_token_names", 0, "_INVALID__"},
    {"sdm_token_names", 56, "nCONF_DONE"},
    {"sdm_token_names", 107, "100KHZ"},
    {"sdm_token_names", 115, "0"},
    {"sdm_token_names", 118, "3"},
    {"sdm_token_names", 143, "RANDOM"},
    {"sdm_token_names", 165, "AGGRESSIVE_ON"},
    {"sdm_token_names", 478, "1_5V"},
    {"sdm_token_names", 509, "CANCEL_OLD_SERVICE_ROOT_KEY"},
    {"sdm_token_names", 510, "PROV_SERVICE_ROOT_KEY"},
    {"sdm_token_names", 552, "_MAX__"},
    {"custom_flash_op_kind_names", 0, "Write Register"},
    {"custom_flash_op_kind_names", 5, "Custom"},
    {"custom_flash_op_field_labels", 0, "Name:"},
    {"custom_flash_op_field_labels", 4, "Command-Data(bus width):"},
    {"custom_flash_op_field_labels", 37, "Command-Address(bus width):"},
    {"custom_flash_op_field_labels", 38, ""},
    {"custom_flash_op_field_labels", 39, ""},
    {"operation_phase_names", 0, "Initialization"},
    {"operation_phase_names", 3, "Verify/Blank-Check/Examine"},
    {"operation_phase_names", 4, "Termination"},
    {"operation_phase_help_texts", 2,
     "The Programmer engine performs the Erase operation when the Erase option is enabled in the Programmer tool "
     "for .jic file programming. The Programmer engine uses all erase actions specified between "
     "\xE2\x80\x9C" "Erase data" "\xE2\x80\x9D" " and " "\xE2\x80\x9C" "End of data?" "\xE2\x80\x9D"
     " to decide the optimal way of erasing the data."},
    {"operation_phase_help_texts", 4,
     "The Programmer engine performs the Termination operation at the end of the Program, Erase, Verify, "
     "Blank-Check, or Examine operation during .jic file programming."},
    {"flash_vendor_names", 0, "Micron"},
    {"flash_vendor_names", 4, "Issi"},
    {"flash_target_kind_names", 0, "SFL FLASH"},
    {"flash_target_kind_names", 2, "HPS NAND"},
    {"pgmio_frame_kind_names", 0, "PGMIO OPTION FRAME"},
    {"pgmio_frame_kind_names", 27, "PGMIO DPB MAIN_DESCRIPTOR"},
    {"hps_option_value_names", 0, ""},
    {"hps_option_value_names", 1, "HPS_CONFIG_ORDER_HPS_FIRST"},
    {"hps_option_value_names", 20, "HPS_DAP_SPLIT_MODE_USE_HPS_PINS"},
    {"flash_sector_names", 0, ""},
    {"flash_sector_names", 1, "UFM1"},
    {"flash_sector_names", 8, "DONE_BITS"},
    {"flash_option_bit_names", 0, ""},
    {"flash_option_bit_names", 1, "RESERVED1"},
    {"flash_option_bit_names", 41, "WP_EN_SPI"},
    {"pcf_key_names", 0, "family"},
    {"pcf_key_names", 39, "cmp_end_padding_alignement"},
    {"pcf_key_names", 90, "dummy_bool"},
    {"flash_db_field_names", 0, "manufacturer_name"},
    {"flash_db_field_names", 32, "asc_voltage"},
};

TEST_F(NameArraysTest, EdgeElementsMatchToTheLetter)
{
    for (const ELEMENT_CASE& c : ELEMENTS) {
        const NAMES names = names_of(tables(), c.array);
        // Indexing a span is not bounds-checked, so the index is tested first. The fatal form ends
        // the whole test, and later cases are then not examined.
        ASSERT_LT(c.index, names.size()) << c.array;
        EXPECT_EQ(names[c.index], c.text) << c.array << "[" << c.index << "]";
    }
}

TEST_F(NameArraysTest, EnumerationArraysStartEmptyAndHaveNoOtherGaps)
{
    // In these arrays index 0 has no name and every later index must have one. An empty string
    // further on would mean a value without a name, so the inner loop starts at 1.
    const char* const indexed_by_value[] = {
        "bitstream_block_names",   "bitstream_section_names", "bitstream_header_field_names",
        "bitstream_family_names",  "frame_action_names",      "device_parameter_names",
        "cff_kind_names",          "block_type_names",        "frame_column_type_names",
        "die_names",               "bitstream_data_type_names", "option_bit_names",
        "hps_option_value_names",  "flash_sector_names",      "flash_option_bit_names",
    };
    for (const char* label : indexed_by_value) {
        const NAMES names = names_of(tables(), label);
        EXPECT_EQ(names[0], "") << label;
        for (std::size_t i = 1; i < names.size(); ++i)
            EXPECT_FALSE(names[i].empty()) << label << "[" << i << "]";
    }
    // These lists have no blank first entry: sdm_token_names starts with "_INVALID__" and
    // pcf_key_names with "family". The check therefore includes index 0.
    for (const char* label : {"sdm_token_names", "pcf_key_names", "flash_db_field_names", "pgmio_frame_kind_names"})
        for (const std::string& name : names_of(tables(), label))
            EXPECT_FALSE(name.empty()) << label;
}

TEST_F(NameArraysTest, PlaceholdersSitWhereTheirEnumerationsReserveThem)
{
    // Not all arrays with a blank first entry belong here. bitstream_section_names has "UNDEFINED"
    // at 1 and DUMMY3 only at 4, and flash_option_bit_names has "RESERVED1" at 1, so both would
    // fail these checks.
    for (const char* label : {"bitstream_block_names", "bitstream_header_field_names", "bitstream_family_names",
                              "frame_action_names", "device_parameter_names", "cff_kind_names", "block_type_names",
                              "die_names", "bitstream_data_type_names", "option_bit_names"}) {
        const NAMES names = names_of(tables(), label);
        EXPECT_EQ(names[1], "DUMMY1") << label;
        EXPECT_EQ(names[2], "DUMMY2") << label;
        EXPECT_EQ(names[3], "DUMMY3") << label;
    }
    // This array goes straight from the blank entry to a real name, "CC_CS_0" at index 1, so no
    // placeholder may appear anywhere in it.
    for (const std::string& name : tables().bitstream.frame_column_type_names)
        EXPECT_EQ(name.find("DUMMY"), std::string::npos) << name;
}

TEST_F(NameArraysTest, NamesAreUniqueWithinAnEnumeration)
{
    for (const char* label : {"bitstream_block_names", "bitstream_section_names", "frame_column_type_names",
                              "device_parameter_names", "die_names", "bitstream_data_type_names",
                              "option_bit_names", "sdm_token_names", "pcf_key_names", "flash_db_field_names"}) {
        // A new set for each label lets different arrays share names; only repeats within one
        // array fail. insert() reports false in second for a repeat. The blank entry at index 0
        // counts as a name too, so a second blank would also be caught.
        std::set<std::string> seen;
        for (const std::string& name : names_of(tables(), label))
            EXPECT_TRUE(seen.insert(name).second) << label << ": " << name;
    }
}

TEST_F(NameArraysTest, SdmPartCodesKeepTheirPlaces)
{
    const auto& tokens = tables().tokens.sdm_token_names;
    // The 21 codes have the form letter, four digits, letter. A shift by one place is noticed:
    // "RANDOM" from index 143 would move to 144, pass the length check and the first-letter check,
    // and then fail at the digit test on its second character.
    for (std::size_t i = 144; i <= 164; ++i) {
        const std::string& code = tokens[i];
        ASSERT_EQ(code.size(), 6u) << i;
        // The cast is needed because the <cctype> functions are undefined for negative values
        // other than EOF, which a plain char can hold where it is signed.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(code[0]))) << code;
        for (std::size_t k = 1; k <= 4; ++k)
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(code[k]))) << code;
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(code[5]))) << code;
    }
}

TEST_F(NameArraysTest, DieListTextAndItsEmptyCompanions)
{
    const auto& bitstream = tables().bitstream;
    // The fixed length also guards the comparison below: with an empty text the loop would not
    // run, and two empty strings would compare equal.
    EXPECT_EQ(bitstream.die_list_text.size(), 69u);
    // It joins die names without separators.
    std::string joined;
    // Starts at 4 to skip the blank entry and the three DUMMY names. Joining stops once the result
    // is at least as long as the text, so the text may cover just the first names of the array. It
    // must end at the end of a name, because a last name that overshoots makes the strings differ.
    for (std::size_t i = 4; i < bitstream.die_names.size() && joined.size() < bitstream.die_list_text.size(); ++i)
        joined += bitstream.die_names[i];
    EXPECT_EQ(joined, bitstream.die_list_text);
    for (const std::string& e : bitstream.die_list_empties)
        EXPECT_EQ(e, "");
}

TEST_F(NameArraysTest, FlashOptionNameFromUsIsAnUpperCaseIdentifier)
{
    // Index 42 is the last of the 43 entries. The table of exact texts stops at 41 for this array,
    // so here only the form is required: not empty, and made of upper-case letters, digits and
    // underscores.
    const std::string& name = tables().flash.flash_option_bit_names[42];
    ASSERT_FALSE(name.empty());
    for (char c : name)
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')
            << name;
}

} // namespace
