#pragma once
// A child of a chain element: a partition of a secondary device behind it (flash
// reached through the device) with its own operations.
#include "base_types/base_types.h"

#include <string>
#include <vector>

// Block kind of the flash children the loaders and the engine count.
inline constexpr u32 PGM_CHILD_BLOCK_FLASH = 8;

// A named byte range of a flash image (absolute flash addresses).
struct PGM_CHILD_PARTITION {
    std::string name;
    u64 start_address = 0;
    u64 n_bytes = 0;
};

inline constexpr u32 PGM_CHILD_NO_SECTION = 0xFFFFFFFFu;

struct PGM_CHILD_ELEMENT {
    u32 block_kind = PGM_CHILD_BLOCK_FLASH;
    u32 operation_mask = 0;
    u32 flash_map_type = 0;    // 2, 4 or 8 for the partitions of flash-based devices
    std::string file_name;     // the child's own programming file, when it has one
    std::string user_display_name;
    u64 start_address = 0;
    u32 option_address = 0;
    // From a flash section of the element's programming file:
    std::string device_name;                  // the flash device
    u64 n_bits = 0;                           // the size of its data
    u32 flash_index = 0;                      // which flash behind the device
    u32 section_index = PGM_CHILD_NO_SECTION; // its data: this section of the element's bit field
    std::vector<PGM_CHILD_PARTITION> partitions;
};
