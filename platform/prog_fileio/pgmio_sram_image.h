#pragma once
// The contents of an SRAM bitstream file (see share/doc/dorv/pgmio_sram_file_format.md), and the
// constants of the file and of the configuration stream made from it.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <cstddef>
#include <string>
#include <vector>

class PGMIO_BITFIELD;

inline constexpr u32 PGMIO_SRAM_FILE_MAGIC = 0x31425344;  // "DSB1" read little-endian
inline constexpr u16 PGMIO_SRAM_FILE_VERSION = 1;
inline constexpr u32 PGMIO_SRAM_HEADER_SIZE = 64;
inline constexpr u32 PGMIO_SRAM_NAME_SIZE = 32;
inline constexpr u32 PGMIO_SRAM_TRAILER_SIZE = 4;
inline constexpr const char* PGMIO_SRAM_FILE_EXTENSION = ".dsb";

// Configuration stream words.
inline constexpr u32 PGMIO_SRAM_SYNC_WORD = 0x5A3CC3A5;
inline constexpr u32 PGMIO_SRAM_OPTION_COLUMN_BITS_UPDATED = 0x1;
// Sync, length and options words ahead of the payload, the CRC word after it.
inline constexpr u32 PGMIO_SRAM_STREAM_HEADER_BITS = 96;
inline constexpr u32 PGMIO_SRAM_STREAM_CRC_BITS = 32;

// Bit-field option keys under which a read image keeps its header fields.
inline constexpr const char* PGMIO_SRAM_OPT_IMAGE_CRC = "sram_image_crc";
inline constexpr const char* PGMIO_SRAM_OPT_FAMILY = "sram_family";
inline constexpr const char* PGMIO_SRAM_OPT_IDCODE = "sram_idcode";

// CRC-32 (reflected 0xEDB88320, init and final XOR all ones) of a byte range.
DORV_API u32 pgmio_sram_crc32(const u8* data, std::size_t size);
// CRC-32 of the first n_bits of data, bits past n_bits in the last byte taken as 0.
DORV_API u32 pgmio_sram_crc32_bits(const u8* data, u64 n_bits);

struct DORV_API PGMIO_SRAM_IMAGE {
    std::string device_name;
    u32 family = 0;
    u32 idcode = 0;
    u32 n_bits = 0;
    u32 image_crc = 0;
    std::vector<u8> payload;  // ceil(n_bits / 8) bytes, LSB first

    // An image of the given payload with its CRC computed (bits past n_bits cleared).
    static PGMIO_SRAM_IMAGE make(std::string device_name, u32 family, u32 idcode, std::vector<u8> payload,
                                 u32 n_bits);

    // The programming data of a chain element: payload and header fields as options.
    void store_in(PGMIO_BITFIELD& bitfield) const&;
    // The same, handing the payload over instead of copying it.
    void store_in(PGMIO_BITFIELD& bitfield) &&;
};
