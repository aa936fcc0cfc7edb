#pragma once
// Directories of the user: the profile (home) directory and the directory of
// temporary files. Both can be replaced, e.g. by a test's own temporary directory.
#include <string>

// The user's home directory from the password database; the temporary directory
// when that has none.
std::string gen_get_user_profile_directory();
// An empty path restores the default.
void gen_set_user_profile_directory(const std::string& path);

std::string gen_get_temp_directory();
void gen_set_temp_directory(const std::string& path);

// Creates a new empty file "<prefix>XXXXXX<extension>" in the temporary directory and
// returns its path; empty when it cannot be made. The caller removes it.
std::string gen_make_temp_file(const std::string& prefix, const std::string& extension);
