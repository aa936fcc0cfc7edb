#pragma once
// A file in the temporary folder whose name carries the process id, so that benches run
// side by side do not write or remove each other's files.
#include <unistd.h>

#include <filesystem>
#include <string>

inline std::string bench_temp_path(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name)).string();
}
