#pragma once
// A child of a chain element: a partition of a secondary device behind it (flash
// reached through the device) with its own operations.
#include "base_types/base_types.h"

#include <string>

// Block kind of the flash children the loaders and the engine count.
inline constexpr u32 PGM_CHILD_BLOCK_FLASH = 8;

struct PGM_CHILD_ELEMENT {
    u32 block_kind = PGM_CHILD_BLOCK_FLASH;
    u32 operation_mask = 0;
    u32 flash_map_type = 0;    // 2, 4 or 8 for the partitions of flash-based devices
    std::string file_name;     // the child's own programming file, when it has one
    std::string user_display_name;
    u64 start_address = 0;
    u32 option_address = 0;
};
