#pragma once
// What one SPI NOR part is, as its datasheet gives it: identification, geometry,
// busy times and the register set it has. One row per part in spi_nor_variants(); the
// flash model (VB_SPI_NOR_FLASH) behaves from these facts alone.
#include "base_types/base_types.h"

#include <string>
#include <vector>

// How a part keeps its quad-enable and protocol settings.
enum class VB_SPI_NOR_REGISTER_STYLE : u8 {
    PLAIN,            // status register only
    NVCR,             // non-volatile / volatile / enhanced volatile configuration and flag status
    CONFIG_REGISTER,  // configuration register read 0x35, written as the second byte of 0x01
    STATUS2,          // second status register read 0x35 (quad enable bit 1)
    STATUS_QE6,       // quad enable in status bit 6
    STATUS3F,         // quad enable in bit 7 of a register read 0x3F, written 0x3E
};

struct VB_SPI_NOR_VARIANT {
    std::string name;
    // JEDEC identification (0x9F); has_jedec_id false: the part does not answer 0x9F.
    bool has_jedec_id = true;
    u8 maker = 0;             // JEP106 maker code
    u8 memory_type = 0;
    u8 capacity = 0;
    std::vector<u8> extended_id;   // bytes 4.. of the 0x9F answer
    // Electronic signature after 0xAB and three dummy bytes; has_signature false: no answer.
    bool has_signature = false;
    u8 signature = 0;

    u64 size_bytes = 0;
    u32 sector_bytes = 64 * 1024;  // what 0xD8 erases
    bool has_subsector = true;     // 0x20 erases 4 KB
    u32 page_bytes = 256;

    // Busy times (datasheet maxima, nanoseconds of board time).
    u64 page_program_ns = 5'000'000;
    u64 sector_erase_ns = 3'000'000'000;
    u64 subsector_erase_ns = 400'000'000;
    u64 bulk_erase_ns = 0;         // 0: from the size, 1 s per 8 MB
    u64 register_write_ns = 8'000'000;
    u64 aai_word_ns = 10'000;

    // Status register: block-protect bits, top/bottom bit, power-up protection.
    u8 protect_mask = 0x1C;        // BP bits (lowest first)
    u8 bottom_mask = 0;            // status bit(s) that put the protected area at the bottom; 0: none
    u8 protection_division = 6;    // BP value that protects the whole part; 255: no known scheme
    bool startup_protected = false;  // powers up with every BP bit set

    // Addressing and registers.
    bool four_byte = false;        // 0xB7/0xE9, 0x13/0x12/0xDC
    bool bank_register = false;    // 0x17/0x16 bank register, bit 7 = 32-bit addresses
    VB_SPI_NOR_REGISTER_STYLE style = VB_SPI_NOR_REGISTER_STYLE::PLAIN;
    u8 die_count = 1;
    bool aai = false;              // 0xAD word program
    bool half_size = false;        // addresses wrap at the part's size (no mirrored upper half)
    bool ignores_bulk_erase = false;

    u64 bulk_erase_time_ns() const { return bulk_erase_ns != 0 ? bulk_erase_ns : (size_bytes / (8u << 20) + 1) * 1'000'000'000ull; }
};

// Every part the board knows, one row each.
const std::vector<VB_SPI_NOR_VARIANT>& spi_nor_variants();
// The row of that name; throws std::out_of_range for an unknown name.
const VB_SPI_NOR_VARIANT& spi_nor_variant(const std::string& name);
