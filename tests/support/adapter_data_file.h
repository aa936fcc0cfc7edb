#pragma once
// Adapter data written by a test to a file of its own, read by the adapter manager
// while the guard lives (the built-in data again afterwards).
#include "prog_fileio/pgmio_adapter_manager.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

class ADAPTER_DATA_FILE {
public:
    explicit ADAPTER_DATA_FILE(const std::string& text)
        : m_path("/tmp/dorv_adapter_data_" + std::to_string(::getpid()) + "_" + std::to_string(s_count++) + ".txt")
    {
        std::ofstream(m_path) << text;
        PGMIO_ADAPTER_MANAGER::get_instance().set_data_file(m_path);
    }
    ~ADAPTER_DATA_FILE()
    {
        PGMIO_ADAPTER_MANAGER::get_instance().set_data_file({});
        std::remove(m_path.c_str());
    }
    ADAPTER_DATA_FILE(const ADAPTER_DATA_FILE&) = delete;
    ADAPTER_DATA_FILE& operator=(const ADAPTER_DATA_FILE&) = delete;
    const std::string& path() const { return m_path; }

private:
    inline static int s_count = 0;
    std::string m_path;
};
