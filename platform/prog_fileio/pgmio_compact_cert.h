#pragma once
// Our compact certificate (`.ccert`): a type, a subtype (the provisioning item it
// carries), a key chain and a payload. Layout and rules: pgmio_sdm_file_formats.md. A
// CRC-32 guards the file against damage only; the key chain is checked for its shape,
// not signed.
//
// The device holds a certificate as its body: the file without magic, version and CRC
// (words: type, subtype, key count, per key owner, parent and 8 key words, payload
// bytes, payload words).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <array>
#include <string>
#include <vector>

struct PGMIO_COMPACT_CERT {
    static constexpr u32 MAGIC = 0x54524343;  // "CCRT"
    static constexpr u32 VERSION = 1;
    static constexpr u32 MAX_KEYS = 8;
    static constexpr u32 MAX_PAYLOAD_BYTES = 64 * 1024;
    static constexpr u32 NO_PARENT = 0xFFFFFFFFu;

    struct KEY {
        u32 owner = 0;                 // the root's: the device's ID code without version bits
        u32 parent = NO_PARENT;        // index of the key that vouches for this one
        std::array<u8, 32> key{};
        bool operator==(const KEY&) const = default;
    };

    u32 type = 0;
    u32 subtype = 0;
    std::vector<KEY> keys;
    std::vector<u8> payload;

    std::vector<u8> to_bytes() const;
    static bool parse(const u8* data, u64 size, PGMIO_COMPACT_CERT& out, std::string& error);

    std::vector<u32> body_words() const;
    static bool parse_body(const std::vector<u32>& words, PGMIO_COMPACT_CERT& out, std::string& error);

    // The chain's shape: key 0 is the root and names the device (ID code without its
    // version bits); every other key names an earlier one as its parent; no key is all
    // zero. False with the reason.
    bool check_key_chain(u32 device_idcode, std::string& error) const;
};
