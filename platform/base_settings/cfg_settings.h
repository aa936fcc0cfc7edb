#pragma once
// Settings: named ini variables and numbered user settings, one set for the whole
// process (every programmer reads the same values); the calls are thread-safe.
//
// File format (both files): one "name = value" per line; blanks around name and value
// are dropped, a value in double quotes loses the quotes; lines starting with '#' or
// ';', blank lines and "[section]" lines are ignored. Names are case-insensitive.
// In the user-settings file the names are the setting numbers ("93 = 1024").
// On/off values: on, true, yes, 1 / off, false, no, 0 (any case). Integers: decimal
// or 0x hexadecimal, optionally signed; 32-bit values wrap ("0xFFFFFFFF" reads -1).
// A missing or unreadable value gives the caller's default.
//
// Values set in memory with cfg_set_value win over the ini file and survive
// cfg_read_ini_file; cfg_reset forgets everything (tests call it between cases).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>

// The host names its files; each is read at once. An empty path means no file.
// False when a named file cannot be read (its values are then empty).
DORV_API bool cfg_set_ini_file_path(const std::string& path);
DORV_API bool cfg_set_user_ini_file_path(const std::string& path);
// Reads the ini file again (the user settings stay as they are in memory).
DORV_API bool cfg_read_ini_file();

DORV_API bool cfg_is_on(const char* name, bool default_value = false);
DORV_API i32 cfg_get_int_value(const char* name, i32 default_value = 0);
DORV_API std::string cfg_get_string_value(const char* name, const std::string& default_value = "");

DORV_API bool cfg_user_ini_is_on(u32 number, bool default_value = false);
DORV_API i32 cfg_get_user_ini_int_value(u32 number, i32 default_value = 0);
DORV_API void cfg_set_user_ini_int_value(u32 number, i32 value);
DORV_API void cfg_set_user_ini_value(u32 number, const std::string& value);
// Writes every user setting, in number order, to the user-settings file; false
// without a path or when the file cannot be written.
DORV_API bool cfg_write_user_ini_file();

// In-memory value of an ini variable ("on", "42", any text).
DORV_API void cfg_set_value(const char* name, const std::string& value);
// Forgets every value, both file paths included.
DORV_API void cfg_reset();

// Resets the settings when the scope ends (tests).
class CFG_SCOPED_RESET {
public:
    CFG_SCOPED_RESET() = default;
    ~CFG_SCOPED_RESET() { cfg_reset(); }
    CFG_SCOPED_RESET(const CFG_SCOPED_RESET&) = delete;
    CFG_SCOPED_RESET& operator=(const CFG_SCOPED_RESET&) = delete;
};
