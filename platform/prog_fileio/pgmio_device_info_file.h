#pragma once
// Our device-information file: the packets a device with a secure device manager gives
// about itself, as it gave them. Layout: pgmio_sdm_file_formats.md.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

struct PGMIO_DEVICE_INFO_FILE {
    static constexpr u32 MAGIC = 0x49564444;  // "DDVI"
    static constexpr u32 VERSION = 1;
    static constexpr u32 MAX_PACKETS = 256;
    static constexpr u32 MAX_PACKET_WORDS = 4096;

    std::vector<std::vector<u32>> packets;

    std::vector<u8> to_bytes() const;
    static bool parse(const u8* data, u64 size, PGMIO_DEVICE_INFO_FILE& out, std::string& error);
};
