/*
 * Turns a list of partitions into a list of NAND blocks in ascending order, each with the byte
 * ranges that fall into it. The constructor cuts the partitions at block boundaries and notes
 * which blocks are reserved or have a bad-block table entry. A later call to keep() adds, for
 * blocks already listed, the ranges of partitions whose bytes must survive. Segments refer to
 * their partition by index, into one list for data and another for kept ranges.
 */
#include "parallel_flash/dorv_npfl_block_walk.h"

#include <algorithm>
#include <map>

u64 DORV_NPFL_BLOCK::data_bytes() const
{
    u64 n = 0;
    for (const DORV_NPFL_SEGMENT& s : segments)
        n += s.to - s.from;
    return n;
}

DORV_NPFL_BLOCK_WALK::DORV_NPFL_BLOCK_WALK(std::vector<DORV_NPFL_PARTITION> partitions, const GEOMETRY& geometry,
                                           const std::vector<u32>& table_bad, u32 table_count, bool whole_chip)
    : m_partitions(std::move(partitions))
{
    const u64 bb = geometry.block_bytes;
    // Without a block size there is nothing to divide by, so the walk stays empty.
    if (bb == 0)
        return;
    std::map<u32, DORV_NPFL_BLOCK> by_block;
    if (whole_chip)
        for (u32 b = 0; b < geometry.n_blocks; ++b)
            by_block[b].block = b;
    for (u32 i = 0; i < m_partitions.size(); ++i) {
        const DORV_NPFL_PARTITION& p = m_partitions[i];
        if (p.empty())
            continue;
        for (u32 b = p.first_block(bb); b <= p.last_block(bb); ++b) {
            const u64 block_start = u64(b) * bb;
            DORV_NPFL_BLOCK& block = by_block[b];
            block.block = b;
            // Ranges are byte addresses with an exclusive end. With 0x4000-byte blocks, a
            // partition of 0x4000 bytes at 0x6000 gives 0x6000 to 0x8000 in block 1 and 0x8000 to
            // 0xA000 in block 2.
            block.segments.push_back({i, std::max(block_start, p.start), std::min(block_start + bb, p.start + p.bytes)});
        }
    }
    for (auto& [b, block] : by_block) {
        std::sort(block.segments.begin(), block.segments.end(),
                  [](const DORV_NPFL_SEGMENT& x, const DORV_NPFL_SEGMENT& y) { return x.from < y.from; });
        // A whole-chip walk skips this, so its blocks get neither a reserved mark nor a table
        // entry.
        if (!whole_chip) {
            block.reserved = b >= geometry.rba_first_block && b <= geometry.rba_last_block;
            for (u32 e = 0; e < table_count && e < table_bad.size(); ++e)
                if (table_bad[e] == b) {
                    block.table_entry = static_cast<i32>(e);
                    break;
                }
        }
        m_blocks.push_back(std::move(block));
    }
}

void DORV_NPFL_BLOCK_WALK::keep(std::vector<DORV_NPFL_PARTITION> kept, u64 block_bytes)
{
    m_kept = std::move(kept);
    if (block_bytes == 0)
        return;
    for (DORV_NPFL_BLOCK& block : m_blocks) {
        const u64 block_start = u64(block.block) * block_bytes;
        for (u32 i = 0; i < m_kept.size(); ++i) {
            const DORV_NPFL_PARTITION& p = m_kept[i];
            if (p.empty() || block.block < p.first_block(block_bytes) || block.block > p.last_block(block_bytes))
                continue;
            // The index here points into m_kept, not m_partitions.
            block.kept.push_back(
                {i, std::max(block_start, p.start), std::min(block_start + block_bytes, p.start + p.bytes)});
        }
        std::sort(block.kept.begin(), block.kept.end(),
                  [](const DORV_NPFL_SEGMENT& x, const DORV_NPFL_SEGMENT& y) { return x.from < y.from; });
    }
}

u64 DORV_NPFL_BLOCK_WALK::data_bytes() const
{
    u64 n = 0;
    for (const DORV_NPFL_BLOCK& b : m_blocks)
        n += b.data_bytes();
    return n;
}

// Gives the partition with the lowest address in the first reserved block that has data, or null
// when there is none.
const DORV_NPFL_PARTITION* DORV_NPFL_BLOCK_WALK::partition_in_reserved_area() const
{
    for (const DORV_NPFL_BLOCK& b : m_blocks)
        if (b.reserved && !b.segments.empty())
            return &m_partitions[b.segments.front().partition];
    return nullptr;
}
