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

}  // namespace
