#pragma once
// Programming files a test rig writes for the elements of its chain: each at a fresh
// temporary path that the element then takes, all removed with the rig.
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

class CHAIN_FILES {
public:
    CHAIN_FILES() = default;
    ~CHAIN_FILES()
    {
        for (const std::string& path : m_paths)
            std::remove(path.c_str());
    }
    CHAIN_FILES(const CHAIN_FILES&) = delete;
    CHAIN_FILES& operator=(const CHAIN_FILES&) = delete;

    // Writes `file` to a new path beginning with `prefix`; the element at `position`
    // takes the path and the file's operations. Returns the path.
    std::string write(PGM_CHAIN& chain, u32 position, const PGMIO_PROGRAMMING_FILE& file, const std::string& prefix)
    {
        static std::atomic<u32> serial{0};
        const std::string path = (std::filesystem::temp_directory_path() /
                                  (prefix + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".dpf"))
                                     .string();
        std::string error;
        if (!file.write(FIO_PATH(path), &error))
            throw std::runtime_error(error);
        m_paths.push_back(path);
        chain[position]->m_file_path = FIO_PATH(path);
        chain[position]->set_operation_mask(file.operation_mask);
        return path;
    }

    // The host reads each element's file before it hands the chain over; false when
    // one is refused.
    static bool load(PGM_CHAIN& chain)
    {
        for (PGM_CHAIN_ELEMENT* element : chain.elements())
            if (!element->get_file_path().empty() &&
                !PGM_CHAIN_ELEMENT::create_chain_element(element, false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT,
                                                         0, false, 0))
                return false;
        return true;
    }

private:
    std::vector<std::string> m_paths;
};
