#pragma once
// Reads SRAM bitstream files (share/doc/dorv/pgmio_sram_file_format.md). Every refusal comes
// with a text that names what is wrong, for the caller's message.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_sram_image.h"

#include <cstddef>
#include <string>

class PGMIO_BITFIELD;

class DORV_API PGMIO_SRAM_FILE_READER {
public:
    // Parses a whole file held in memory.
    static bool parse(const u8* data, std::size_t size, PGMIO_SRAM_IMAGE& image, std::string& error);
    static bool read(const std::string& path, PGMIO_SRAM_IMAGE& image, std::string& error);
    // Reads the file into the programming data of a chain element.
    static bool read(const std::string& path, PGMIO_BITFIELD& bitfield, std::string& error);
    // Whether a path names a file of this format, by its extension (case-insensitive).
    static bool has_sram_extension(const std::string& path);
};
