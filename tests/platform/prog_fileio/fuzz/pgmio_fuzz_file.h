#pragma once
// A scratch file of the fuzz targets whose readers take a path: one per process,
// in a directory of its own, removed at exit.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

class PGMIO_FUZZ_FILE {
public:
    explicit PGMIO_FUZZ_FILE(const std::string& name)
    {
        m_dir = std::filesystem::temp_directory_path() / ("dorv_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_path = (m_dir / name).string();
    }
    ~PGMIO_FUZZ_FILE()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Replaces the file's content.
    const std::string& write(const uint8_t* data, std::size_t size)
    {
        std::ofstream f(m_path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return m_path;
    }
    std::filesystem::path dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
    std::string m_path;
};
