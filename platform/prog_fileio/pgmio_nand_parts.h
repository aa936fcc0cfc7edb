#pragma once
// The NAND parts the NAND flash loader knows, per density (2^k Mbit, k = 3..10): the
// maker and device bytes the part answers to its read-ID command and its geometry.
#include "base_types/base_types.h"

#include <vector>

struct PGMIO_NAND_PART {
    u8 maker = 0;
    u8 device = 0;
    u32 blocks = 0;
    u32 pages_per_block = 0;
    u32 bus_width = 8;         // 8 or 16
    u32 spare_words = 0;       // spare-area words per page
    u32 marker_column = 0;     // one more than the spare-area word of the factory bad-block marker
    bool small_page = false;   // 512-byte pages, one column address byte
};

// The parts of 2^mbit_log2 Mbit (empty for a density without parts).
const std::vector<PGMIO_NAND_PART>& pgmio_nand_parts_of_density(u32 mbit_log2);
