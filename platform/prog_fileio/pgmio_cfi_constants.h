#pragma once
// The flash database of the parallel flash loader: per CFI density, the parts it
// knows with their programming times, write-buffer size and boot type. A part is
// found by its ID: (manufacturer << 16) | device for KELVO-style parts, and for
// AMD-style parts also the extended ID ((extended 1 << 16) | extended 2).
#include "base_types/base_types.h"

#include <vector>

struct PGMIO_CFI_CONSTANTS {
    u32 id = 0;
    u32 extended_id = 0;
    const char* name = "";
    u32 word_time_us = 0;
    u32 word_max_time_us = 0;
    u32 buffer_time_us = 0;
    u32 buffer_max_time_us = 0;
    u32 buffer_size = 0;      // bytes; 0 = any
    bool check_status = false;
    u8 boot_type = 0;         // 1 = top boot
};

// The parts of 2^mbit_log2 Mbit (empty for a density without parts).
const std::vector<PGMIO_CFI_CONSTANTS>& pgmio_cfi_constants_of_density(u32 mbit_log2);
