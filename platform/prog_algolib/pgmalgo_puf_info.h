#pragma once
// Checks of the PUF helper-data and wrapped-key files an engine hands to the library
// (engine types 12 and 13), and the compact certificate that reads a wrapped key back;
// the formats are prog_fileio's (pgmio_puf_file.h, pgmio_wkey_file.h, pgmio_compact_cert.h).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGMALGO_PUF_INFO {
public:
    // False with the reason when the bytes are no well-formed `.puf` file.
    static bool check_puf_content(const u8* data, u64 size, std::string* why = nullptr);
    // False with the reason when the bytes are no well-formed `.wkey` file.
    static bool check_wkey_content(const u8* data, u64 size, std::string* why = nullptr);

    // The compact certificate (`.ccert`) that asks a device's SDM for the wrapped key it
    // keeps: type 2, subtype 1, one root key owned by the device's ID code (its 32 bytes
    // the ID code eight times, least significant byte first), no payload.
    static constexpr u32 WRAPPED_KEY_CERT_TYPE = 2;
    static constexpr u32 WRAPPED_KEY_CERT_SUBTYPE = 1;
    static std::vector<u8> generate_compact_cert_data(u32 device_idcode);
};
