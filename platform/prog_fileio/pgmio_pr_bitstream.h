#pragma once
// Our partial-reconfiguration bitstream (pgmio_programming_file_format.md, "PR
// bitstream"): 16-bit words, each frame {sync, region, length, payload, CRC-32}
// followed by its PR_DONE pattern; payloads plain or run-length compressed; an
// optional enhanced-compressed header ahead of the frames.
#include "base_types/base_types.h"

#include <vector>

class PGMIO_PR_BITSTREAM {
public:
    static constexpr u16 LEAD_WORD = 0xFFFF;
    static constexpr u16 SYNC_A_PLAIN = 0x56D2;
    static constexpr u16 SYNC_A_COMPRESSED = 0x56D3;
    static constexpr u16 SYNC_B = 0xA37C;
    static constexpr u16 ENHANCED_HEADER = 0x0200;
    static constexpr u16 ENHANCED_DOUBLE_CYCLE = 0x0001;
    static constexpr u32 PATTERN_WORDS = 14;
    static constexpr u16 PLAIN_DONE[PATTERN_WORDS] = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
    static constexpr u16 COMPRESSED_DONE[PATTERN_WORDS] = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0, 0x000E,
                                                           0,      0,      0,      0,      0,      0, 0};

    struct FRAME {
        u16 region = 1;
        std::vector<u16> payload;  // the region's bits, 16 per word, least significant first
        bool compressed = false;
        bool bad_crc = false;      // for tests of the controller's CRC check
    };

    // The words of a stream of frames; with enhanced_header the two header words come
    // first (the second with bit 0 set when double_cycle).
    static std::vector<u16> build(const std::vector<FRAME>& frames, bool enhanced_header = false,
                                  bool double_cycle = false);
    // Words as bytes, each word least significant byte first.
    static std::vector<u8> to_bytes(const std::vector<u16>& words);
    // CRC-32 of a payload's bytes (each word least significant byte first).
    static u32 crc(const std::vector<u16>& payload);
    // {count, value} pairs, count 1..65535.
    static std::vector<u16> run_length(const std::vector<u16>& payload);
};
