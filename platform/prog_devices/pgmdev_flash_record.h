#pragma once
// One row of the flash manager's part table: what the serial-flash algorithms need to
// know about one SPI NOR part. Byte offsets of the fields in the library's 184-byte
// record are noted where the algorithms name them; rows here are named structs.
#include "base_types/base_types.h"

#include <array>

struct PGMDEV_FLASH_RECORD {
    const char* manufacturer_name = "";  // 0
    const char* device_name = "";        // 32
    // JEDEC identification (0x9F): mfc_id is the maker, memory_type the type byte and
    // memory_id the capacity byte.
    u8 memory_id = 0;                    // 65
    u8 memory_type = 0;                  // 67
    u8 mfc_id = 0;                       // 69
    u8 sorvik_id = 0;                    // 71: electronic signature (0xAB)
    bool signature_capable = false;      // the part answers 0xAB with sorvik_id
    const char* default_dev = "NONE";    // 80
    u8 micron_flow = 0;                  // 113: configuration registers after identification
    u8 spansion_flow = 0;                // 114: bank register and configuration register
    u8 startup_protected = 0;            // 115: powers up with its protection bits set
    u8 aai_mode = 0;                     // 116: word program (0xAD)
    u8 flag_status = 0;                  // 117: flag status register 0x70
    u8 die_count = 1;                    // 118
    u32 device_bit_size = 0;             // 120
    u32 device_sector_byte = 0;          // 124
    u8 half_size = 0;                    // 128: takes a 16-Mbit image, programs its first half
    u8 byte4_addressing = 0;             // 129
    u32 sec_erase_time = 0;              // 132: seconds, datasheet maximum of one sector erase
    u8 protection_value = 0;             // 144: status bits holding the block-protect value
    u8 unprotect_value = 0;              // 146: status value that clears the protection
    u8 protection_division = 0;          // block-protect value protecting the whole part; 255: unknown scheme
    u8 bottom_value = 0;                 // status bits that put the protected area at the bottom
    u8 sdm_support = 0;                  // 149
    u32 program_utime = 0;               // page program, datasheet maximum, microseconds
    // The loader's flash-size code, written back into user setting 93 (bits 11..13) when
    // asked; 0: the part has none and the setting is left as it was.
    u8 sfl_size_code = 0;
    // The electronic signatures the legacy auto-detect flow names this part by (0: unused
    // entry). A signature belongs to one row: other makers' parts of one density share it.
    std::array<u8, 6> legacy_signatures{};
};
