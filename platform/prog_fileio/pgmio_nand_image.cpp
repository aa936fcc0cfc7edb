/*
 * Decides whether a programming file is a NAND flash loader file and, if so, whether its
 * partitions can be placed in their NAND. The check stops at the first problem and puts its text
 * in the reason. Each partition is tested against the device size, then the reserved block area,
 * then the partitions accepted before it, so the later tests work on ranges already known to fit.
 */
#include "prog_fileio/pgmio_nand_image.h"

#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

std::string lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool pgmio_is_nand_file(const PGMIO_PROGRAMMING_FILE& file)
{
    // An option that is present but zero counts the same as an absent one.
    const auto it = file.options.find(PGMIO_NPFL_OPTION);
    return it != file.options.end() && it->second != 0;
}

bool pgmio_check_nand_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason)
{
    if (!pgmio_is_nand_file(file))
        return true;
    const auto rba = file.options.find(PGMIO_NPFL_RBA_START_OPTION);
    // The start option may be absent; the reserved-area test below is then skipped for every
    // partition.
    if (rba != file.options.end() && rba->second % PGMIO_NPFL_RBA_UNIT != 0) {
        reason = fmt::format("reserved block start 0x{:08X} is not a multiple of 0x{:X}", rba->second,
                             PGMIO_NPFL_RBA_UNIT);
        return false;
    }
    struct RANGE {
        u32 flash;
        u64 start, end;
        std::string name;
    };
    std::vector<RANGE> ranges;
    for (const auto& s : file.sections) {
        if (s.kind != PGMIO_PROGRAMMING_FILE::SECTION_FLASH || s.device_name.find("NAND") == std::string::npos)
            continue;
        const auto infos = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(s.device_name));
        if (infos.empty()) {
            reason = "NAND partition for unknown device " + s.device_name;
            return false;
        }
        const u64 nand_bytes = infos.front()->get_device_bit_count() / 8;
        // The start is tested before the subtraction, which would otherwise wrap around. An empty
        // partition is refused with the same message.
        if (s.n_bytes() == 0 || s.start_address >= nand_bytes || s.n_bytes() > nand_bytes - s.start_address) {
            reason = fmt::format("NAND partition at 0x{:08X} of {} bytes runs past the end of {}", s.start_address,
                                 s.n_bytes(), s.device_name);
            return false;
        }
        // The reserved block area (its size follows from the NAND's) holds the bad-block
        // table and the replacement blocks: no partition's data may lie there.
        if (rba != file.options.end()) {
            const u64 rba_start = rba->second;
            // Bits / 4 / 100 is 2 % of the size in bytes, rounded up to whole 128-KiB units. For a
            // 128-MiB NAND that is 2684354 bytes, or 20.48 units, so 21 units (0x2A0000 bytes) are
            // reserved.
            const u64 rba_bytes = (nand_bytes * 8 / 4 / 100 + PGMIO_NPFL_RBA_UNIT - 1) / PGMIO_NPFL_RBA_UNIT *
                                  PGMIO_NPFL_RBA_UNIT;
            if (s.start_address < rba_start + rba_bytes && rba_start < s.start_address + s.n_bytes()) {
                reason = fmt::format("NAND partition at 0x{:08X} of {} bytes overlaps the reserved block area "
                                     "0x{:08X}-0x{:08X}",
                                     s.start_address, s.n_bytes(), rba_start, rba_start + rba_bytes - 1);
                return false;
            }
        }
        // Ends are exclusive, so partitions that merely touch pass; equal addresses on different
        // flash indexes don't clash.
        for (const RANGE& r : ranges)
            if (r.flash == s.flash_index && s.start_address < r.end && r.start < s.start_address + s.n_bytes()) {
                reason = fmt::format("NAND partitions at 0x{:08X} and 0x{:08X} overlap", r.start, s.start_address);
                return false;
            }
        ranges.push_back({s.flash_index, s.start_address, s.start_address + s.n_bytes(), s.device_name});
    }
    if (ranges.empty()) {
        reason = "the NAND flash loader file has no NAND partition";
        return false;
    }
    return true;
}
