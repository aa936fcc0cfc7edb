#pragma once
// Messages of the chain-description files (ids 213101 and up).
#include "base_types/base_types.h"

#include <string>

enum PGMIO_CDF_MESSAGE_ID : u32 {
    EPGM_CDF_INVALID = 213101,
    EPGM_CDF_OPEN_FAILED = 213102,
    EPGM_CDF_WRITE_FAILED = 213103,
};

// "Chain description file %1!s! is not valid: line %2!d!: %3!s!"
void pgmio_post_cdf_invalid(const std::string& path, u32 line, const std::string& reason);
// "Can't open chain description file %1!s!"
void pgmio_post_cdf_open_failed(const std::string& path);
// "Can't write chain description file %1!s!: %2!s!"
void pgmio_post_cdf_write_failed(const std::string& path, const std::string& reason);
