#pragma once
// The rows of the device database, in table order. Adding a device is adding one row
// to pgm_device_table.cpp.
#include "prog_fileio/pgm_device.h"

#include <vector>

const std::vector<PGM_DEVICE_DESCRIPTION>& pgm_device_table();

// The maker field (bits 11..0, including the mandatory bit 0) of every ID code in
// the table: bank 15 of the maker code list, code 0x7F, which is the continuation
// marker of the list and therefore no maker's code.
inline constexpr u32 PGM_TABLE_MAKER_BITS = 0xEFFu;

// An ID code of our own maker: version (4 bits), part number (16 bits).
constexpr u32 pgm_table_idcode(u32 version, u32 part) { return (version & 0xFu) << 28 | (part & 0xFFFFu) << 12 | PGM_TABLE_MAKER_BITS; }
