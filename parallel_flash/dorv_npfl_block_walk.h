#pragma once
// The blocks a NAND operation walks: every block that holds bytes of a partition taking
// part, in address order and each once, with the partitions' byte ranges inside it,
// whether it lies in the reserved block area and its entry in the stored bad-block
// table. Erase, program and verify walk the same blocks, so the three agree on what
// each block holds.
#include "base_types/base_types.h"

#include <vector>

// One partition of the NAND (a flash child of the loader element).
struct DORV_NPFL_PARTITION {
    u32 child = 0;
    u64 start = 0;  // byte address
    u64 bytes = 0;
    const u8* data = nullptr;
    bool nand = false;  // the NAND partition (the first)

    bool empty() const { return bytes == 0; }
    u32 first_block(u64 block_bytes) const { return static_cast<u32>(start / block_bytes); }
    // An empty partition has no last block: its first one stands in, so no loop runs away.
    u32 last_block(u64 block_bytes) const
    {
        return empty() ? first_block(block_bytes) : static_cast<u32>((start + bytes - 1) / block_bytes);
    }
};

// The bytes [from, to) of one partition inside a block.
struct DORV_NPFL_SEGMENT {
    u32 partition = 0;  // index into the walk's partitions
    u64 from = 0;
    u64 to = 0;
};

struct DORV_NPFL_BLOCK {
    u32 block = 0;
    bool reserved = false;  // in the reserved block area: passed over
    i32 table_entry = -1;   // its entry in the stored table, -1 when none
    std::vector<DORV_NPFL_SEGMENT> segments;  // in address order
    // Bytes of partitions not taking part (indexes into the walk's kept partitions): an
    // erase of the block takes them too, so they are read first and written back.
    std::vector<DORV_NPFL_SEGMENT> kept;

    u64 from() const { return segments.empty() ? 0 : segments.front().from; }
    u64 to() const { return segments.empty() ? 0 : segments.back().to; }
    u64 data_bytes() const;
};

class DORV_NPFL_BLOCK_WALK {
public:
    struct GEOMETRY {
        u64 block_bytes = 0;
        u32 n_blocks = 0;
        u32 rba_first_block = 0;
        u32 rba_last_block = 0;
    };

    // whole_chip: every block of the NAND, the reserved area and the table's entries
    // included (a full-chip erase).
    DORV_NPFL_BLOCK_WALK(std::vector<DORV_NPFL_PARTITION> partitions, const GEOMETRY& geometry,
                         const std::vector<u32>& table_bad, u32 table_count, bool whole_chip = false);

    const std::vector<DORV_NPFL_PARTITION>& partitions() const { return m_partitions; }
    // Notes the bytes of partitions not taking part in the blocks walked (outside a
    // whole-chip walk, which means to wipe everything).
    void keep(std::vector<DORV_NPFL_PARTITION> kept, u64 block_bytes);
    const std::vector<DORV_NPFL_PARTITION>& kept_partitions() const { return m_kept; }
    const std::vector<DORV_NPFL_BLOCK>& blocks() const { return m_blocks; }
    u64 data_bytes() const;
    // The first partition with bytes in the reserved block area, or null.
    const DORV_NPFL_PARTITION* partition_in_reserved_area() const;

private:
    std::vector<DORV_NPFL_PARTITION> m_partitions;
    std::vector<DORV_NPFL_BLOCK> m_blocks;
    std::vector<DORV_NPFL_PARTITION> m_kept;
};
