/*
 * Checks that the partitions of all partition sections fit in one image and stay apart. Bounds are
 * tested while collecting, then overlaps on the sorted list; a file without partitions passes.
 */
#include "prog_fileio/pgmio_partition_check.h"

#include "prog_fileio/pgmio_programming_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

bool pgmio_check_image_partitions(const PGMIO_PROGRAMMING_FILE& file, u64 image_bytes, std::string& reason)
{
    using PF = PGMIO_PROGRAMMING_FILE;
    std::vector<const PF::PARTITION*> order;
    for (const auto& s : file.sections) {
        if (s.kind != PF::SECTION_PARTITION)
            continue;
        for (const auto& p : s.partitions) {
            // Testing the start first keeps the subtraction from wrapping.
            if (p.start_address > image_bytes || p.n_bytes > image_bytes - p.start_address) {
                reason = fmt::format("partition \"{}\" (0x{:X}, {} bytes) reaches past the {}-byte image", p.name,
                                     p.start_address, p.n_bytes, image_bytes);
                return false;
            }
            order.push_back(&p);
        }
    }
    std::sort(order.begin(), order.end(),
              [](const PF::PARTITION* a, const PF::PARTITION* b) { return a->start_address < b->start_address; });
    // After sorting by start, comparing neighbours is enough: if each ends by the next start, no
    // farther pair can overlap. A 0x100-byte partition at 0 allows the next at 0x100, not at 0xFF.
    for (std::size_t i = 1; i < order.size(); ++i)
        if (order[i]->start_address < order[i - 1]->start_address + order[i - 1]->n_bytes) {
            reason = fmt::format("partitions \"{}\" and \"{}\" overlap", order[i - 1]->name, order[i]->name);
            return false;
        }
    return true;
}
