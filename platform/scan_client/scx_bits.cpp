#include "scan_client/scx_bits.h"

#include <cstring>

namespace {
u64 load64(const u8* p)
{
    u64 v;
    std::memcpy(&v, p, sizeof v);
    return v;  // the build targets little-endian hosts only
}
void store64(u8* p, u64 v) { std::memcpy(p, &v, sizeof v); }
}  // namespace

void scx_copy_bits(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u64 n)
{
    // Bring the destination to a byte boundary one bit at a time.
    while (n != 0 && (dst_offset & 7) != 0) {
        scx_set_bit(dst, dst_offset++, scx_get_bit(src, src_offset++));
        --n;
    }
    if (n == 0) return;
    u8* d = dst + dst_offset / 8;
    const u8* s = src + src_offset / 8;
    const unsigned sh = src_offset & 7;
    const u64 whole_bytes = n / 8;
    if (sh == 0) {
        std::memcpy(d, s, whole_bytes);
    } else {
        u64 i = 0;
        // Each output word needs the source bytes i..i+8; byte i+8 holds source bits
        // that are still inside the copied range while i + 8 <= whole_bytes.
        for (; i + 8 <= whole_bytes; i += 8)
            store64(d + i, (load64(s + i) >> sh) | (static_cast<u64>(s[i + 8]) << (64 - sh)));
        for (; i < whole_bytes; ++i) d[i] = static_cast<u8>((s[i] >> sh) | (s[i + 1] << (8 - sh)));
    }
    const u64 done = whole_bytes * 8;
    for (u64 k = done; k < n; ++k) scx_set_bit(dst, dst_offset + k, scx_get_bit(src, src_offset + k));
}

void scx_fill_bits(u8* dst, u64 dst_offset, u64 n, bool value)
{
    while (n != 0 && (dst_offset & 7) != 0) {
        scx_set_bit(dst, dst_offset++, value);
        --n;
    }
    std::memset(dst + dst_offset / 8, value ? 0xFF : 0x00, n / 8);
    for (u64 k = n / 8 * 8; k < n; ++k) scx_set_bit(dst, dst_offset + k, value);
}

u64 scx_get_bits(const u8* bits, u64 offset, u32 n)
{
    u64 v = 0;
    for (u32 i = 0; i < n && i < 64; ++i) v |= static_cast<u64>(scx_get_bit(bits, offset + i)) << i;
    return v;
}

void scx_set_bits(u8* bits, u64 offset, u32 n, u64 value)
{
    for (u32 i = 0; i < n && i < 64; ++i) scx_set_bit(bits, offset + i, (value >> i) & 1u);
}

bool scx_equal_bits(const u8* a, u64 a_offset, const u8* b, u64 b_offset, u64 n)
{
    for (u64 i = 0; i < n; ++i)
        if (scx_get_bit(a, a_offset + i) != scx_get_bit(b, b_offset + i)) return false;
    return true;
}

std::vector<u8> scx_bits_of(u64 value, u32 n_bits)
{
    std::vector<u8> out(scx_bytes_for_bits(n_bits), 0);
    scx_set_bits(out.data(), 0, n_bits, value);
    return out;
}
