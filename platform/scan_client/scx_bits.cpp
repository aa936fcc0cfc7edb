#include "scan_client/scx_bits.h"

#include "scan_client/scan_client.h"

#include <algorithm>
#include <cstring>

namespace {
u64 load64(const u8* p)
{
    u64 v;
    std::memcpy(&v, p, sizeof v);
    return v;  // the build targets little-endian hosts only
}
void store64(u8* p, u64 v) { std::memcpy(p, &v, sizeof v); }

// The n bytes (1 to 8) at p as one little-endian word, touching no other byte: two
// loads that may overlap, whose shared bytes land on the same bits.
u64 load_bytes(const u8* p, u32 n)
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

void store_bytes(u8* p, u32 n, u64 v)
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
}  // namespace

void scx_copy_bits(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u64 n)
{
    // A register or a node word: one read and one masked write.
    if (n <= 64) {
        if (n != 0) scx_set_bits(dst, dst_offset, static_cast<u32>(n), scx_get_bits(src, src_offset, static_cast<u32>(n)));
        return;
    }
    // Bring the destination to a byte boundary with one masked store: short scans (a
    // node's data word) are mostly head and tail.
    if (n != 0 && (dst_offset & 7) != 0) {
        const u32 take = static_cast<u32>(std::min<u64>(n, 8 - (dst_offset & 7)));
        scx_set_bits(dst, dst_offset, take, scx_get_bits(src, src_offset, take));
        dst_offset += take;
        src_offset += take;
        n -= take;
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
    if (const u32 rest = static_cast<u32>(n - done); rest != 0)
        scx_set_bits(dst, dst_offset + done, rest, scx_get_bits(src, src_offset + done, rest));
}

void scx_copy_bits_from_runs(u8* dst, u64 dst_offset, const SCX_BIT_RUN* runs, u32 n_runs, u64 src_offset, u64 n)
{
    u64 run_start = 0;
    for (u32 r = 0; r < n_runs && n != 0; ++r) {
        const SCX_BIT_RUN& run = runs[r];
        const u64 run_end = run_start + run.n_bits;
        if (src_offset < run_end) {
            const u64 take = std::min(n, run_end - src_offset);
            scx_copy_bits(dst, dst_offset, run.data, run.offset + (src_offset - run_start), take);
            dst_offset += take;
            src_offset += take;
            n -= take;
        }
        run_start = run_end;
    }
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
    if (n > 64) n = 64;
    if (n == 0) return 0;
    // Whole bytes at a time: at most nine bytes hold 64 bits at any offset.
    const u8* p = bits + offset / 8;
    const unsigned sh = offset & 7;
    const u64 n_bytes = (sh + n + 7) / 8;
    u64 v = load_bytes(p, static_cast<u32>(std::min<u64>(n_bytes, 8)));
    v >>= sh;
    if (n_bytes == 9) v |= static_cast<u64>(p[8]) << (64 - sh);  // sh > 0 here
    return n == 64 ? v : v & ((u64{1} << n) - 1);
}

void scx_set_bits(u8* bits, u64 offset, u32 n, u64 value)
{
    if (n > 64) n = 64;
    if (n == 0) return;
    u8* p = bits + offset / 8;
    const unsigned sh = offset & 7;
    if (const u32 n_bytes = (sh + n + 7) / 8; n_bytes <= 8) {
        // The bytes the range touches as one word, merged under a mask.
        const u64 mask = scx_ones(n) << sh;
        store_bytes(p, n_bytes, (load_bytes(p, n_bytes) & ~mask) | ((value << sh) & mask));
        return;
    }
    for (u32 i = 0; i < n;) {
        const u64 pos = offset + i;
        const unsigned sh = pos & 7;
        const u32 take = std::min<u32>(8 - sh, n - i);
        const u8 mask = static_cast<u8>(((1u << take) - 1) << sh);
        const u8 part = static_cast<u8>(((value >> i) << sh) & mask);
        bits[pos >> 3] = static_cast<u8>((bits[pos >> 3] & ~mask) | part);
        i += take;
    }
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
