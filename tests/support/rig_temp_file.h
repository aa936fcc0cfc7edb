#pragma once
// Temporary file names for the rigs' programming files: the process id keeps parallel
// test runs apart, the serial the files of one run.
#include "base_types/base_types.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

inline std::string rig_temp_file(const std::string& stem, const std::string& extension = ".pgf")
{
    static std::atomic<u32> serial{0};
    return (std::filesystem::temp_directory_path() /
            (stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + extension))
        .string();
}
