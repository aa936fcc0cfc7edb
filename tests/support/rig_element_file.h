#pragma once
// A rig's programming file on disk and the host reading it into a chain element, as
// it does before engage.
#include "base_types/base_types.h"
#include "prog_fileio/pgm_chain_element.h"

#include <fstream>
#include <string>
#include <vector>

inline void rig_write_bytes(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Names `path` as the element's file and has the host read it; `use_file_device` takes
// the device from the file. False when the host's read refused it.
inline bool rig_host_reads_file(PGM_CHAIN_ELEMENT& element, const std::string& path, bool use_file_device)
{
    element.m_file_path = FIO_PATH(path);
    return PGM_CHAIN_ELEMENT::create_chain_element(&element, use_file_device, nullptr, true,
                                                   PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);
}
