#pragma once
// Compact certificate files (pgmio_compact_cert.h): what the engine checks of one
// before it goes to a device, and the file made from a certificate a device holds.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGM_DEVICE;

// What the engine knows of the certificate an operation reads back: its type (0: any).
struct PGMIO_COMPACT_CERT_INFO {
    u32 type = 0;
};

class PGMIO_COMPACT_CERT_WRITER {
public:
    // A whole certificate whose key chain fits the device (PGMIO_COMPACT_CERT::check_key_chain).
    static bool verify_compact_cert_keychain(const PGM_DEVICE* device, const u8* data, u64 size,
                                             std::string* error = nullptr);
    // The certificate's type; 0 when the data is not a whole certificate.
    static u32 get_compact_cert_type(const u8* data, u64 size);
    // Writes the certificate whose body is the first packet; false with the reason when
    // there is none, it is malformed, its type is not info's, or the file cannot be written.
    static bool create_compact_cert(const std::string& path, const PGMIO_COMPACT_CERT_INFO& info,
                                    const std::vector<std::vector<u32>>& packets, std::string* error = nullptr);
    // Writes a `.puf` file (pgmio_puf_file.h) of the helper record the SDM read back
    // (data: its words, least significant byte first); family_51 is recorded in the
    // file's flags. False for a malformed record or a file that cannot be written.
    static bool create_puf(const std::string& path, const u8* data, u64 size, bool family_51);
};
