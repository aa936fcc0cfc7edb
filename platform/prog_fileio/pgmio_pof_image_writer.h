#pragma once
// Programming-file images (.dpi): the configuration data of one device as a tool
// assembled or read it back, which must become a programming file
// (pgmio_programming_file.h) before the engine can use it.
//
// Layout (integers little-endian):
//   8 bytes   magic "DORVPGI1"
//   u32       device-name length (1..64), then the name (a name of the device database)
//   u32       operation mask the programming file is to set (PGM_OP_ bits)
//   u64       bit count n (1..2^32 - 1), then ceil(n / 8) data bytes, bit i in byte i/8 at bit i%8
//   u32       CRC-32 (reflected 0xEDB88320, initial and final XOR all ones) of every byte before it
// Nothing may follow the CRC.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class DORV_API PGMIO_POF_IMAGE_WRITER {
public:
    static constexpr u32 MAX_NAME = 64;

    // Whether the file starts with the image magic (a file that can't be read is not one).
    static bool is_pof_image(const std::string& path);
    // Converts the image into a new programming file in the temporary directory and
    // gives its path; the caller deletes that file. A refused image posts
    // "Programming-file image %1!s! is not valid: %2!s!" (213111) or
    // "Can't write programming file %1!s!" (213112) and gives false.
    static bool write_pof_image(const std::string& path, std::string& new_path);

    // The bytes of an image (for tools and tests).
    static std::vector<u8> make_image(const std::string& device_name, u32 operation_mask,
                                      const std::vector<u8>& data, u64 n_bits);
};
