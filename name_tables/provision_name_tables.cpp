/*
 * Fills the provisioning part of the name tables once, while a PROVISION_NAME_TABLES object is
 * constructed. The fixed rows sit in constant arrays private to this source, and each array's
 * length is checked at compile time against the count in the shared header. The constructor then
 * turns those rows into two certificate lookups, an array of item titles and an array of action
 * codes. It writes the integer vectors, item groups and key prefixes straight from literals.
 */
#include "name_tables/name_tables_internal.h"

#include <iterator>

namespace {

// One row feeds two lookups: bit_value leads to the title, and key leads to bit_value.
struct CERT_TYPE_SOURCE {
    i32 bit_value;
    const char* key;
    const char* title;
};

// A certificate type is one bit of a 32-bit value; the last one combines two bits.
constexpr CERT_TYPE_SOURCE CERT_TYPES[] = {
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
static_assert(std::size(CERT_TYPES) == CERT_TYPE_COUNT);

// A title's position is its item number, so a row put in the middle renumbers those after it. The
// numbers run from 0 to 41, hence a count of 42.
constexpr const char* const PROVISION_ITEM_TITLES[] = {
    "Invalid", // 0
    "Engineering", // 1
    "RMA Enable", // 2
    "RMA Cancel All Devices", // 3
    "Offchip IID PUF Wrapper AES Key", // 4
    "Offchip UDS IID PUF Wrapper AES Key", // 5
    "BBRAM Wrapped AES Key", // 6
    "BBRAM IID PUF Wrapped AES Key", // 7
    "BBRAM UDS IID PUF Wrapped AES Key", // 8
    "eFuse Wrapped AES Key", // 9
    "Cancel Key Hash", // 10
    "Cancel Kelvo Key", // 11
    "Cancel Owner Key", // 12
    "PTS Counter", // 13
    "SVN Counter A", // 14
    "SVN Counter B", // 15
    "SVN Counter C", // 16
    "SVN Counter D", // 17
    "Flash Protection Counter", // 18
    "FPGA Debug", // 19
    "Fabric Tap Enable", // 20
    "HPS Debug", // 21
    "PR Public Key Program Authorization", // 22
    "External Authentication Public Key Program Authorization", // 23
    "Device Permit Fuse Blowing", // 24
    "Late Owner Root Hash Provisioning", // 25
    "Decommission Certificate", // 26
    "Local Beta", // 27
    "Preview Beta", // 28
    "External Authentication", // 29
    "PMF Debug", // 30
    "Cancel Old Service Root Key(s)", // 31
    "Provision Service Root Key", // 32
    "eFuse UDS Kelvo PUF Wrapped AES Key", // 33
    "BBRAM UDS Kelvo PUF Wrapped AES Key", // 34
    "Offchip UDS Kelvo PUF Wrapped AES Key", // 35
    "Offchip UDS eFuse Wrapped AES Key", // 36
    "Provision Service Root Key UDS eFuse", // 37
    "Provision Service Root Key UDS Kelvo PUF", // 38
    "Cancel Old User AES Root Key(s) eFuse", // 39
    "Cancel Old User AES Root Key(s) Offchip", // 40
    "Enable Generate Public Key", // 41
};
static_assert(std::size(PROVISION_ITEM_TITLES) == PROVISION_ITEM_COUNT);

// Pairs an action's text with its code. The codes do not follow row order (row 0 is J64, row 1 is
// J55), so a code can't be worked out from a position.
struct UNI_API_ACTION_SOURCE {
    const char* action;
    const char* code;
};

// The last row ends the list.
constexpr UNI_API_ACTION_SOURCE UNI_API_ACTIONS[] = {
    {"DO_UNI_API_ACCESS_DR", "J64"}, // 0
    {"DO_UNI_API_ACCESS_IR", "J55"}, // 1
    {"DO_UNI_API_CHECK_FLASH_DEV_ID", "J165"}, // 2
    {"DO_UNI_API_COPY_FLASH_DATA_TO_CACHE", "J37"}, // 3
    {"DO_UNI_API_GET_ACTIVE_FLASH_INDEX", "J144"}, // 4
    {"DO_UNI_API_GET_FLASH_BYPASS_DATA", "J38"}, // 5
    {"DO_UNI_API_GET_FLASH_DATA", "J153"}, // 6
    {"DO_UNI_API_GET_FLASH_MAIN_SHA_DATA", "J39"}, // 7
    {"DO_UNI_API_GET_FLASH_MAIN_SHA_EMPTY_DATA", "J41"}, // 8
    {"DO_UNI_API_GET_FLASH_PARTITION_SIZE", "J44"}, // 9
    {"DO_UNI_API_GET_FLASH_PARTITION_S_ADDR", "J43"}, // 10
    {"DO_UNI_API_GET_FLASH_SHA", "J148"}, // 11
    {"DO_UNI_API_GET_FLASH_SUB_SHA_DATA", "J40"}, // 12
    {"DO_UNI_API_GET_FLASH_SUB_SHA_EMPTY_DATA", "J42"}, // 13
    {"DO_UNI_API_GET_FUSE_BANK_INFO", "J178"}, // 14
    {"DO_UNI_API_GET_FUSE_DATA_OFFSET", "J191"}, // 15
    {"DO_UNI_API_GET_FUSE_ROW_INFO", "J187"}, // 16
    {"DO_UNI_API_INIT_DR_BUFFER", "J56"}, // 17
    {"DO_UNI_API_SCAN_COMMAND", "J81"}, // 18
    {"DO_UNI_API_SCAN_PROGRESS_CHAIN", "J117"}, // 19
    {"DO_UNI_API_SCAN_RESPONSE", "J89"}, // 20
    {"DO_UNI_API_SDM2MM_READ", "J136"}, // 21
    {"DO_UNI_API_SDM2MM_WRITE", "J132"}, // 22
    {"DO_UNI_API_SEND_PACKET", "J80"}, // 23
    {"DO_UNI_API_SEND_K10_PROGRAM_DATA", "J119"}, // 24
    {"UNKNOWN", "UNKNOWN"}, // 25
};
// The constructor's copy loop runs to UNI_API_ACTION_COUNT, so this check also keeps it from
// reading past the last row.
static_assert(std::size(UNI_API_ACTIONS) == UNI_API_ACTION_COUNT);

// Four-character codes: the letters read from the least significant byte up.
constexpr u32 four_char_code(char a, char b, char c, char d)
{
    // Each letter goes through u8 first so that a negative char can't spread sign bits over the
    // other bytes, and through u32 before the shift so that the top letter doesn't land in the
    // sign bit of an int. 'L', 'C', 'D', 'B' (0x4C, 0x43, 0x44, 0x42) give 0x4244434C.
    return static_cast<u32>(static_cast<u8>(a)) | static_cast<u32>(static_cast<u8>(b)) << 8
        | static_cast<u32>(static_cast<u8>(c)) << 16 | static_cast<u32>(static_cast<u8>(d)) << 24;
}

} // namespace

PROVISION_NAME_TABLES::PROVISION_NAME_TABLES()
{
    for (const CERT_TYPE_SOURCE& type : CERT_TYPES) {
        // The title is stored under the whole value, not under single bits: 0x60000000 is a key of
        // its own beside 0x20000000.
        cert_type_title_map.emplace(type.bit_value, type.title);
        cert_type_value_map.emplace(type.key, type.bit_value);
    }
    provision_item_titles = dorv_make_name_array(PROVISION_ITEM_TITLES);

    // Keys 1 to 13 carry 1 as their first field and the two four-character keys carry 2, which
    // makes 15 entries in all. Values repeat (0x10000 stands under keys 1 and 3, 0x2 under 5 and
    // 7), so a value can't be traced back to one key.
    int_vector_table.emplace(1, INT_VECTOR_ENTRY{1, {0x10000}});
    int_vector_table.emplace(2, INT_VECTOR_ENTRY{1, {0x40}});
    int_vector_table.emplace(3, INT_VECTOR_ENTRY{1, {0x10000}});
    int_vector_table.emplace(4, INT_VECTOR_ENTRY{1, {0x8, 0x20, 0x100, 0x4000}});
    int_vector_table.emplace(5, INT_VECTOR_ENTRY{1, {0x2}});
    int_vector_table.emplace(6, INT_VECTOR_ENTRY{1, {0x80}});
    int_vector_table.emplace(7, INT_VECTOR_ENTRY{1, {0x2}});
    int_vector_table.emplace(8, INT_VECTOR_ENTRY{1, {0x400}});
    int_vector_table.emplace(9, INT_VECTOR_ENTRY{1, {0x800}});
    int_vector_table.emplace(10, INT_VECTOR_ENTRY{1, {0x2000}});
    int_vector_table.emplace(11, INT_VECTOR_ENTRY{1, {0x8000}});
    int_vector_table.emplace(12, INT_VECTOR_ENTRY{1, {0x8000}});
    int_vector_table.emplace(13, INT_VECTOR_ENTRY{1, {0x40}});
    int_vector_table.emplace(four_char_code('L', 'C', 'D', 'B'), INT_VECTOR_ENTRY{2, {0x800000}});
    int_vector_table.emplace(four_char_code('P', 'C', 'D', 'B'), INT_VECTOR_ENTRY{2, {0x800000}});

    beta_provision_items = {"LOCAL_BETA", "PREVIEW_BETA"};
    debug_provision_items = {"HPS_DEBUG", "FPGA_DEBUG", "FABRIC_TAP_ENABLE", "PMF_DEBUG"};
    decommission_provision_items = {"DECOMMISSION"};
    engineering_provision_items = {"ENGINEERING", "ENABLE_PUBKEY_GENERATE_ENGINEERING"};
    rma_provision_items = {"RMA_ENABLE", "RMA_CANCEL_ALL_DEVICES"};
    service_root_key_provision_items = {"CANCEL_OLD_SERVICE_ROOT_KEY, PROV_SERVICE_ROOT_KEY"};

    for (std::size_t i = 0; i < UNI_API_ACTION_COUNT; ++i)
        uni_api_action_codes[i] = UNI_API_ACTION_CODE{UNI_API_ACTIONS[i].action, UNI_API_ACTIONS[i].code};

    bool_do_uni_act_prefix = "BOOL_DO_UNI_ACT_";
    use_uni_api_prefix = "USE_UNI_API_";
    use_uni_common_api_key = "USE_UNI_COMMON_API";
    use_uni_common_api_data_key = "USE_UNI_COMMON_API_DATA";
    // This text begins with use_uni_api_prefix, so code that tells the two apart has to test the
    // longer one first.
    use_uni_api_data_prefix = "USE_UNI_API_DATA_";
    do_uni_act_prefix = "DO_UNI_ACT_";
    do_uni_algo_prefix = "DO_UNI_ALGO_";
    // The rows of UNI_API_ACTIONS start with this text, except for the closing UNKNOWN row.
    do_uni_api_prefix = "DO_UNI_API_";
}
