#pragma once
// Bit copies between a programming image (bit 0 of a word first) and a data register
// that shifts a word's most significant bit first.
#include "base_types/base_types.h"

struct PGMIO_BIT_VECTOR {
    // dst bit dst_offset + k = src bit src_offset + n_bits - 1 - k, for k < n_bits;
    // other bits of dst are kept.
    static void reverse_bit_copy(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u32 n_bits);
};
