// The rows of the flash configuration devices.
#include "prog_fileio/pgmio_ashcombe_info.h"

#include <string>

namespace {

constexpr u64 MBIT = 1024ull * 1024ull;
constexpr u32 BOOT_BLOCK_WORDS = 4096;
constexpr u32 BOOT_BLOCKS = 8;
constexpr u32 MAIN_BLOCK_WORDS = 32768;

struct ROW {
    const char* device;
    u64 bits;
    u16 silicon_id;
    bool grendal;  // a VANQE: the device on GRENDAL silicon, behind its debug hub
};

// Names are matched exactly, including case. Both groups share silicon IDs, so an ID alone does
// not identify a device.
constexpr ROW ROWS[] = {
    {"ASH-F04", 4 * MBIT, 0x00A4, false},
    {"ASH-F08", 8 * MBIT, 0x00A8, false},
    {"ASH-F16", 16 * MBIT, 0x00B6, false},
    {"ASH-E04", 4 * MBIT, 0x00A4, true},
    {"ASH-E08", 8 * MBIT, 0x00A8, true},
    {"ASH-E16", 16 * MBIT, 0x00B6, true},
};

const ROW* find(const PGM_DEVICE& device)
{
    for (const ROW& row : ROWS)
        if (device.name() == row.device)
            return &row;
    return nullptr;
}

}  // namespace

u64 pgmio_ashcombe_bit_count(const PGM_DEVICE& device)
{
    const ROW* row = find(device);
    return row != nullptr ? row->bits : 0;
}

bool pgmio_ashcombe_is_grendal(const PGM_DEVICE& device)
{
    const ROW* row = find(device);
    return row != nullptr && row->grendal;
}

std::vector<u16> pgmio_ashcombe_silicon_ids(const PGM_DEVICE& device)
{
    const ROW* row = find(device);
    return row != nullptr ? std::vector<u16>{row->silicon_id} : std::vector<u16>{};
}

bool pgmio_get_ashcombe_constants(const PGM_DEVICE& device, u16 silicon_id, PGMIO_ASHCOMBE_CONSTANTS& out)
{
    // The ID must be the one in this device's own row; on a refusal out is left as it was.
    const ROW* row = find(device);
    if (row == nullptr || row->silicon_id != silicon_id)
        return false;
    // Eight boot blocks at the bottom, then main blocks up to the end.
    out = PGMIO_ASHCOMBE_CONSTANTS{};
    // The boot blocks cover 8 * 4096 = 32768 words, the size of one main block, so the main blocks
    // that follow stay aligned to their own size.
    out.boundary = BOOT_BLOCKS * BOOT_BLOCK_WORDS;
    for (u32 b = 0; b < BOOT_BLOCKS; ++b)
        out.starts.push_back(b * BOOT_BLOCK_WORDS);
    // Addresses count 16-bit words. ASH-F04 has 4194304 / 16 = 262144 words, so main blocks start
    // at 32768, 65536 and so on up to 229376: 7 of them, 15 blocks with the boot blocks.
    const u64 words = row->bits / 16;
    for (u64 w = out.boundary; w < words; w += MAIN_BLOCK_WORDS)
        out.starts.push_back(static_cast<u32>(w));
    out.n_blocks = static_cast<i16>(out.starts.size());
    return true;
}
