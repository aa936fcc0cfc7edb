#pragma once
// The serial-flash-loader side of a chain element and its programming file: the
// image for the flash behind the device (the element's flash section 0), the options
// a file gives it, the flash-geometry record of the flash devices, and the checks the
// reader makes on such a file.
//
// Options (pgmio_programming_file_format.md): the file option "sfl" marks the element
// and "initiate_configuration" starts the FPGA from its flash afterwards; the flash
// section's options "sfl_cascade_count" (the identical flashes the image spans, 1..3,
// default 1), "sfl_mode" (the mode word) and "sfl_full_erase" (erase blank sectors
// too) describe the image.
#include "base_types/base_types.h"

#include <string>

class PGM_CHAIN_ELEMENT;
class PGM_DEVICE;
class PGMIO_PROGRAMMING_FILE;

inline constexpr u32 PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT = 3;

inline constexpr const char* PGMIO_OPT_SFL = "sfl";
inline constexpr const char* PGMIO_OPT_SFL_CASCADE_COUNT = "sfl_cascade_count";
inline constexpr const char* PGMIO_OPT_SFL_MODE = "sfl_mode";
inline constexpr const char* PGMIO_OPT_SFL_FULL_ERASE = "sfl_full_erase";

// The flash-geometry record of a flash device's image description: four 16-bit
// words, the third the page size in bytes, the fourth the sector size in KB.
struct PGMIO_FLASH_GEOMETRY {
    u16 words[4] = {0, 0, 0, 0};
    u32 page_bytes() const { return words[2]; }
    u32 sector_kb() const { return words[3]; }
};
// The record of a flash device by name (any case); false for a device without one.
bool pgmio_flash_geometry(const std::string& device_name, PGMIO_FLASH_GEOMETRY& out);

// The flash device the element's file targets and the flashes it spans; false when
// the element has no flash device.
bool pgm_get_asc_dev_info(const PGM_CHAIN_ELEMENT& element, const PGM_DEVICE*& device, u32& cascaded_count);
u32 pgm_get_asc_mode_info(const PGM_CHAIN_ELEMENT& element);
bool pgm_get_full_erase(const PGM_CHAIN_ELEMENT& element);
// The flash name the file gives for section `index` ("" when none).
std::string pgm_get_sec_device_name(const PGM_CHAIN_ELEMENT& element, u32 index);
// Replaces the data of flash section `index` with `buffer` (the section's byte size).
bool pgm_init_sec_bitfield(PGM_CHAIN_ELEMENT& element, const u8* buffer, u32 index);

// What the reader refuses in a file with the "sfl" option: a flash section whose bit
// count is not whole bytes or not its device's image size, a cascade count outside
// 1..3. False with the reason.
bool pgmio_check_sfl_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason);
// The file is one for a serial flash loader (its unknown flash names are kept).
bool pgmio_is_sfl_file(const PGMIO_PROGRAMMING_FILE& file);
