#pragma once
// Our certificate file (`.cert`): a device's UID and the challenge it gave, with a flags
// word and a title. Layout and rules: pgmio_sdm_file_formats.md. A CRC-32 guards against
// damage only; nothing here is signed.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

struct PGMIO_CERT_FILE {
    static constexpr u32 MAGIC = 0x54524344;  // "DCRT"
    static constexpr u32 VERSION = 1;
    static constexpr u32 MAX_WORDS = 1024;     // per UID or challenge
    static constexpr u32 MAX_TITLE_BYTES = 256;

    u32 flags = 0;
    std::string title;
    std::vector<u32> uid;
    std::vector<u32> challenge;

    std::vector<u8> to_bytes() const;
    // False with the reason for a file that is not one whole certificate.
    static bool parse(const u8* data, u64 size, PGMIO_CERT_FILE& out, std::string& error);
};
