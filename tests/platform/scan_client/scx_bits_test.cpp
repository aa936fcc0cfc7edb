// Bit copies against a one-bit-at-a-time reference, over every alignment of source and
// destination and lengths around byte and word boundaries: the copy writes exactly the
// n bits asked and leaves every other destination bit as it was.
#include "scan_client/scx_bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<u8> pattern(size_t bytes, u32 seed)
{
    std::vector<u8> v(bytes);
    u32 x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>(x >> 16);
    }
    return v;
}

TEST(ScxBits, CopyMatchesABitByBitCopyAtEveryAlignment)
{
    constexpr size_t BYTES = 40;
    const std::vector<u8> src = pattern(BYTES, 7);
    for (u64 src_offset = 0; src_offset < 16; ++src_offset)
        for (u64 dst_offset = 0; dst_offset < 16; ++dst_offset)
            for (u64 n : {0, 1, 2, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 71, 72, 73, 127, 129, 200}) {
                std::vector<u8> expected = pattern(BYTES, 99);
                std::vector<u8> got = expected;
                for (u64 i = 0; i < n; ++i)
                    expected[(dst_offset + i) / 8] = static_cast<u8>(
                        (expected[(dst_offset + i) / 8] & ~(1u << ((dst_offset + i) % 8))) |
                        (((src[(src_offset + i) / 8] >> ((src_offset + i) % 8)) & 1u) << ((dst_offset + i) % 8)));
                scx_copy_bits(got.data(), dst_offset, src.data(), src_offset, n);
                ASSERT_EQ(got, expected) << "src_offset " << src_offset << " dst_offset " << dst_offset << " n " << n;
            }
}

// The source range ends exactly at the end of its buffer: nothing past it is read (the
// sanitizer build catches a read beyond).
TEST(ScxBits, CopyReadsNothingPastTheSourceRange)
{
    for (u64 src_offset = 0; src_offset < 8; ++src_offset)
        for (u64 n = 1; n <= 80; ++n) {
            const u64 bytes = (src_offset + n + 7) / 8;
            const std::vector<u8> all = pattern(bytes, 3);
            std::vector<u8> src(all.begin(), all.end());  // exactly sized
            std::vector<u8> dst(16, 0);
            scx_copy_bits(dst.data(), 3, src.data(), src_offset, n);
            for (u64 i = 0; i < n; ++i)
                ASSERT_EQ(scx_get_bit(dst.data(), 3 + i), scx_get_bit(src.data(), src_offset + i));
        }
}

// Up to 64 bits read and written as a number at every alignment, in buffers sized to the
// range exactly (the sanitizer build catches a byte touched past it): the value comes
// back, and every other bit of the buffer stays as it was.
TEST(ScxBits, SetAndGetTouchExactlyTheirRange)
{
    for (u64 offset = 0; offset < 8; ++offset)
        for (u32 n = 1; n <= 64; ++n) {
            const u64 bytes = (offset + n + 7) / 8;
            const std::vector<u8> before = pattern(bytes, 11 + n);
            std::vector<u8> bits = before;
            const u64 value = 0x9E3779B97F4A7C15ull * (offset + n);
            scx_set_bits(bits.data(), offset, n, value);
            for (u64 i = 0; i < bytes * 8; ++i) {
                const bool inside = i >= offset && i < offset + n;
                const bool want = inside ? ((value >> (i - offset)) & 1u) != 0 : scx_get_bit(before.data(), i);
                ASSERT_EQ(scx_get_bit(bits.data(), i), want) << "offset " << offset << " n " << n << " bit " << i;
            }
            ASSERT_EQ(scx_get_bits(bits.data(), offset, n), value & scx_ones(n)) << "offset " << offset << " n " << n;
        }
}

}  // namespace
