#pragma once
// Bit buffers, least significant bit first: bit n is bit n % 8 of byte n / 8. Exported
// because the virtual board works on its bits with these same functions.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <cstring>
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
// Up to 64 bits as a number (bit 0 of the range in bit 0). Inline: registers and node
// words go through these on every scan, on both sides of the cable.
inline u64 scx_get_bits(const u8* bits, u64 offset, u32 n);
inline void scx_set_bits(u8* bits, u64 offset, u32 n, u64 value);
// True when the n bits of both ranges are equal.
DORV_API bool scx_equal_bits(const u8* a, u64 a_offset, const u8* b, u64 b_offset, u64 n);

// Bytes holding `n_bits` of `value` (tests and logs).
DORV_API std::vector<u8> scx_bits_of(u64 value, u32 n_bits);

namespace scx_bits_detail {
// The n bytes (1 to 8) at p as one little-endian word, touching no other byte: two
// loads that may overlap, whose shared bytes land on the same bits.
inline u64 load_bytes(const u8* p, u32 n)
{
    if (n >= 4) {
        u32 lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | (static_cast<u64>(hi) << (8 * (n - 4)));
    }
    if (n >= 2) {
        u16 lo, hi;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + n - 2, 2);
        return lo | (static_cast<u64>(hi) << (8 * (n - 2)));
    }
    return p[0];
}

inline void store_bytes(u8* p, u32 n, u64 v)
{
    if (n >= 4) {
        const u32 hi = static_cast<u32>(v >> (8 * (n - 4)));
        const u32 lo = static_cast<u32>(v);
        std::memcpy(p + n - 4, &hi, 4);
        std::memcpy(p, &lo, 4);
    } else if (n >= 2) {
        const u16 hi = static_cast<u16>(v >> (8 * (n - 2)));
        const u16 lo = static_cast<u16>(v);
        std::memcpy(p + n - 2, &hi, 2);
        std::memcpy(p, &lo, 2);
    } else {
        p[0] = static_cast<u8>(v);
    }
}
}  // namespace scx_bits_detail

// A range over nine bytes (64 bits not byte-aligned), a byte at a time.
DORV_API void scx_set_bits_wide(u8* bits, u64 offset, u32 n, u64 value);

inline u64 scx_get_bits(const u8* bits, u64 offset, u32 n)
{
    if (n > 64) n = 64;
    if (n == 0) return 0;
    // Whole bytes at a time: at most nine bytes hold 64 bits at any offset.
    const u8* p = bits + offset / 8;
    const unsigned sh = offset & 7;
    const u32 n_bytes = (sh + n + 7) / 8;
    u64 v = scx_bits_detail::load_bytes(p, n_bytes < 8 ? n_bytes : 8);
    v >>= sh;
    if (n_bytes == 9) v |= static_cast<u64>(p[8]) << (64 - sh);  // sh > 0 here
    return n == 64 ? v : v & ((u64{1} << n) - 1);
}

inline void scx_set_bits(u8* bits, u64 offset, u32 n, u64 value)
{
    if (n > 64) n = 64;
    if (n == 0) return;
    u8* p = bits + offset / 8;
    const unsigned sh = offset & 7;
    if (const u32 n_bytes = (sh + n + 7) / 8; n_bytes <= 8) {
        // The bytes the range touches as one word, merged under a mask.
        const u64 mask = scx_ones(n) << sh;
        scx_bits_detail::store_bytes(p, n_bytes, (scx_bits_detail::load_bytes(p, n_bytes) & ~mask) | ((value << sh) & mask));
        return;
    }
    scx_set_bits_wide(bits, offset, n, value);
}
