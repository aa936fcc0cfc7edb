#pragma once
// Shared table header: the device-family numbers, the family mask, and the shapes and
// sizes of the name tables built at load. The tables themselves are internal to the
// library (name_tables_internal.h); no operation reads them.
#include "base_types/base_types.h"
#include "name_tables/dev_family_enum.h"
#include "name_tables/dev_family_mask.h"

#include <cstddef>
#include <string>

// One row of a table of named constants; a row with the empty name ends a table.
struct DEV_NAME_VALUE {
    std::string name;
    i32 value = 0;
};

// Rows of the family name table: one per named family and the terminating row.
inline constexpr std::size_t DEV_FAMILY_NAME_TABLE_SIZE = 75;
inline constexpr std::size_t DEV_FAMILY_CONSTANT_PAIR_COUNT = 13;

// Element counts of the arrays indexed by an enumeration value (element 0 included).
inline constexpr std::size_t BITSTREAM_BLOCK_NAME_COUNT = 55;
inline constexpr std::size_t BITSTREAM_SECTION_NAME_COUNT = 110;
inline constexpr std::size_t BITSTREAM_HEADER_FIELD_NAME_COUNT = 36;
inline constexpr std::size_t BITSTREAM_FAMILY_NAME_COUNT = 28;
inline constexpr std::size_t FRAME_ACTION_NAME_COUNT = 17;
inline constexpr std::size_t DEVICE_PARAMETER_NAME_COUNT = 90;
inline constexpr std::size_t CFF_KIND_NAME_COUNT = 9;
inline constexpr std::size_t BLOCK_TYPE_NAME_COUNT = 19;
inline constexpr std::size_t FRAME_COLUMN_TYPE_NAME_COUNT = 76;
inline constexpr std::size_t DIE_NAME_COUNT = 78;
inline constexpr std::size_t BITSTREAM_DATA_TYPE_NAME_COUNT = 31;
inline constexpr std::size_t DIE_LIST_TEXT_LENGTH = 69;
inline constexpr std::size_t DIE_LIST_EMPTY_COUNT = 8;
inline constexpr std::size_t OPTION_BIT_NAME_COUNT = 465;
inline constexpr std::size_t SDM_TOKEN_NAME_COUNT = 553;

inline constexpr std::size_t CERT_TYPE_COUNT = 11;
inline constexpr std::size_t PROVISION_ITEM_COUNT = 42;
inline constexpr std::size_t INT_VECTOR_TABLE_SIZE = 15;
inline constexpr std::size_t UNI_API_ACTION_COUNT = 26;

inline constexpr std::size_t CUSTOM_FLASH_OP_KIND_COUNT = 6;
inline constexpr std::size_t CUSTOM_FLASH_OP_FIELD_LABEL_COUNT = 40;
inline constexpr std::size_t OPERATION_PHASE_COUNT = 5;
inline constexpr std::size_t FLASH_VENDOR_COUNT = 5;
inline constexpr std::size_t CONFIG_SCHEME_COUNT = 8;
inline constexpr std::size_t FLASH_TARGET_KIND_COUNT = 3;
inline constexpr std::size_t PGMIO_FRAME_KIND_COUNT = 28;
inline constexpr std::size_t HPS_OPTION_VALUE_COUNT = 21;
inline constexpr std::size_t FLASH_SECTOR_NAME_COUNT = 9;
inline constexpr std::size_t FLASH_OPTION_BIT_NAME_COUNT = 43;
inline constexpr std::size_t PCF_KEY_NAME_COUNT = 91;
inline constexpr std::size_t FLASH_DB_FIELD_NAME_COUNT = 33;
inline constexpr std::size_t HEX_CONSTANT_COUNT = 5;
inline constexpr std::size_t HEX_CONSTANT_LENGTH = 32;
