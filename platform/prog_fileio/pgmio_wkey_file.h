#pragma once
// Our wrapped-key file (`.wkey`, pgmio_sdm_file_formats.md): the words an SDM answers to
// a wrap, least significant byte first. Only the device that wrapped the key can open
// it; the host checks the layout and the CRC.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGMIO_WKEY_FILE {
public:
    static constexpr u32 MAGIC = 0x59454B57;  // "WKEY"
    static constexpr u32 MAX_KEY_WORDS = 64;
    static constexpr u32 OVERHEAD_WORDS = 7;   // magic, k, UID (2), nonce, tag, CRC

    // The wrapped key's words; false with the reason for a malformed file.
    static bool parse(const u8* data, u64 size, std::vector<u32>& words, std::string* why = nullptr);
    // The bytes of a wrapped key (words least significant byte first).
    static std::vector<u8> to_bytes(const std::vector<u32>& words);
    // The file's size for a key of k words, from its first 8 bytes; 0 when they are no
    // wrapped key's.
    static u64 size_from_header(const u8* first8);
};
