#pragma once
// The board's names for bit buffers (least significant bit first), which the client
// implements.
#include "scan_client/scx_bits.h"

#include <vector>

inline bool vb_get_bit(const u8* bits, u64 n) { return scx_get_bit(bits, n); }
inline void vb_set_bit(u8* bits, u64 n, bool value) { scx_set_bit(bits, n, value); }
inline u64 vb_bytes_for_bits(u64 n_bits) { return scx_bytes_for_bits(n_bits); }
// The low n bits set (all 64 for n >= 64): a register of n bits full of ones.
inline u64 vb_ones(u32 n) { return scx_ones(n); }
// vb_ones for 1 <= n <= 64 (a register's length, a scan's bits), without the test.
inline u64 vb_ones_nonzero(u32 n) { return ~u64{0} >> (64 - n); }

// Copies n bits; the ranges must not overlap. Reads no byte outside the source range.
inline void vb_copy_bits(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u64 n)
{
    scx_copy_bits(dst, dst_offset, src, src_offset, n);
}
// Sets n bits to `value`.
inline void vb_fill_bits(u8* dst, u64 dst_offset, u64 n, bool value) { scx_fill_bits(dst, dst_offset, n, value); }
// Up to 64 bits as a number (bit 0 of the range in bit 0).
inline u64 vb_get_bits(const u8* bits, u64 offset, u32 n) { return scx_get_bits(bits, offset, n); }
inline void vb_set_bits(u8* bits, u64 offset, u32 n, u64 value) { scx_set_bits(bits, offset, n, value); }
// True when the n bits of both ranges are equal.
inline bool vb_equal_bits(const u8* a, u64 a_offset, const u8* b, u64 b_offset, u64 n)
{
    return scx_equal_bits(a, a_offset, b, b_offset, n);
}

// Bytes holding `n_bits` of `value` (tests and logs).
inline std::vector<u8> vb_bits_of(u64 value, u32 n_bits) { return scx_bits_of(value, n_bits); }
