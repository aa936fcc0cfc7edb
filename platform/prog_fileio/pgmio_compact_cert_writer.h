#pragma once
// Output files of compact certificates and PUF helper data.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>

class DORV_API PGMIO_COMPACT_CERT_WRITER {
public:
    // Writes a `.puf` file (pgmio_puf_file.h) of the helper record the SDM read back
    // (data: its words, least significant byte first); family_51 is recorded in the
    // file's flags. False for a malformed record or a file that cannot be written.
    static bool create_puf(const std::string& path, const u8* data, u64 size, bool family_51);
};
