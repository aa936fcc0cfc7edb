#pragma once
// The name tables the library builds at load. Nothing in the library reads them and
// none is exported; this header is for the name-table module and its tests.
#include "base_types/base_types.h"
#include "name_tables/pgm_ddb_struct_auto_export.h"

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Family names with their numbers and the small tables of named constants beside them.
struct DEV_FAMILY_TABLES {
    DEV_FAMILY_TABLES();

    std::array<DEV_NAME_VALUE, DEV_FAMILY_NAME_TABLE_SIZE> dev_family_name_table;
    std::array<DEV_NAME_VALUE, DEV_FAMILY_CONSTANT_PAIR_COUNT> dev_family_constant_pairs;
    std::array<DEV_NAME_VALUE, 2> generic_family_pair;
    std::array<DEV_NAME_VALUE, 2> generic_part_pair;
};

// Provisioning code → kind and the single-bit values it stands for.
struct INT_VECTOR_ENTRY {
    i32 kind = 0;
    std::vector<i32> values;
};

struct UNI_API_ACTION_CODE {
    std::string action;
    std::string code;
};

// Certificate types, provisioning items and the actions of the unified programming interface.
struct PROVISION_NAME_TABLES {
    PROVISION_NAME_TABLES();

    std::map<i32, std::string> cert_type_title_map;
    std::map<std::string, i32> cert_type_value_map;
    std::array<std::string, PROVISION_ITEM_COUNT> provision_item_titles;
    std::map<u32, INT_VECTOR_ENTRY> int_vector_table;

    std::vector<std::string> beta_provision_items;
    std::vector<std::string> debug_provision_items;
    std::vector<std::string> decommission_provision_items;
    std::vector<std::string> engineering_provision_items;
    std::vector<std::string> rma_provision_items;
    std::vector<std::string> service_root_key_provision_items;

    std::array<UNI_API_ACTION_CODE, UNI_API_ACTION_COUNT> uni_api_action_codes;

    std::string bool_do_uni_act_prefix;
    std::string use_uni_api_prefix;
    std::string use_uni_common_api_key;
    std::string use_uni_common_api_data_key;
    std::string use_uni_api_data_prefix;
    std::string do_uni_act_prefix;
    std::string do_uni_algo_prefix;
    std::string do_uni_api_prefix;
};

// Names of the bitstream-layout enumerations, indexed by value (element 0 empty).
struct BITSTREAM_NAME_TABLES {
    BITSTREAM_NAME_TABLES();

    std::array<std::string, BITSTREAM_BLOCK_NAME_COUNT> bitstream_block_names;
    std::array<std::string, BITSTREAM_SECTION_NAME_COUNT> bitstream_section_names;
    std::array<std::string, BITSTREAM_HEADER_FIELD_NAME_COUNT> bitstream_header_field_names;
    std::array<std::string, BITSTREAM_FAMILY_NAME_COUNT> bitstream_family_names;
    std::array<std::string, FRAME_ACTION_NAME_COUNT> frame_action_names;
    std::array<std::string, DEVICE_PARAMETER_NAME_COUNT> device_parameter_names;
    std::array<std::string, CFF_KIND_NAME_COUNT> cff_kind_names;
    std::array<std::string, BLOCK_TYPE_NAME_COUNT> block_type_names;
    std::array<std::string, FRAME_COLUMN_TYPE_NAME_COUNT> frame_column_type_names;
    std::array<std::string, DIE_NAME_COUNT> die_names;
    std::array<std::string, BITSTREAM_DATA_TYPE_NAME_COUNT> bitstream_data_type_names;
    std::string die_list_text;
    std::array<std::string, DIE_LIST_EMPTY_COUNT> die_list_empties;
};

// Option-bit names and the tokens of the secure-device-manager data model, by value.
struct TOKEN_NAME_TABLES {
    TOKEN_NAME_TABLES();

    std::array<std::string, OPTION_BIT_NAME_COUNT> option_bit_names;
    std::array<std::string, SDM_TOKEN_NAME_COUNT> sdm_token_names;
};

// The two long lists, each in a file of its own.
void dorv_fill_option_bit_names(std::array<std::string, OPTION_BIT_NAME_COUNT>& names);
void dorv_fill_sdm_token_names(std::array<std::string, SDM_TOKEN_NAME_COUNT>& names);

// Custom flash operations, configuration schemes, file-format keys and single words.
struct FLASH_NAME_LISTS {
    FLASH_NAME_LISTS();

    std::array<std::string, CUSTOM_FLASH_OP_KIND_COUNT> custom_flash_op_kind_names;
    std::array<std::string, CUSTOM_FLASH_OP_FIELD_LABEL_COUNT> custom_flash_op_field_labels;
    std::array<std::string, OPERATION_PHASE_COUNT> operation_phase_names;
    std::array<std::string, OPERATION_PHASE_COUNT> operation_phase_help_texts;
    std::array<std::string, FLASH_VENDOR_COUNT> flash_vendor_names;
    std::vector<std::pair<std::string, std::string>> config_scheme_text_map;
    std::array<std::string, FLASH_TARGET_KIND_COUNT> flash_target_kind_names;
    std::array<std::string, PGMIO_FRAME_KIND_COUNT> pgmio_frame_kind_names;
    std::string cfm_text;
    std::string ufm_text;
    std::array<std::string, HPS_OPTION_VALUE_COUNT> hps_option_value_names;
    std::array<std::string, FLASH_SECTOR_NAME_COUNT> flash_sector_names;
    std::array<std::string, FLASH_OPTION_BIT_NAME_COUNT> flash_option_bit_names;
    std::array<std::string, PCF_KEY_NAME_COUNT> pcf_key_names;
    std::array<std::string, FLASH_DB_FIELD_NAME_COUNT> flash_db_field_names;
    std::string open_text = "Open";
    std::string nc_text = "NC";
    std::string none_text = "NONE";
    std::string format_flag_chars;
    std::string load_memory_file_text;
    std::string alnum_alphabet;
    std::string alpha_alphabet;
    std::array<std::string, HEX_CONSTANT_COUNT> hex_constants;
    u64 copied_constant = 0;
};

// Every table, built in this order and destroyed in the reverse one.
struct DORV_NAME_TABLES {
    DEV_FAMILY_TABLES families;
    PROVISION_NAME_TABLES provisioning;
    BITSTREAM_NAME_TABLES bitstream;
    TOKEN_NAME_TABLES tokens;
    FLASH_NAME_LISTS flash;
};

// The tables while they are built; null before dorv_build_name_tables and after
// dorv_release_name_tables.
const DORV_NAME_TABLES* dorv_name_tables();

// Copies a list of C strings into a fixed array of the same length.
template <std::size_t N>
std::array<std::string, N> dorv_make_name_array(const char* const (&names)[N])
{
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i)
        out[i] = names[i];
    return out;
}
