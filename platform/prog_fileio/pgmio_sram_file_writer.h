#pragma once
// Writes SRAM bitstream files (share/doc/dorv/pgmio_sram_file_format.md): used by tests, the
// benchmark and the demo host to make programming files.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_sram_image.h"

#include <string>
#include <vector>

class DORV_API PGMIO_SRAM_FILE_WRITER {
public:
    // The bytes of the file for an image (its image CRC written as the image holds it).
    static std::vector<u8> serialize(const PGMIO_SRAM_IMAGE& image);
    static bool write(const std::string& path, const PGMIO_SRAM_IMAGE& image, std::string& error);
};
