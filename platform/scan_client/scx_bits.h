#pragma once
// Bit buffers, least significant bit first: bit n is bit n % 8 of byte n / 8. Exported
// because the virtual board works on its bits with these same functions.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <vector>

struct SCX_BIT_RUN;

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
DORV_API void scx_copy_bits(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u64 n);
// Copies n bits from bit src_offset of the runs taken back to back.
DORV_API void scx_copy_bits_from_runs(u8* dst, u64 dst_offset, const SCX_BIT_RUN* runs, u32 n_runs, u64 src_offset,
                                      u64 n);
// Sets n bits to `value`.
DORV_API void scx_fill_bits(u8* dst, u64 dst_offset, u64 n, bool value);
// Up to 64 bits as a number (bit 0 of the range in bit 0).
DORV_API u64 scx_get_bits(const u8* bits, u64 offset, u32 n);
DORV_API void scx_set_bits(u8* bits, u64 offset, u32 n, u64 value);
// True when the n bits of both ranges are equal.
DORV_API bool scx_equal_bits(const u8* a, u64 a_offset, const u8* b, u64 b_offset, u64 n);

// Bytes holding `n_bits` of `value` (tests and logs).
DORV_API std::vector<u8> scx_bits_of(u64 value, u32 n_bits);
