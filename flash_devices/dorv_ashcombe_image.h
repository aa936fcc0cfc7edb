#pragma once
// The file image and read-back steps both family-72 algorithms share: an element's
// data is flash of 16-bit words, word w at bytes 2w, 2w + 1.
#include "base_types/base_types.h"

#include <vector>

class PGM_CHAIN_ELEMENT;

// The element's size in bits (0 without a known device).
u32 dorv_ashcombe_bit_count(const PGM_CHAIN_ELEMENT& element);
inline u32 dorv_ashcombe_words(const PGM_CHAIN_ELEMENT& element) { return dorv_ashcombe_bit_count(element) / 16; }
// The element's file data, or null when it has none of the device's own size.
const u8* dorv_ashcombe_data(const PGM_CHAIN_ELEMENT& element);
// True when the element's file data over [first, first + n) words are all ones
// (an element without data is never blank).
bool dorv_ashcombe_file_blank(const PGM_CHAIN_ELEMENT& element, u32 first, u32 n);
// Word k of the element's file data; ones past its data or without it.
u16 dorv_ashcombe_file_word(const PGM_CHAIN_ELEMENT& element, u32 k);
// Posts the start of a blank-check, verify or examine (op) on one device or all.
void dorv_ashcombe_post_read_start(u32 op, u32 device_index);
// The word that lets the FPGA behind the device start from it: `end` programs it with
// the start bit cleared once the device holds its data.
inline constexpr u32 DORV_ASHCOMBE_CONFIGURATION_WORD = 0x8000;  // byte 0x10000
inline constexpr u32 DORV_ASHCOMBE_CONFIGURATION_BIT = 13;
// What the device holds at word k once programmed from the file and completed by `end`
// (completed), or right after programming, before `end` (not completed).
u16 dorv_ashcombe_expected_word(const PGM_CHAIN_ELEMENT& element, u32 k, bool completed);
// Compares `bytes` read back at word w with the file (verify; completed as above) or
// with ones (blank-check); a mismatch posts the failure for the element and gives false.
bool dorv_ashcombe_check_read(const PGM_CHAIN_ELEMENT& element, const std::vector<u8>& read, u32 w, size_t bytes,
                              bool verify, bool completed);
// Gives the element the examined image as its bitfield.
void dorv_ashcombe_store_image(PGM_CHAIN_ELEMENT& element, const std::vector<u8>& image);
