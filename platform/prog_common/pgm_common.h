#pragma once
// Small file helpers shared by the programming libraries.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>

class PGM_COMMON {
public:
    // The whole file in a malloc'd buffer the caller frees (std::free); null with
    // *size 0 when the file is missing, unreadable or empty.
    static u8* pgm_open_input_bin_file(const std::string& path, u32* size);
};
