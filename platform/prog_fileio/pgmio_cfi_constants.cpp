// The flash database rows: our own fictional parts, one row each.
#include "prog_fileio/pgmio_cfi_constants.h"

namespace {

// id, extended id, name, word time, word max, buffer time, buffer max, buffer size, check status, boot type
const std::vector<PGMIO_CFI_CONSTANTS> NONE = {};
// Rows fill PGMIO_CFI_CONSTANTS by position, so the struct's field order and these columns must
// stay in step.
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_8 = {
    {0x000100DA, 0, "AM-P8B8", 9, 200, 0, 0, 0, false, 0},
};
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_16 = {
    {0x00890016, 0, "KV-P16W", 150, 800, 0, 0, 0, true, 0},
    {0x00208839, 0, "ZR-P16X", 90, 800, 320, 2200, 64, true, 0},
    {0x0020883A, 0, "ZR-P16XT", 90, 800, 320, 2200, 64, true, 1},
};
// ID 0x00208838 is listed here and again among the 128 Mbit parts under another name, so an ID
// identifies a part only together with its density.
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_32 = {
    {0x00890017, 0, "KV-P32W", 150, 800, 0, 0, 0, true, 0},
    {0x002088C4, 0, "ZR-P32T", 150, 800, 0, 0, 0, true, 1},
    {0x00208837, 0, "ZR-P32X", 90, 800, 320, 2200, 64, true, 0},
    {0x00208838, 0, "ZR-P32XT", 90, 800, 320, 2200, 64, true, 1},
};
// The ID 0x0001227E recurs in the larger densities too; there the extended ID tells the parts
// apart. Here 0x22100001 is (0x2210 << 16) | 0x0001. A row with extended ID 0 has none to compare.
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_64 = {
    {0x00898818, 0, "KV-P64E", 60, 600, 256, 2048, 64, true, 0},
    {0x0001227E, 0x22100001, "AM-P64M", 60, 600, 240, 1900, 32, false, 0},
    {0x000122C4, 0, "AM-P64T", 60, 600, 240, 1900, 32, false, 1},
    {0x0089227E, 0, "KV-P64S", 60, 600, 240, 1900, 32, false, 0},
};
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_128 = {
    {0x00898901, 0, "KV-P128E", 64, 600, 256, 2048, 64, true, 0},
    {0x0001227E, 0x22210001, "AM-P128S", 60, 600, 240, 1900, 64, false, 0},
    {0x00208838, 0, "ZR-P128T", 90, 800, 320, 2200, 64, true, 1},
};
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_256 = {
    {0x0089891F, 0, "KV-P256E", 60, 600, 256, 2048, 64, true, 0},
    {0x0001227E, 0x22220001, "AM-P256S", 60, 600, 240, 1900, 64, false, 0},
};
// 0x0089887E stands here and in the 1024 Mbit table with equal timings, so only the density
// separates these two parts.
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_512 = {
    {0x00898961, 0, "KV-P512E", 60, 600, 256, 2048, 64, true, 0},
    {0x0001227E, 0x22230001, "AM-P512S", 60, 600, 240, 1900, 64, false, 0},
    {0x0089887E, 0, "KV-P512A", 60, 600, 512, 4096, 1024, true, 0},
};
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_1024 = {
    {0x0089887E, 0, "KV-P1GA", 60, 600, 512, 4096, 1024, true, 0},
    {0x0001227E, 0x22280001, "AM-P1GS", 60, 600, 240, 1900, 64, false, 0},
};
const std::vector<PGMIO_CFI_CONSTANTS> MBIT_2048 = {
    {0x008988B0, 0, "KV-P2GA", 60, 600, 512, 4096, 1024, true, 0},
    {0x0001227E, 0x22480001, "AM-P2GS", 60, 600, 240, 1900, 64, false, 0},
};

}  // namespace

// The argument is an exponent: 6 means 2^6 = 64 Mbit and selects MBIT_64. The reference points to
// a table that lives as long as the program, so callers may keep it. The tables are filled during
// static initialization, so a static initializer in another source file must not rely on them.
const std::vector<PGMIO_CFI_CONSTANTS>& pgmio_cfi_constants_of_density(u32 mbit_log2)
{
    switch (mbit_log2) {
    case 3: return MBIT_8;
    case 4: return MBIT_16;
    case 5: return MBIT_32;
    case 6: return MBIT_64;
    case 7: return MBIT_128;
    case 8: return MBIT_256;
    case 9: return MBIT_512;
    case 10: return MBIT_1024;
    case 11: return MBIT_2048;
    // An unlisted density gives an empty table instead of an error, so a caller's search simply
    // finds nothing.
    default: return NONE;
    }
}
