#pragma once
// Bit buffers, least significant bit first: bit n is bit n % 8 of byte n / 8.
#include "base_types/base_types.h"

#include <vector>

inline bool scx_get_bit(const u8* bits, u64 n) { return (bits[n >> 3] >> (n & 7)) & 1u; }
inline void scx_set_bit(u8* bits, u64 n, bool value)
{
    const u8 m = static_cast<u8>(1u << (n & 7));
    bits[n >> 3] = value ? static_cast<u8>(bits[n >> 3] | m) : static_cast<u8>(bits[n >> 3] & ~m);
}
inline u64 scx_bytes_for_bits(u64 n_bits) { return (n_bits + 7) / 8; }
// The low n bits set (all 64 for n >= 64): a register of n bits full of ones.
inline u64 scx_ones(u32 n) { return n >= 64 ? ~0ull : ((1ull << n) - 1); }

// Copies n bits; the ranges must not overlap. Reads no byte outside the source range.
void scx_copy_bits(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u64 n);
// Sets n bits to `value`.
void scx_fill_bits(u8* dst, u64 dst_offset, u64 n, bool value);
// Up to 64 bits as a number (bit 0 of the range in bit 0).
u64 scx_get_bits(const u8* bits, u64 offset, u32 n);
void scx_set_bits(u8* bits, u64 offset, u32 n, u64 value);
// True when the n bits of both ranges are equal.
bool scx_equal_bits(const u8* a, u64 a_offset, const u8* b, u64 b_offset, u64 n);

// Bytes holding `n_bits` of `value` (tests and logs).
std::vector<u8> scx_bits_of(u64 value, u32 n_bits);
