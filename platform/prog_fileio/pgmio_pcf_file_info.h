#pragma once
// What the programming-image description of a device says about one of its
// memories: its size in bits and, for flash, the geometry of its blocks.
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_cfi_constants.h"
#include "prog_fileio/pgmio_icb_option.h"
#include "prog_fileio/pgmio_nand_parts.h"

#include <vector>

struct PGMIO_FLASH_BLOCK {
    u32 sector = 0;           // sector number the callers ask for
    u32 width_bits = 0;       // width of one flash word
    u32 block_size_bytes = 0;
};

class PGMIO_PCF_FILE_INFO {
public:
    explicit PGMIO_PCF_FILE_INFO(u64 device_bit_count, std::vector<PGMIO_FLASH_BLOCK> blocks = {},
                                 const std::vector<PGMIO_CFI_CONSTANTS>* cfi_constants = nullptr,
                                 const std::vector<PGMIO_NAND_PART>* nand_parts = nullptr)
        : m_device_bit_count(device_bit_count), m_blocks(std::move(blocks)), m_cfi_constants(cfi_constants),
          m_nand_parts(nand_parts)
    {
    }

    // Size of the memory in bits.
    u64 get_device_bit_count() const { return m_device_bit_count; }
    // Geometry of a flash sector; false (outputs untouched) for a sector the memory does not have.
    bool get_block_info(u32 sector, u32& width_bits, u32& block_size_bytes) const
    {
        for (const auto& b : m_blocks)
            if (b.sector == sector) {
                width_bits = b.width_bits;
                block_size_bytes = b.block_size_bytes;
                return true;
            }
        return false;
    }

    // ZELM 10 flash FPGAs: the two boundary-scan cells the ISP clamp sets itself
    // (the first record of the device carries them).
    PGMIO_PCF_FILE_INFO with_clamp_cells(u32 first, u32 second) const
    {
        PGMIO_PCF_FILE_INFO copy = *this;
        copy.m_clamp_cells[0] = first;
        copy.m_clamp_cells[1] = second;
        return copy;
    }
    u32 get_clamp_cell(u32 index) const { return index < 2 ? m_clamp_cells[index] : 0; }
    // ZELM 10 flash FPGAs: the ICB option list (the second record carries it); null
    // for a record without one.
    PGMIO_PCF_FILE_INFO with_icb_options(std::vector<PGMIO_ICB_OPTION> options) const
    {
        PGMIO_PCF_FILE_INFO copy = *this;
        copy.m_icb_options = std::move(options);
        return copy;
    }
    const std::vector<PGMIO_ICB_OPTION>* get_icb_option_list() const
    {
        return m_icb_options.empty() ? nullptr : &m_icb_options;
    }

    // CFI flash records: the parts of the flash database of this density (null for
    // any other device).
    const std::vector<PGMIO_CFI_CONSTANTS>* get_cfi_constants_list() const { return m_cfi_constants; }
    // The NAND parts of a loader density record (null for any other record).
    const std::vector<PGMIO_NAND_PART>* get_nand_parts_list() const { return m_nand_parts; }

private:
    u64 m_device_bit_count;
    std::vector<PGMIO_FLASH_BLOCK> m_blocks;
    const std::vector<PGMIO_CFI_CONSTANTS>* m_cfi_constants = nullptr;
    u32 m_clamp_cells[2] = {};
    const std::vector<PGMIO_NAND_PART>* m_nand_parts = nullptr;
    std::vector<PGMIO_ICB_OPTION> m_icb_options;
};

// The record of a device's internal flash is the same kind of record.
using PGMIO_INTERNAL_FLASH_CONSTANTS = PGMIO_PCF_FILE_INFO;
