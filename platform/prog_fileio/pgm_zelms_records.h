#pragma once
// The device records of the ZELMS CPLDs (families 48 and 45) that the in-socket and
// JAM roads read: pin voltages, the row geometry, the silicon-ID and timing rows the
// factory wrote, the programming rows with their masks, and the security data. The
// rows' data come from the element's programming file (pgm_zelms_image.h;
// layout in pgmio_cpld_image_format.md).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <array>
#include <string>
#include <vector>

// A factory row holding silicon-ID columns.
struct PGM_ZELMS_SIID_ROW {
    u32 row = 0;
    u32 first_column = 0;
    u32 column_count = 0;
};

// A silicon ID the device may answer: per read column (all silicon-ID rows in
// order) the expected value and the bits compared.
struct PGM_ZELMS_SIID_CANDIDATE {
    std::string name;
    u32 number = 0;
    std::vector<u8> values;
    std::vector<u8> masks;
};

// One programming row: its word count (0: no data, 16 or 80) and per word the bits
// verified and the bits a blank device reads as 1.
struct PGM_ZELMS_ROW {
    u32 word_count = 0;
    std::vector<u32> verify_mask;
    std::vector<u32> blank_mask;
};

// A security option: the bit of every word (column) of a block of rows.
struct PGM_ZELMS_SECURITY_REGION {
    u32 kind = 0;  // SECURITY_OPTION_KIND for the regions the verify read forces
    u32 first_row = 0;
    u32 row_count = 0;
    u32 first_column = 0;
    u32 column_count = 0;
    u32 bit = 0;
};

// A row secure programs: its words' bits under the mask are cleared.
struct PGM_ZELMS_SECURITY_ROW {
    u32 row = 0;
    std::vector<u32> mask;  // 16 or 80 words
};

struct PGM_ZELMS_RECORDS {
    static constexpr u32 SECURITY_OPTION_KIND = 1024;
    // Bit of the flags that, with a variant word of 1, tolerates a mismatch in the
    // last silicon-ID column.
    static constexpr u32 FLAG_TOLERANT_SIID = 1u << 16;
    // Timing flag: the bulk erase leaves MT low.
    static constexpr u32 TIMING_NO_MT_ERASE = 0x80000;
    // Rows at and above this are in the upper half of the row decoder.
    static constexpr u32 UPPER_HALF = 128;

    std::string device_name;
    u32 device_number = 0;
    // Millivolts: word 2 Vcc; 5..8 the silicon-ID read; 14, 15 the verify reads
    // (second from row 89 on, 0: none); 19 the plain read; 24, 25 the blank check.
    std::array<u16, 26> pin_voltages{};
    // Word 3: columns (bits) per word of a row; the serial outputs carry one each.
    std::array<u16, 4> geometry{};
    std::vector<PGM_ZELMS_SIID_ROW> siid_rows;
    std::vector<PGM_ZELMS_SIID_CANDIDATE> siid_candidates;
    u32 flags = 0;
    u32 variant = 0;
    std::vector<u32> timing_rows;
    u32 timing_flags = 0;
    // Indexed by row number.
    std::vector<PGM_ZELMS_ROW> rows;
    std::vector<PGM_ZELMS_SECURITY_REGION> security_regions;
    // Word 3 is the security value (128 and above: secured); 1 and 3 hold the
    // security-indicator bits.
    std::array<u16, 4> security_record{};
    std::vector<PGM_ZELMS_SECURITY_ROW> security_rows;

    u32 columns_per_word() const { return geometry[3]; }
    u32 row_count() const { return static_cast<u32>(rows.size()); }
    // Rows with data and the bytes of the image that holds them (one per word).
    u32 data_row_count() const;
    u64 image_bytes() const;
    bool tolerant_last_column() const { return (flags & FLAG_TOLERANT_SIID) != 0 && variant == 1; }
};

// Null for a device that has no ZELMS records.
const PGM_ZELMS_RECORDS* pgm_zelms_records(const std::string& device_name);
// Every device with ZELMS records.
std::vector<std::string> pgm_zelms_device_names();
