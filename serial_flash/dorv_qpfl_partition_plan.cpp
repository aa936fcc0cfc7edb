// The erase plan of a quad-SPI flash with partitions.
#include "serial_flash/dorv_qpfl_partition_plan.h"

#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>

namespace {

// Cuts the flash into sectors, notes the partitions that overlap each one and decides whether it
// is erased. For erased sectors it lists, clipped to the sector, the ranges whose partitions asked
// neither erase nor program. An erase asked by record 0 marks every sector and leaves no kept
// pieces, because the keep test then fails for all partitions.
constexpr u32 ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;

bool whole_asks(const std::vector<DORV_QPFL_PARTITION>& records, u32 op)
{
    return !records.empty() && (records[0].op_mask & op) != 0;
}

const char* where_in_sector(const DORV_QPFL_PARTITION& p, u64 start, u64 end)
{
    const bool before = p.start <= start;
    const bool after = p.end > end;
    if (before && after)
        return "Whole";
    if (before)
        return "Front";
    if (after)
        return "End";
    return "Middle";
}

}  // namespace

bool dorv_qpfl_keeps_data(const std::vector<DORV_QPFL_PARTITION>& records, u32 r)
{
    return r >= 1 && r < records.size() && !whole_asks(records, ERASE_OR_PROGRAM) &&
           (records[r].op_mask & ERASE_OR_PROGRAM) == 0;
}

std::vector<DORV_QPFL_SECTOR_PLAN> dorv_qpfl_plan_erase(const std::vector<DORV_QPFL_PARTITION>& records,
                                                        u64 file_bytes, u64 sector_bytes)
{
    std::vector<DORV_QPFL_SECTOR_PLAN> plan;
    // A zero step would keep the loop below from advancing.
    if (sector_bytes == 0 || records.empty())
        return plan;
    const bool whole = whole_asks(records, PGM_OP_ERASE);
    for (u64 start = 0; start < file_bytes; start += sector_bytes) {
        DORV_QPFL_SECTOR_PLAN& sector = plan.emplace_back();
        sector.start = start;
        sector.end = start + sector_bytes;
        sector.erased = whole;
        for (u32 r = 1; r < records.size(); ++r) {
            const DORV_QPFL_PARTITION& p = records[r];
            if (p.end <= sector.start || p.start >= sector.end)
                continue;
            sector.records.push_back(r);
            if ((p.op_mask & PGM_OP_ERASE) != 0)
                sector.erased = true;
        }
        // The erase flag is final only after all the records were seen, so kept pieces need this
        // second pass.
        if (!sector.erased)
            continue;
        for (u32 r : sector.records)
            if (dorv_qpfl_keeps_data(records, r)) {
                const DORV_QPFL_PARTITION& p = records[r];
                // With 0x10000-byte sectors, an erased partition 0-0x18000 and a kept one
                // 0x18000-0x28000, sector 0x10000 gets the piece 0x18000-0x20000, "End". Sector
                // 0x20000 meets just the kept partition, is not erased and lists nothing.
                sector.kept.push_back({r, std::max(p.start, sector.start), std::min(p.end, sector.end),
                                       where_in_sector(p, sector.start, sector.end)});
            }
    }
    return plan;
}
