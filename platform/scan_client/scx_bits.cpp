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
}  // namespace

void scx_copy_bits(u8* dst, u64 dst_offset, const u8* src, u64 src_offset, u64 n)
{
    // Whole bytes on both sides (a data word, a byte buffer): plain byte copies.
    if (((dst_offset | src_offset | n) & 7) == 0) {
        u8* d = dst + dst_offset / 8;
        const u8* s = src + src_offset / 8;
        if (n <= 64) {
            if (n != 0) scx_bits_detail::store_bytes(d, static_cast<u32>(n / 8), scx_bits_detail::load_bytes(s, static_cast<u32>(n / 8)));
        } else {
            std::memcpy(d, s, n / 8);
        }
        return;
    }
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

void scx_set_bits_wide(u8* bits, u64 offset, u32 n, u64 value)
{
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
