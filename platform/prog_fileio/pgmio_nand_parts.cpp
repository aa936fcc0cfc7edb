#include "prog_fileio/pgmio_nand_parts.h"

#include <array>

namespace {

// Maker bytes of no maker: 0x03 small-page parts, 0x05 large-page parts. Device bytes:
// 0x30 + k small page x8, 0x40 + k small page x16, 0x50 + k large page x8, 0x60 + k
// large page x16.
constexpr u8 SMALL_PAGE_MAKER = 0x03;
constexpr u8 LARGE_PAGE_MAKER = 0x05;

std::vector<PGMIO_NAND_PART> parts_of(u32 k)
{
    const u64 bytes = (u64(1) << 17) << k;
    const u32 small_blocks = static_cast<u32>(bytes / (32 * 512));
    const u32 large_blocks = static_cast<u32>(bytes / (64 * 2048));
    return {
        {SMALL_PAGE_MAKER, static_cast<u8>(0x30 + k), small_blocks, 32, 8, 16, 6, true},
        {SMALL_PAGE_MAKER, static_cast<u8>(0x40 + k), small_blocks, 32, 16, 8, 1, true},
        {LARGE_PAGE_MAKER, static_cast<u8>(0x50 + k), large_blocks, 64, 8, 64, 1, false},
        {LARGE_PAGE_MAKER, static_cast<u8>(0x60 + k), large_blocks, 64, 16, 32, 1, false},
    };
}

}  // namespace

const std::vector<PGMIO_NAND_PART>& pgmio_nand_parts_of_density(u32 mbit_log2)
{
    static const std::array<std::vector<PGMIO_NAND_PART>, 11> table = [] {
        std::array<std::vector<PGMIO_NAND_PART>, 11> t;
        for (u32 k = 3; k <= 10; ++k)
            t[k] = parts_of(k);
        return t;
    }();
    static const std::vector<PGMIO_NAND_PART> none;
    return mbit_log2 < table.size() ? table[mbit_log2] : none;
}
