/*
 * Creates a directory under the system's temporary path, named from the process id and a
 * per-process counter so that neither parallel processes nor several objects in one test share it,
 * and deletes the tree in the destructor.
 */
#pragma once
// A fresh directory for one test's files, removed with everything in it.
#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

class TEMP_DIR {
public:
    TEMP_DIR()
    {
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("prog_fileio_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~TEMP_DIR()
    {
        // With an error_code a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};
