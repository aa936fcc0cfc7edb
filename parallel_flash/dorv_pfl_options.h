#pragma once
// The loader options init reads from the settings at every run.
#include "base_types/base_types.h"

struct DORV_PFL_OPTIONS {
    u32 word_pulse_us = 0;
    u32 buffer_pulse_us = 0;
    u32 program_retries = 2;
    bool use_word_mode = false;
    bool default_mode = false;
    bool overwrite_command_set = false;
    bool command_set_kelvo = false;
    bool overwrite_mode = false;
    bool mode_word = false;
    u32 fifosm_retries = 2;
    bool overwrite_fifosm_reads = false;
    u32 fifosm_reads = 2000;
    u32 fifosm_second_attempts = 2;
    u32 fifosm_third_attempts = 2;
    bool overwrite_device_id = false;
    u32 device_id = 0;
    u32 device_id_amd = 0;
    bool force_fast_cable = false;
    u32 fast_cable_extra_clocks = 2;
    bool extensive_debug = false;
    bool ignore_id_mismatch = false;
    bool block_verify_setting = false;  // user setting 81

    // Reads every option from the settings.
    static DORV_PFL_OPTIONS read();
};
