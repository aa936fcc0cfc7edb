/*
 * Checks the bit-buffer helpers on plain byte vectors, with bit 0 as the low bit of byte 0. Bulk
 * copies are compared with a loop of single-bit reads and writes, so that loop is the reference
 * for every alignment. The other tests use exact-size buffers and worked constants.
 */
#include "virtual_board/vb_bits.h"

#include <gtest/gtest.h>

#include <random>

TEST(BitBuffers, CopyMatchesABitByBitCopyAtEveryAlignment)
{
    std::mt19937 rng(7);
    std::vector<u8> src(64);
    for (auto& b : src) b = static_cast<u8>(rng());
    for (u64 src_off : {0u, 1u, 7u, 8u, 13u})
        for (u64 dst_off : {0u, 3u, 8u, 9u})
            for (u64 n : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 130u, 300u}) {
                // Both start as 0xA5, so comparing whole buffers also exposes a copy that disturbs
                // bits outside its range; 64 bytes hold the furthest bit, 13 + 300.
                std::vector<u8> fast(64, 0xA5), slow(64, 0xA5);
                vb_copy_bits(fast.data(), dst_off, src.data(), src_off, n);
                for (u64 i = 0; i < n; ++i) vb_set_bit(slow.data(), dst_off + i, vb_get_bit(src.data(), src_off + i));
                EXPECT_EQ(fast, slow) << "src " << src_off << " dst " << dst_off << " n " << n;
            }
}

TEST(BitBuffers, CopyReadsNothingPastTheSourceRange)
{
    // A source of exactly the bytes the range needs; the sanitizer run catches over-reads.
    for (u64 off : {0u, 1u, 5u})
        for (u64 n : {64u, 72u, 129u, 512u}) {
            // Rounded up to whole bytes: offset 1 with 64 bits gives 9, so a word straddles nine
            // bytes with none spare.
            std::vector<u8> src((off + n + 7) / 8, 0xFF);
            std::vector<u8> dst((n + 7) / 8 + 1, 0);
            vb_copy_bits(dst.data(), 0, src.data(), off, n);
            for (u64 i = 0; i < n; ++i) ASSERT_TRUE(vb_get_bit(dst.data(), i));
        }
}

TEST(BitBuffers, NumbersAndFills)
{
    std::vector<u8> b(8, 0);
    vb_set_bits(b.data(), 5, 12, 0xABC);
    EXPECT_EQ(vb_get_bits(b.data(), 5, 12), 0xABCu);
    vb_fill_bits(b.data(), 3, 40, true);
    // Bits 3 to 42 are ones, covering the earlier field at 5 to 16; bits 0 to 2 and 43 to 47 stay
    // zero.
    EXPECT_EQ(vb_get_bits(b.data(), 0, 48), 0x07FFFFFFFFF8u);
    EXPECT_EQ(vb_bits_of(0x9, 4), std::vector<u8>{0x09});
}

TEST(BitBuffers, OnesOfARegisterOfOneToSixtyFourBits)
{
    // 64 is the edge case, since shifting a u64 by its full width is undefined.
    const struct {
        u32 n;
        u64 ones;
    } cases[] = {{1, 0x1}, {7, 0x7F}, {8, 0xFF}, {33, 0x1FFFFFFFFull}, {63, 0x7FFFFFFFFFFFFFFFull}, {64, ~u64{0}}};
    for (const auto& c : cases) {
        EXPECT_EQ(vb_ones_nonzero(c.n), c.ones) << c.n << " bits";
        EXPECT_EQ(vb_ones(c.n), c.ones) << c.n << " bits";
    }
}
