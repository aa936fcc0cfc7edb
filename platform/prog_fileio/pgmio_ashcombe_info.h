#pragma once
// The flash configuration devices of family 72 (ASHCOMBE): their size, the silicon IDs
// they may report, and per silicon ID the block layout their erase works in (a
// word-address boundary below which the small boot blocks lie, and the start word of
// every block; a block ends where the next one starts, the last at the device's end).
// Device data, one row per device.
#include "base_types/base_types.h"
#include "prog_fileio/pgm_device.h"

#include <vector>

struct PGMIO_ASHCOMBE_CONSTANTS {
    u32 boundary = 0;          // first word of the main blocks
    i16 n_blocks = 0;
    std::vector<u32> starts;   // start word of each block
};

// Bits of the device's flash; 0 for a device that is not one of them.
u64 pgmio_ashcombe_bit_count(const PGM_DEVICE& device);
// True for a VANQE device: the configuration device built on GRENDAL silicon and
// reached through the silicon's debug hub.
bool pgmio_ashcombe_is_grendal(const PGM_DEVICE& device);
// The silicon IDs the device may report (empty for another device).
std::vector<u16> pgmio_ashcombe_silicon_ids(const PGM_DEVICE& device);
// The block layout of a silicon ID of the device; false for an ID it does not report.
bool pgmio_get_ashcombe_constants(const PGM_DEVICE& device, u16 silicon_id, PGMIO_ASHCOMBE_CONSTANTS& out);
