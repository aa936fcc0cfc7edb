/*
 * Builds the loader's option set from the settings. read() starts from a default-constructed
 * DORV_PFL_OPTIONS and fills it field by field, giving each lookup the same fallback value as the
 * field's initialiser in the header, so the two must be changed together. Times and counts pass
 * through non_negative, while the device IDs are cast as they are. The result is returned by value
 * and keeps no link to the settings, so a later change there shows only after another read().
 */
#include "parallel_flash/dorv_pfl_options.h"

#include "base_settings/cfg_settings.h"

namespace {

constexpr u32 USER_SETTING_BLOCK_VERIFY = 81;

// A plain cast would turn -1 into 4294967295, which as a retry or read count would keep a loop
// running almost without end; here it becomes 0.
u32 non_negative(i32 value) { return value < 0 ? 0 : static_cast<u32>(value); }

}  // namespace

DORV_PFL_OPTIONS DORV_PFL_OPTIONS::read()
{
    DORV_PFL_OPTIONS o;
    o.word_pulse_us = non_negative(cfg_get_int_value("PGM_FLASH_WORD_PGM_PULSE_US", 0));
    o.buffer_pulse_us = non_negative(cfg_get_int_value("PGM_FLASH_BUFF_PGM_PULSE_US", 0));
    o.program_retries = non_negative(cfg_get_int_value("PGM_PFL_PGM_N_RETRY", 2));
    o.use_word_mode = cfg_is_on("PGM_FLASH_USE_WORD_PGM_MODE", false);
    o.default_mode = cfg_is_on("PGM_PFL_DEFAULT_MODE", false);
    o.overwrite_command_set = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_KELVO_NSPANSION", false);
    o.command_set_kelvo = cfg_is_on("PGM_PFL_PARAM_KELVO_NSPANSION", false);
    o.overwrite_mode = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", false);
    o.mode_word = cfg_is_on("PGM_PFL_PARAM_WORD_NBUFFER", false);
    o.fifosm_retries = non_negative(cfg_get_int_value("PGM_PFL_FIFOSM_N_RETRY", 2));
    o.overwrite_fifosm_reads = cfg_is_on("PGM_PFL_OVERWRITE_FIFOSM_N_READ_STATUS", false);
    o.fifosm_reads = non_negative(cfg_get_int_value("PGM_PFL_FIFOSM_N_READ_STATUS", 2000));
    o.fifosm_second_attempts = non_negative(cfg_get_int_value("PGM_PFL_FIFOSM_N_SECOND_ATTEMPTS", 2));
    o.fifosm_third_attempts = non_negative(cfg_get_int_value("PGM_PFL_FIFOSM_N_THIRD_ATTEMPTS", 2));
    o.overwrite_device_id = cfg_is_on("PGM_PFL_OVERWRITE_CFI_DEVICE_ID", false);
    // Not clamped: an ID is a bit pattern, and one with the top bit set arrives as a negative
    // integer that must keep its bits.
    o.device_id = static_cast<u32>(cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID", 0));
    o.device_id_amd = static_cast<u32>(cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID_SPANSION", 0));
    o.force_fast_cable = cfg_is_on("PGM_IP_FORCE_USE_FAST_VEXTOR", false);
    o.fast_cable_extra_clocks = non_negative(cfg_get_int_value("PGM_IP_FAST_CABLE_EXTRA_CLK", 2));
    o.extensive_debug = cfg_is_on("DORV_PFL_EXTENSIVE_DEBUG_MSG", false);
    o.ignore_id_mismatch = cfg_is_on("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", false);
    o.block_verify_setting = cfg_user_ini_is_on(USER_SETTING_BLOCK_VERIFY, false);
    return o;
}
