#pragma once
// Debug names of device families: the family's name without the DEV_FAMILY_ prefix
// ("KELVO_CFI" for 41), used in debug lines and to build operation keys.
#include "base_types/base_types.h"

// What a number that names no family (0, 42, 43, out of range) gives.
inline constexpr const char* DSTR_UNKNOWN_FAMILY = "UNKNOWN";

// Never null; the text lives as long as the process.
const char* dstr_get_debug_string(i32 family);
