/*
 * Loads a whole file into one malloc'd block by reading it into a vector first and copying it
 * across, so that the vector cleans up after itself on each failure path.
 */
#include "prog_common/pgm_common.h"

#include "prog_fileio/pgmio_programming_file.h"

#include <cstdlib>
#include <cstring>
#include <vector>

u8* PGM_COMMON::pgm_open_input_bin_file(const std::string& path, u32* size)
{
    if (size != nullptr)
        *size = 0;
    std::vector<u8> bytes;
    // The size goes out as a u32, so a file of 4 GiB or more is refused.
    if (path.empty() || !PGMIO_PROGRAMMING_FILE::read_file_bytes(FIO_PATH(path), bytes) || bytes.empty() ||
        bytes.size() > 0xFFFFFFFFu)
        return nullptr;
    auto* buffer = static_cast<u8*>(std::malloc(bytes.size()));
    if (buffer == nullptr)
        return nullptr;
    std::memcpy(buffer, bytes.data(), bytes.size());
    if (size != nullptr)
        *size = static_cast<u32>(bytes.size());
    return buffer;
}
