/*
 * Pins the contents of the provisioning tables: certificate types, integer vectors, item groups,
 * action codes and option prefixes. The fixture's loader makes sure the tables exist before a test
 * body runs, and tables() then reads them through the global pointer. Expected values are written
 * out by hand, so a changed, missing or reordered entry in a list compared in full fails here.
 */
#include "name_tables/dorv_name_tables.h"
#include "name_tables/name_tables_internal.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <utility>
#include <vector>

namespace {

class ProvisionNameTablesTest : public ::testing::Test {
protected:
    // Dereferences the global pointer unchecked, so it relies on m_loader having been constructed.
    const PROVISION_NAME_TABLES& tables() const { return dorv_name_tables()->provisioning; }
    // Lives as long as the fixture object, which gtest creates anew for each test; references
    // taken from tables() must not outlive the test body.
    DORV_NAME_TABLES_LOADER m_loader;
};

// One row feeds both maps, so value to title and key to value are checked against the same
// certificate type.
struct CERT_CASE {
    i32 value;
    const char* key;
    const char* title;
};

TEST_F(ProvisionNameTablesTest, CertificateTypesInBothMaps)
{
    const CERT_CASE cases[] = {
        {0, "INVALID", "Invalid"},
        {0x1, "FIRMWARE", "Firmware Certificate"},
        {0x2, "DEVICEID_SELF", "Device ID self-signed Certificate"},
        {0x4, "ENROL_DEVICEID", "Enroll Device ID Certificate"},
        {0x8, "ENROL_SELF", "Enroll self-signed Certificate"},
        {0x10, "ALIAS", "UDS eFuse based Alias Certificate"},
        {0x20, "BKP", "UDS eFuse based BKP Certificate"},
        {0x40, "UDS_IID_PUF_ALIAS", "UDS IID PUF based Alias Certificate"},
        {0x80, "UDS_IID_PUF_BKP", "UDS IID PUF based BKP Certificate"},
        {0x20000000, "DEVICEID_CSR", "Device ID CSR Certificate"},
        {0x60000000, "MSFT_DEVICEID_CSR", "Device ID CSR with Microsoft OID Certificate"},
    };
    const auto& titles = tables().cert_type_title_map;
    const auto& values = tables().cert_type_value_map;
    // With eleven distinct rows below, the exact sizes also rule out extra entries in either map.
    ASSERT_EQ(titles.size(), 11u);
    ASSERT_EQ(values.size(), 11u);
    for (const CERT_CASE& c : cases) {
        // Asserted before at(), which would throw on a missing key instead of reporting which one
        // it was.
        ASSERT_TRUE(titles.count(c.value)) << c.key;
        EXPECT_EQ(titles.at(c.value), c.title);
        ASSERT_TRUE(values.count(c.key)) << c.key;
        EXPECT_EQ(values.at(c.key), c.value);
    }
    // 0x60000000 is 0x40000000 | 0x20000000; the upper bit is not a certificate type by itself and
    // must appear in neither map.
    EXPECT_FALSE(titles.count(0x40000000));
    for (const auto& [key, value] : values)
        EXPECT_NE(value, 0x40000000) << key;
}

TEST_F(ProvisionNameTablesTest, CertificateKeysIterateInByteOrder)
{
    std::vector<std::string> keys;
    for (const auto& entry : tables().cert_type_value_map)
        keys.push_back(entry.first);
    // Plain byte comparison gives this order, for example DEVICEID_CSR before DEVICEID_SELF
    // because C sorts before S.
    const std::vector<std::string> expected = {"ALIAS",      "BKP",      "DEVICEID_CSR",      "DEVICEID_SELF",
                                               "ENROL_DEVICEID", "ENROL_SELF", "FIRMWARE",   "INVALID",
                                               "MSFT_DEVICEID_CSR", "UDS_IID_PUF_ALIAS", "UDS_IID_PUF_BKP"};
    EXPECT_EQ(keys, expected);
}

TEST_F(ProvisionNameTablesTest, IntVectorTableHoldsSingleBitsInCodeOrder)
{
    const std::vector<std::pair<u32, std::vector<i32>>> expected = {
        {1, {0x10000}}, {2, {0x40}},   {3, {0x10000}}, {4, {0x8, 0x20, 0x100, 0x4000}},
        {5, {0x2}},     {6, {0x80}},   {7, {0x2}},     {8, {0x400}},
        {9, {0x800}},   {10, {0x2000}}, {11, {0x8000}}, {12, {0x8000}},
        {13, {0x40}},   {0x4244434C, {0x800000}},       {0x42444350, {0x800000}},
    };
    const auto& table = tables().int_vector_table;
    // Must stop the test on a mismatch, since the loop below advances the table's iterator once
    // per expected row and would run past the end of a shorter table.
    ASSERT_EQ(table.size(), expected.size());
    std::size_t n_values = 0;
    auto it = table.begin();
    for (const auto& [code, values] : expected) {
        EXPECT_EQ(it->first, code);
        // Codes 1 to 13 carry kind 1; the two large codes carry kind 2.
        EXPECT_EQ(it->second.kind, code > 13 ? 2 : 1) << code;
        EXPECT_EQ(it->second.values, values) << code;
        for (i32 v : it->second.values)
            EXPECT_EQ(std::popcount(static_cast<u32>(v)), 1) << code;
        n_values += it->second.values.size();
        ++it;
    }
    // Fifteen codes, of which only code 4 has more than one value: 14 + 4 = 18.
    EXPECT_EQ(n_values, 18u);
}

TEST_F(ProvisionNameTablesTest, FourCharacterCodesSpellTheirLetters)
{
    auto letters = [](u32 code) {
        std::string s;
        // Takes the lowest byte first: 0x4244434C gives 4C, 43, 44, 42, which reads LCDB.
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((code >> (8 * i)) & 0xFF);
        return s;
    };
    std::vector<std::string> spelled;
    // The threshold passes over the small codes 1 to 13 and leaves the two that pack four letters.
    for (const auto& entry : tables().int_vector_table)
        if (entry.first > 0xFFFF)
            spelled.push_back(letters(entry.first));
    EXPECT_EQ(spelled, (std::vector<std::string>{"LCDB", "PCDB"}));
}

TEST_F(ProvisionNameTablesTest, ProvisionItemGroups)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(tables().beta_provision_items, (V{"LOCAL_BETA", "PREVIEW_BETA"}));
    EXPECT_EQ(tables().debug_provision_items, (V{"HPS_DEBUG", "FPGA_DEBUG", "FABRIC_TAP_ENABLE", "PMF_DEBUG"}));
    EXPECT_EQ(tables().decommission_provision_items, (V{"DECOMMISSION"}));
    EXPECT_EQ(tables().engineering_provision_items, (V{"ENGINEERING", "ENABLE_PUBKEY_GENERATE_ENGINEERING"}));
    EXPECT_EQ(tables().rma_provision_items, (V{"RMA_ENABLE", "RMA_CANCEL_ALL_DEVICES"}));
    // The single element holds two names joined by a comma and a space, 27 + 2 + 21 = 50
    // characters; splitting it into two elements would fail here.
    ASSERT_EQ(tables().service_root_key_provision_items.size(), 1u);
    EXPECT_EQ(tables().service_root_key_provision_items[0], "CANCEL_OLD_SERVICE_ROOT_KEY, PROV_SERVICE_ROOT_KEY");
    EXPECT_EQ(tables().service_root_key_provision_items[0].size(), 50u);
}

TEST_F(ProvisionNameTablesTest, UnifiedActionCodes)
{
    const auto& actions = tables().uni_api_action_codes;
    // Guards the indexing below, which reaches row 25.
    ASSERT_EQ(actions.size(), 26u);
    // Sampled rows with their indexes, so an entry inserted or removed ahead of one of them shows
    // up as a shift.
    const std::pair<std::size_t, std::pair<const char*, const char*>> cases[] = {
        {0, {"DO_UNI_API_ACCESS_DR", "J64"}},
        {2, {"DO_UNI_API_CHECK_FLASH_DEV_ID", "J165"}},
        {10, {"DO_UNI_API_GET_FLASH_PARTITION_S_ADDR", "J43"}},
        {15, {"DO_UNI_API_GET_FUSE_DATA_OFFSET", "J191"}},
        {24, {"DO_UNI_API_SEND_K10_PROGRAM_DATA", "J119"}},
        {25, {"UNKNOWN", "UNKNOWN"}},
    };
    for (const auto& [row, expected] : cases) {
        EXPECT_EQ(actions[row].action, expected.first) << row;
        EXPECT_EQ(actions[row].code, expected.second) << row;
    }
    // Stops before the last row, the UNKNOWN entry, which has no prefix. rfind with position 0 can
    // match only at the start of the string, so it acts as a starts-with test.
    for (std::size_t i = 0; i + 1 < actions.size(); ++i)
        EXPECT_EQ(actions[i].action.rfind(tables().do_uni_api_prefix, 0), 0u) << actions[i].action;
}

TEST_F(ProvisionNameTablesTest, UnifiedOptionPrefixes)
{
    // Holds pointers to the table's own strings, so a failure prints the stored value beside the
    // expected literal.
    const std::pair<const std::string*, const char*> cases[] = {
        {&tables().bool_do_uni_act_prefix, "BOOL_DO_UNI_ACT_"},
        {&tables().use_uni_api_prefix, "USE_UNI_API_"},
        {&tables().use_uni_common_api_key, "USE_UNI_COMMON_API"},
        {&tables().use_uni_common_api_data_key, "USE_UNI_COMMON_API_DATA"},
        {&tables().use_uni_api_data_prefix, "USE_UNI_API_DATA_"},
        {&tables().do_uni_act_prefix, "DO_UNI_ACT_"},
        {&tables().do_uni_algo_prefix, "DO_UNI_ALGO_"},
        {&tables().do_uni_api_prefix, "DO_UNI_API_"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(*value, expected);
}

} // namespace
