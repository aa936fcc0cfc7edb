#pragma once
// The flash information of the flash CPLDs (GRENDAL, ZELMV): the size of their
// configuration flash (CFM) and user flash (UFM), where the UFM and the silicon-ID
// row lie in the address space, the width of the address register, the positions of
// the security and programmed-marker bits in CFM words 0..3, and the silicon IDs the
// device may report. Device data, one row per device.
#include "base_types/base_types.h"
#include "prog_fileio/pgm_device.h"

#include <string>
#include <vector>

struct PGMIO_ZELMII_INFO {
    // Bytes of one silicon-ID entry: eight printable characters, a reserved byte and
    // the silicon's revision number.
    static constexpr u32 SIID_BYTES = 10;

    u32 cfm_bits = 0;      // multiple of 16
    u32 ufm_bits = 0;      // multiple of 16
    u32 ufm_base = 0;      // address of UFM word 0
    u8 address_bits = 0;   // width of the address register
    // Bit positions 0..63 in CFM words 0..3: bit p % 16 of word p / 16.
    u8 security_bit_1 = 0;
    u8 security_bit_2 = 0;
    u8 marker_bit = 0;
    // The silicon-ID table: n_siid entries packed in siid_entries (n_total_siid_bits
    // bits), one flag byte each (GRENDAL: 0 = always compared; ZELMV: 1 = compared
    // when the entry's revision equals the device's software ID).
    u32 n_siid = 0;
    u32 n_total_siid_bits = 0;
    std::vector<u8> siid_entries;
    std::vector<u8> siid_flags;

    u32 cfm_words() const { return cfm_bits / 16; }
    u32 ufm_words() const { return ufm_bits / 16; }
    // Address of the silicon-ID row.
    u32 siid_address() const { return ufm_base + ufm_words() + 32; }
};

// The flash information of a device; null for a device that has none.
const PGMIO_ZELMII_INFO* pgmio_zelmii_info(const PGM_DEVICE& device);

// The software ID of a device (index 0 is the only one); 0 for a device without one.
u32 pgm_get_swid(const PGM_DEVICE& device, u32 index);

// True when a file's CFM image (kind 0) and UFM image (kind 9, 0 bits when the file
// has none) fit a flash CPLD; a device without flash information always fits.
bool pgmio_zelmii_image_fits(const PGM_DEVICE& device, u64 cfm_bits, bool has_ufm, u64 ufm_bits,
                             std::string& reason);
