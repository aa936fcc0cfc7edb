/*
 * Holds the flash, configuration and file-format name lists as compile-time arrays and copies them
 * into the string members of FLASH_NAME_LISTS when that object is constructed. Rows are found by
 * position, so the order of a list is part of its meaning, and the number beside each row is its
 * index. The static_asserts tie the list lengths to the shared counts that also size the members.
 * The sources are constant-initialised, so the constructor can run during static initialisation of
 * another translation unit without reading a list that is not ready yet.
 */
#include "name_tables/name_tables_internal.h"

#include <iterator>

namespace {

// The array bound is left open so that it comes from the rows themselves; with a written bound, a
// missing row would silently become a null pointer, and building a std::string from that is
// undefined.
constexpr const char* const CUSTOM_FLASH_OP_KIND_NAMES[] = {
    "Write Register", // 0
    "Read Register", // 1
    "Write Data", // 2
    "Read Data", // 3
    "Erase", // 4
    "Custom", // 5
};
// Catches an added or dropped row, but not two rows that changed places. The assignment in the
// constructor would also fail on a wrong length, though with a less direct message.
static_assert(std::size(CUSTOM_FLASH_OP_KIND_NAMES) == CUSTOM_FLASH_OP_KIND_COUNT);

// One flat list made of runs, each starting at a "Name:" row: 0 to 4, 5 to 12, 13 to 20, 21 to 30
// and 31 to 37. The labels of the runs fit the first five operation kinds above, in that order.
// Texts such as "Command:" and "Delay(us):" recur, so only the position tells which run a label
// belongs to, and a row inserted in one run shifts the start of every later run.
constexpr const char* const CUSTOM_FLASH_OP_FIELD_LABELS[] = {
    "Name:", // 0
    "Command:", // 1
    "Data:", // 2
    "Delay(us):", // 3
    "Command-Data(bus width):", // 4
    "Name:", // 5
    "Command:", // 6
    "Data length(byte):", // 7
    "Expected data:", // 8
    "Expected data mask:", // 9
    "Attempt count:", // 10
    "Delay(us):", // 11
    "Command-Data(bus width):", // 12
    "Name:", // 13
    "Command:", // 14
    "Address:", // 15
    "Data:", // 16
    "Page size(byte):", // 17
    "Addressing mode(byte):", // 18
    "Delay(us):", // 19
    "Command-Address-Data(bus width):", // 20
    "Name:", // 21
    "Command:", // 22
    "Address:", // 23
    "Data length(byte):", // 24
    "Expected data:", // 25
    "Expected data mask:", // 26
    "Addressing mode(byte):", // 27
    "Dummy clock cycle:", // 28
    "Delay(us):", // 29
    "Command-Address-Data(bus width):", // 30
    "Name:", // 31
    "Command:", // 32
    "Address:", // 33
    "Erase size(byte):", // 34
    "Addressing mode(byte):", // 35
    "Delay(us):", // 36
    "Command-Address(bus width):", // 37
    "", // 38
    "", // 39
};
// The count includes the two empty rows at the end: 5 + 8 + 8 + 10 + 7 labels make 38, and 2 more
// make 40.
static_assert(std::size(CUSTOM_FLASH_OP_FIELD_LABELS) == CUSTOM_FLASH_OP_FIELD_LABEL_COUNT);

// Verify, blank-check and examine share row 3, so these three options cannot be told apart by the
// phase index.
constexpr const char* const OPERATION_PHASE_NAMES[] = {
    "Initialization", // 0
    "Program", // 1
    "Erase", // 2
    "Verify/Blank-Check/Examine", // 3
    "Termination", // 4
};
static_assert(std::size(OPERATION_PHASE_NAMES) == OPERATION_PHASE_COUNT);

// Text 2 holds typographic quotation marks (UTF-8).
constexpr const char* const OPERATION_PHASE_HELP_TEXTS[] = {
    "The Programmer engine performs the Initialization operation at the beginning of the Program, Erase, Verify, Blank-Check, or Examine operation during .jic file programming.", // 0
    "The Programmer engine performs the Program operation when the Program option is enabled in the Programmer tool for .jic file programming.", // 1
    "The Programmer engine performs the Erase operation when the Erase option is enabled in the Programmer tool for .jic file programming. The Programmer engine uses all erase actions specified between “Erase data” and “End of data?” to decide the optimal way of erasing the data.", // 2
    "The Programmer engine performs the Verify/Blank-Check/Examine operation when the Verify/Blank-Check/Examine option is enabled in the Programmer tool for .jic file programming.", // 3
    "The Programmer engine performs the Termination operation at the end of the Program, Erase, Verify, Blank-Check, or Examine operation during .jic file programming.", // 4
};
// Checked against the same count as the phase names, because row i here explains row i there. A
// new phase needs a row in both lists at the same position.
static_assert(std::size(OPERATION_PHASE_HELP_TEXTS) == OPERATION_PHASE_COUNT);

// Row 0 is a real vendor, unlike the lists in this file whose row 0 is an empty string, so index 0
// cannot stand for "no vendor" here.
constexpr const char* const FLASH_VENDOR_NAMES[] = {
    "Micron", // 0
    "Macronix", // 1
    "Cypress", // 2
    "Winbond", // 3
    "Issi", // 4
};
static_assert(std::size(FLASH_VENDOR_NAMES) == FLASH_VENDOR_COUNT);

constexpr const char* const FLASH_TARGET_KIND_NAMES[] = {
    "SFL FLASH", // 0
    "HPS SPI", // 1
    "HPS NAND", // 2
};
static_assert(std::size(FLASH_TARGET_KIND_NAMES) == FLASH_TARGET_KIND_COUNT);

constexpr const char* const PGMIO_FRAME_KIND_NAMES[] = {
    "PGMIO OPTION FRAME", // 0
    "PGMIO CBI OPTION FRAME", // 1
    "PGMIO CFF FRAME", // 2
    "PGMIO CORE FRAME", // 3
    "PGMIO CORE K4 FRAME", // 4
    "PGMIO POSTAMBLE FRAME", // 5
    "PGMIO PADDING FRAME", // 6
    "PGMIO GENERAL BV FRAME", // 7
    "PGMIO FIF PR INST FORMAT", // 8
    "PGMIO FIF PR INST BS", // 9
    "PGMIO FIF PR INST BS MAP", // 10
    "PGMIO FIF FRAME GENERAL INFO", // 11
    "PGMIO FIF FRAME BODY", // 12
    "PGMIO FIF FRAME MASK BS", // 13
    "PGMIO FIF FRAME MASK BS MAP", // 14
    "PGMIO CMF DESCRIPTOR", // 15
    "PGMIO IO MAIN DESCRIPTOR", // 16
    "PGMIO FPGA MAIN DESCRIPTOR", // 17
    "PGMIO PR MAIN DESCRIPTOR", // 18
    "PGMIO HPIO MAIN DESCRIPTOR", // 19
    "PGMIO DCIO MAIN DESCRIPTOR", // 20
    "PGMIO HPS MAIN DESCRIPTOR", // 21
    "PGMIO TEST MAIN DESCRIPTOR", // 22
    "PGMIO ASIC MAIN DESCRIPTOR", // 23
    "PGMIO BITASM DATA", // 24
    "PGMIO ENG CERT DATA", // 25
    "PGMIO FBRC MAIN DESCRIPTOR", // 26
    "PGMIO DPB MAIN_DESCRIPTOR", // 27
};
static_assert(std::size(PGMIO_FRAME_KIND_NAMES) == PGMIO_FRAME_KIND_COUNT);

// Three groups of names share one index after the empty row 0: the configuration order in rows 1
// to 3, the file errors in rows 4 to 17 and the split mode in rows 18 to 20. The index runs on
// across the groups, so HPS_DAP_SPLIT_MODE_DISABLED is 18 although it is the first of its group. A
// name added to an earlier group moves all the later ones.
constexpr const char* const HPS_OPTION_VALUE_NAMES[] = {
    "", // 0
    "HPS_CONFIG_ORDER_HPS_FIRST", // 1
    "HPS_CONFIG_ORDER_HPS_AFTER_INIT_DONE", // 2
    "HPS_CONFIG_ORDER_HPS_BY_FPGA", // 3
    "SOF_FILE_ERROR_POF_ERROR", // 4
    "SOF_FILE_ERROR_INCOMPLETE_POWER_MANAGEMENT", // 5
    "SOF_FILE_ERROR_INCOMPLETE_HPS_HANDOFF", // 6
    "SOF_FILE_ERROR_INCOMPLETE_HPS_BOOTLOADER", // 7
    "SOF_FILE_ERROR_NOT_SUPPORTED", // 8
    "SOF_FILE_ERROR_NOT_ENABLED", // 9
    "SOF_FILE_ERROR_PRSEC_ERROR", // 10
    "SOF_FILE_ERROR_REV4", // 11
    "SOF_FILE_ERROR_REV5", // 12
    "SOF_FILE_ERROR_REV6", // 13
    "SOF_FILE_ERROR_REV7", // 14
    "SOF_FILE_ERROR_REV8", // 15
    "SOF_FILE_ERROR_REV9", // 16
    "SOF_FILE_ERROR_REV10", // 17
    "HPS_DAP_SPLIT_MODE_DISABLED", // 18
    "HPS_DAP_SPLIT_MODE_USE_SDM_PINS", // 19
    "HPS_DAP_SPLIT_MODE_USE_HPS_PINS", // 20
};
static_assert(std::size(HPS_OPTION_VALUE_NAMES) == HPS_OPTION_VALUE_COUNT);

// The digit in a name does not give its index, since the numbered sectors run downwards: UFM1 is
// row 1 and UFM0 row 2, CFM2 is row 3 and CFM0 row 5.
constexpr const char* const FLASH_SECTOR_NAMES[] = {
    "", // 0
    "UFM1", // 1
    "UFM0", // 2
    "CFM2", // 3
    "CFM1", // 4
    "CFM0", // 5
    "DSM", // 6
    "MFM", // 7
    "DONE_BITS", // 8
};
static_assert(std::size(FLASH_SECTOR_NAMES) == FLASH_SECTOR_NAME_COUNT);

// The last one is the customer-specific remote-update option.
constexpr const char* const FLASH_OPTION_BIT_NAMES[] = {
    "", // 0
    "RESERVED1", // 1
    "RESERVED2", // 2
    "RESERVED3", // 3
    "RESERVED4", // 4
    "RESERVED5", // 5
    "RESERVED6", // 6
    "RESERVED7", // 7
    "RESERVED8", // 8
    "RESERVED9", // 9
    "RESERVED10", // 10
    "RESERVED11", // 11
    "RESERVED12", // 12
    "RESERVED13", // 13
    "RESERVED14", // 14
    "RESERVED15", // 15
    "RESERVED16", // 16
    "RESERVED17", // 17
    "RESERVED18", // 18
    "RESERVED19", // 19
    "RESERVED20", // 20
    "AES_KEYS", // 21
    "FALLBACK_ADDR", // 22
    "EPOF_ONLY", // 23
    "TEST_DISABLE", // 24
    "JTAG_SECURITY", // 25
    "SPI_NSDM", // 26
    "PROGRAM_DONE", // 27
    "KEY_PROGRAM_SUCCESS", // 28
    "ICB_PROGRAM_SUCCESS", // 29
    "VERIFY_PROTECT", // 30
    "TEST_ENABLE", // 31
    "WD_TIMEOUT_VALUE", // 32
    "UWEN", // 33
    "FORCE_SSMCLK_TO_ISMCLK", // 34
    "FALLBACK", // 35
    "CFM_ADD", // 36
    "CFM_X2", // 37
    "DELAY_ON", // 38
    "POR_DLY", // 39
    "WP_EN", // 40
    "WP_EN_SPI", // 41
    "CUSTOM_REMOTE_UPDATE_MODE", // 42
};
// The placeholders count too: 1 empty row, 20 reserved rows and 22 named ones make 43. Removing a
// reserved row would move AES_KEYS away from index 21 and shift everything after it.
static_assert(std::size(FLASH_OPTION_BIT_NAMES) == FLASH_OPTION_BIT_NAME_COUNT);

// Row 0 is a real key here. The strings are copied character for character, so a change of
// spelling changes the key held in the table.
constexpr const char* const PCF_KEY_NAMES[] = {
    "family", // 0
    "pcf", // 1
    "device", // 2
    "part", // 3
    "skip_pof_bitstream_conversion", // 4
    "no_flash_option_for_unvm", // 5
    "ini_fbgen_flow", // 6
    "support_legacy_f2p", // 7
    "support_cpf", // 8
    "support_ba_flow", // 9
    "support_ob", // 10
    "support_download_mode", // 11
    "support_sld", // 12
    "support_asc", // 13
    "support_asc_ini", // 14
    "support_remote_local_update", // 15
    "need_ashcombe_padding_mask", // 16
    "support_aes_wo_ini", // 17
    "unsupported_by_vanq2", // 18
    "unsupported_by_ashcombe", // 19
    "allow_partial_frame", // 20
    "jtag_program_initialize_in_rti", // 21
    "issue_apf_disengage", // 22
    "jtag_program_initialize_microsec", // 23
    "jtag_configuration_prepad_bits", // 24
    "jtag_program_startup_tck", // 25
    "aes_n_fuse_bits", // 26
    "aes_fuse_bit_location", // 27
    "aes_n_nv_key_bits", // 28
    "aes_n_v_key_bits", // 29
    "aes_n_verify_bits", // 30
    "n_iv_bits", // 31
    "ekp_alg_family", // 32
    "ps_cmp_dclk_ratio", // 33
    "fpp_cmp_dclk_ratio", // 34
    "fppx16_cmp_dclk_ratio", // 35
    "fppx32_cmp_dclk_ratio", // 36
    "cmp_fbgen_start_block", // 37
    "cmp_fbgen_end_block", // 38
    "cmp_end_padding_alignement", // 39
    "cmp_end_pad_with_one", // 40
    "support_prpof", // 41
    "need_factory_instr", // 42
    "need_config_io_instr", // 43
    "n_tck_ticks_after_config_io", // 44
    "advanced_family", // 45
    "as_cb_hold_time_issue", // 46
    "as_cb_4byte_addressing", // 47
    "as_read_in_two_steps", // 48
    "as_second_offset_addr", // 49
    "asx1_second_offset_extra_bytes", // 50
    "asx4_second_offset_extra_bytes", // 51
    "asc_dummy_cycle", // 52
    "spi_dummy_clk_x1_128mb", // 53
    "spi_dummy_clk_x1_256mb", // 54
    "spi_dummy_clk_x4_128mb", // 55
    "spi_dummy_clk_x4_256mb", // 56
    "supported_max_cascaded_asc_count", // 57
    "as_minimum_flash_density", // 58
    "skip_fbgen", // 59
    "cfg_dev", // 60
    "cvp_post_iocsr_padding_cbws", // 61
    "hps_post_iocsr_padding_cbws", // 62
    "cvp_pre_core_padding_cbws", // 63
    "cvp_pre_cmp_core_padding_cbws", // 64
    "cvp_pre_enc_core_padding_cbws", // 65
    "fbgen_cvp_core_start_block", // 66
    "fbgen_hps_core_start_block", // 67
    "support_ru_cvp", // 68
    "support_ru_hps", // 69
    "support_fi", // 70
    "fi_program_twice", // 71
    "use_sdm", // 72
    "sdm_version", // 73
    "root_hash_slot_number", // 74
    "flash_width_bits", // 75
    "default_prog_mode", // 76
    "cmf_flash_block_size", // 77
    "asc_voltage", // 78
    "support_sdmmc", // 79
    "support_vab", // 80
    "support_sdos", // 81
    "use_subidcode", // 82
    "use_mbr", // 83
    "support_file_system", // 84
    "support_bkp", // 85
    "dummy_string", // 86
    "dummy_byte", // 87
    "dummy_word", // 88
    "dummy_dword", // 89
    "dummy_bool", // 90
};
static_assert(std::size(PCF_KEY_NAMES) == PCF_KEY_NAME_COUNT);

// "asc_voltage" is row 32 here and row 78 of the key list above, so the text alone does not tell
// which list a name came from.
constexpr const char* const FLASH_DB_FIELD_NAMES[] = {
    "manufacturer_name", // 0
    "device_name", // 1
    "silicon_id", // 2
    "memory_id", // 3
    "memory_id_index", // 4
    "memory_type", // 5
    "memory_type_index", // 6
    "mfc_id", // 7
    "mfc_id_index", // 8
    "sorvik_id", // 9
    "default_dev", // 10
    "ini", // 11
    "extended_mode", // 12
    "micron_flow", // 13
    "spansion_flow", // 14
    "startup_protected", // 15
    "aai_mode", // 16
    "flag_status", // 17
    "die_count", // 18
    "device_bit_size", // 19
    "device_sector_byte", // 20
    "half_size", // 21
    "byte4_addressing", // 22
    "bulk_erase_time", // 23
    "sec_erase_time", // 24
    "program_utime", // 25
    "protection_mask", // 26
    "protection_value", // 27
    "unprotect_value", // 28
    "protection_division", // 29
    "bottom_value", // 30
    "sdm_support", // 31
    "asc_voltage", // 32
};
static_assert(std::size(FLASH_DB_FIELD_NAMES) == FLASH_DB_FIELD_NAME_COUNT);

// Plain pointers to string literals keep the table constexpr; the owning std::string pairs are
// made only in the constructor.
struct SCHEME_TEXT_SOURCE {
    const char* key;
    // The three bits in the text equal the row number: row 5 reads b101, which is 4 + 1 = 5.
    // Reordering the rows would break this match, and no assertion checks it.
    const char* text;
};

// Each text begins with b and the three-bit code of the scheme.
constexpr SCHEME_TEXT_SOURCE CONFIG_SCHEMES[] = {
    {"SLSTx32", "b000 - Strell-ST (x32)"}, // 0
    {"AS_FAST_POR", "b001 - AS (Fast mode for CvP)"}, // 1
    {"NAND", "b010 - NAND"}, // 2
    {"AS_NORMAL_POR", "b011 - AS (Normal mode)"}, // 3
    {"MMC", "b100 - MMC"}, // 4
    {"SLSTx16", "b101 - Strell-ST (x16)"}, // 5
    {"SLSTx8", "b110 - Strell-ST (x8)"}, // 6
    {"JTAG", "b111 - JTAG"}, // 7
};
// The only length check for this list, because it is copied into a vector, which would accept any
// number of rows.
static_assert(std::size(CONFIG_SCHEMES) == CONFIG_SCHEME_COUNT);

// Nothing reads these; any 32 lower-case hexadecimal digits would do.
constexpr const char* const HEX_CONSTANTS[] = {
    "00112233445566778899aabbccddeeff", // 0
    "ffeeddccbbaa99887766554433221100", // 1
    "0f1e2d3c4b5a69788796a5b4c3d2e1f0", // 2
    "13579bdf02468ace13579bdf02468ace", // 3
    "a5a5a5a55a5a5a5a0123456789abcdef", // 4
};
static_assert(std::size(HEX_CONSTANTS) == HEX_CONSTANT_COUNT);

// An array rather than a pointer, so that sizeof yields the length of the text plus its
// terminator. The letters must stay in front of the digits, because the letters-only alphabet is
// cut from the start.
constexpr char ALNUM_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The same letters without the digits.
constexpr std::size_t ALPHA_LENGTH = 52;
// 26 + 26 + 10 characters and the terminator give a sizeof of 63, and 63 - 1 = 52 + 10. This
// proves the length only, not the order of the characters.
static_assert(sizeof(ALNUM_ALPHABET) - 1 == ALPHA_LENGTH + 10);

// The source of the copied 64-bit constant.
const i64 COPIED_CONSTANT_SOURCE = 0x1234;

} // namespace

// The members start out as empty strings and are filled by assignment. open_text, nc_text and
// none_text already have their values from the initialisers in the class, so they do not appear in
// the body. If an allocation throws, the members built so far are destroyed and no half-filled
// object remains.
FLASH_NAME_LISTS::FLASH_NAME_LISTS()
{
    // The helper deduces the length from the source array, and its result can be assigned only to
    // a std::array of that same length.
    custom_flash_op_kind_names = dorv_make_name_array(CUSTOM_FLASH_OP_KIND_NAMES);
    custom_flash_op_field_labels = dorv_make_name_array(CUSTOM_FLASH_OP_FIELD_LABELS);
    operation_phase_names = dorv_make_name_array(OPERATION_PHASE_NAMES);
    // The typographic quotation marks in text 2 take three bytes each in UTF-8, so size() of that
    // string is larger than its number of visible characters.
    operation_phase_help_texts = dorv_make_name_array(OPERATION_PHASE_HELP_TEXTS);
    flash_vendor_names = dorv_make_name_array(FLASH_VENDOR_NAMES);
    flash_target_kind_names = dorv_make_name_array(FLASH_TARGET_KIND_NAMES);
    pgmio_frame_kind_names = dorv_make_name_array(PGMIO_FRAME_KIND_NAMES);
    // An empty source row becomes an empty string rather than being skipped, so every name keeps
    // its index.
    hps_option_value_names = dorv_make_name_array(HPS_OPTION_VALUE_NAMES);
    flash_sector_names = dorv_make_name_array(FLASH_SECTOR_NAMES);
    flash_option_bit_names = dorv_make_name_array(FLASH_OPTION_BIT_NAMES);
    pcf_key_names = dorv_make_name_array(PCF_KEY_NAMES);
    flash_db_field_names = dorv_make_name_array(FLASH_DB_FIELD_NAMES);
    // Makes room for all eight pairs at once, so the loop does not reallocate.
    config_scheme_text_map.reserve(CONFIG_SCHEME_COUNT);
    // The vector keeps the row order, so the position still equals the scheme's three-bit code;
    // finding an entry by key takes a linear search.
    for (const SCHEME_TEXT_SOURCE& scheme : CONFIG_SCHEMES)
        config_scheme_text_map.emplace_back(scheme.key, scheme.text);
    cfm_text = "CFM";
    ufm_text = "UFM";
    // Five characters: the trailing space is one of them and must not be trimmed.
    format_flag_chars = "@+-# ";
    load_memory_file_text = "Load memory file";
    alnum_alphabet = ALNUM_ALPHABET;
    // Must come after the assignment above. On a still empty alnum_alphabet, substr(0, 52) would
    // not throw but would quietly return an empty string. As it stands, it yields A to Z and a to
    // z.
    alpha_alphabet = alnum_alphabet.substr(0, ALPHA_LENGTH);
    hex_constants = dorv_make_name_array(HEX_CONSTANTS);
    // The cast keeps the value, 0x1234 = 4660; a negative source would wrap modulo 2^64.
    copied_constant = static_cast<u64>(COPIED_CONSTANT_SOURCE);
}
