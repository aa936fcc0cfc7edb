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

// A temporary file that is removed when it goes: a test or a bench that writes a file
// for the engine leaves nothing behind in the temporary folder.
class RIG_TEMP_FILE {
public:
    explicit RIG_TEMP_FILE(const std::string& stem, const std::string& extension = ".pgf")
        : m_path(rig_temp_file(stem, extension))
    {
    }
    ~RIG_TEMP_FILE()
    {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    RIG_TEMP_FILE(const RIG_TEMP_FILE&) = delete;
    RIG_TEMP_FILE& operator=(const RIG_TEMP_FILE&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
