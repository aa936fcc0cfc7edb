#pragma once
// Our PUF helper-data file (`.puf`, pgmio_sdm_file_formats.md): the helper record an SDM
// answers to enrolment, with a header and a CRC. Helper data is public; the file holds
// nothing secret.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGMIO_PUF_FILE {
public:
    static constexpr u32 MAGIC = 0x46555044;  // "DPUF"
    static constexpr u32 VERSION = 1;
    static constexpr u32 FLAG_FAMILY_51 = 0x1;
    static constexpr u32 MIN_RECORD_WORDS = 5;
    static constexpr u32 MAX_HELPER_WORDS = 1024;

    // The file's bytes for a helper record {UID lo, UID hi, PUF type, n, n words, check};
    // empty (with the reason) when the record is not one.
    static std::vector<u8> make(const std::vector<u32>& record, u32 flags, std::string* why = nullptr);
    // The helper record of a file's bytes; false with the reason for a malformed file.
    static bool parse(const u8* data, u64 size, std::vector<u32>& record, u32* flags = nullptr,
                      std::string* why = nullptr);
    // True when words form a helper record (n matches the length).
    static bool is_record(const std::vector<u32>& record);
};
