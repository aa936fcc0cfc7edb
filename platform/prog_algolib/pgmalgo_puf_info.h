#pragma once
// Checks of the PUF helper-data and wrapped-key files an engine hands to the library
// (engine types 12 and 13); the formats are prog_fileio's (pgmio_puf_file.h,
// pgmio_wkey_file.h).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>

class DORV_API PGMALGO_PUF_INFO {
public:
    // False with the reason when the bytes are no well-formed `.puf` file.
    static bool check_puf_content(const u8* data, u64 size, std::string* why = nullptr);
    // False with the reason when the bytes are no well-formed `.wkey` file.
    static bool check_wkey_content(const u8* data, u64 size, std::string* why = nullptr);
};
