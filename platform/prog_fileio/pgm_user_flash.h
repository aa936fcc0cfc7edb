#pragma once
// The user-defined flash list: CFI parts the flash database does not know, with the
// programming times the parallel flash loader should use for them. Read from a small
// text file (format in pgm_user_flash_format.md beside this header); process-wide,
// empty until a list is loaded.
#include "base_types/base_types.h"

#include <string>
#include <vector>

struct PGM_USER_FLASH {
    u16 device_code = 0;
    std::string name;
    u16 manufacturer = 0;
    u32 extended_id = 0;     // AMD-style parts: (extended 1 << 16) | extended 2
    bool kelvo = false;      // KELVO-style command set
    u32 word_time_us = 0;
    u32 word_max_time_us = 0;
    u32 buffer_time_us = 0;
    u32 buffer_max_time_us = 0;

    // The list in force.
    static std::vector<PGM_USER_FLASH> get_user_defined_flash();
    // Parses a list; false with the reason (line number and what is wrong) on any bad line.
    static bool parse(const std::string& text, std::vector<PGM_USER_FLASH>& out, std::string& error);
    // Reads and installs the list of a file; false (the list in force unchanged) with the reason.
    static bool load(const std::string& path, std::string& error);
    // Installs a list (an empty one removes it).
    static void set_user_defined_flash(std::vector<PGM_USER_FLASH> list);
};
