#pragma once
// The erase plan of a quad-SPI flash with partitions: which sectors are erased, which
// partitions each sector meets, and the pieces of the partitions that keep their data
// (neither erase nor program asked) that an erase of a shared sector wipes and that
// must be written back. Pure: no I/O, the loader's code only carries the plan out.
//
// Record 0 is the whole-image record of the file; records 1.. are its partitions.
// When record 0 asks an operation, every byte of the file takes part in it.
#include "base_types/base_types.h"

#include <vector>

struct DORV_QPFL_PARTITION {
    u32 op_mask = 0;
    u64 start = 0;
    u64 end = 0;  // exclusive
};

struct DORV_QPFL_KEPT_PIECE {
    u32 record = 0;
    u64 start = 0;
    u64 end = 0;  // exclusive
    // Where the piece lies in its sector: "Front" (the partition began before the
    // sector), "End" (it goes on past it), "Middle" (it lies inside), "Whole" (both).
    const char* where = "";
};

struct DORV_QPFL_SECTOR_PLAN {
    u64 start = 0;
    u64 end = 0;                // exclusive
    std::vector<u32> records;   // partitions (1..) that meet the sector
    bool erased = false;
    std::vector<DORV_QPFL_KEPT_PIECE> kept;  // only in erased sectors
};

// Every sector from address 0 below `file_bytes`, in steps of `sector_bytes`.
std::vector<DORV_QPFL_SECTOR_PLAN> dorv_qpfl_plan_erase(const std::vector<DORV_QPFL_PARTITION>& records,
                                                        u64 file_bytes, u64 sector_bytes);

// Whether partition `r` (1..) keeps its data: neither record 0 nor the partition
// asks erase or program.
bool dorv_qpfl_keeps_data(const std::vector<DORV_QPFL_PARTITION>& records, u32 r);

// Whether the byte at `address` takes part in operation `op`: always when record 0
// asks it, otherwise unless it lies in a partition that does not ask it.
// Inline: it is asked once per byte of a page.
inline bool dorv_qpfl_byte_takes_part(const std::vector<DORV_QPFL_PARTITION>& records, u64 address, u32 op)
{
    if (records.empty() || (records[0].op_mask & op) != 0)
        return true;
    for (std::size_t r = 1; r < records.size(); ++r)
        if (address >= records[r].start && address < records[r].end)
            return (records[r].op_mask & op) != 0;
    return true;
}
