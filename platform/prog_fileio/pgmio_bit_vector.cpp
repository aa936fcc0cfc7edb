/*
 * Copies a run of bits in reverse order, one bit at a time, so neither offset has to fall on a
 * byte boundary.
 */
#include "prog_fileio/pgmio_bit_vector.h"

void PGMIO_BIT_VECTOR::reverse_bit_copy(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u32 n_bits)
{
    for (u32 k = 0; k < n_bits; ++k) {
        // With src_offset 0 and n_bits 8, k = 0 reads bit 7 and k = 7 reads bit 0; overlapping
        // buffers would read bits already overwritten.
        const u64 from = src_offset + n_bits - 1 - k, to = dst_offset + k;
        const u8 mask = static_cast<u8>(1u << (to % 8));
        if ((src[from / 8] >> (from % 8)) & 1u)
            dst[to / 8] |= mask;
        else
            dst[to / 8] &= static_cast<u8>(~mask);
    }
}
