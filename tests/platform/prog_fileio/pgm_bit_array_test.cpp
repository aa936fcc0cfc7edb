/*
 * Pins down the bit order, sizing and padding rules of PGM_BIT_ARRAY. Arrays are built from a
 * size, a value or raw bytes, changed in place, then read back by bit, byte, dword and hex text.
 * Several checks rest on one invariant: bits of the last byte beyond the size are 0. Copying and
 * comparing are driven by tables whose rows cover byte-aligned and unaligned positions.
 */
#include "prog_fileio/pgm_bit_array.h"

#include <gtest/gtest.h>

namespace {

TEST(PgmBitArray, BitIIsInByteIOver8AtBitIMod8)
{
    struct CASE {
        u32 n_bits;
        u32 bit;
        u32 byte;
        u8 value;
    };
    // Bit 11 of 12 lies in byte 11 / 8 = 1 at position 11 % 8 = 3, hence 0x08. The 33-bit row
    // needs (33 + 7) / 8 = 5 bytes for one extra bit.
    const CASE cases[] = {{8, 0, 0, 0x01}, {8, 7, 0, 0x80}, {16, 8, 1, 0x01}, {12, 11, 1, 0x08}, {33, 32, 4, 0x01}};
    for (const auto& c : cases) {
        PGM_BIT_ARRAY a(c.n_bits);
        a.set_bit(c.bit);
        ASSERT_EQ(a.n_bytes(), (c.n_bits + 7) / 8);
        for (u32 b = 0; b < a.n_bytes(); ++b)
            EXPECT_EQ(a.bits()[b], b == c.byte ? c.value : 0) << "bit " << c.bit << " byte " << b;
        EXPECT_TRUE(a.get_bit(c.bit));
    }
}

TEST(PgmBitArray, ValuesGoInLeastSignificantBitFirst)
{
    const auto a = PGM_BIT_ARRAY::from_value(32, 0x12345678u);
    EXPECT_EQ(a.n_bits(), 32u);
    EXPECT_EQ(a.bits()[0], 0x78);
    EXPECT_EQ(a.bits()[3], 0x12);
    EXPECT_EQ(a.get_data_in_dword(), 0x12345678u);
    // The argument is the first bit to read: starting at bit 4 drops the low digit 8 and brings in
    // four zero bits at the top.
    EXPECT_EQ(a.get_data_in_dword(4), 0x01234567u);  // bits past the end read as 0
    EXPECT_EQ(a.to_hex(), "12345678");
    EXPECT_EQ(PGM_BIT_ARRAY::from_value(10, 0x3FF).to_hex(), "3FF");
    EXPECT_EQ(PGM_BIT_ARRAY::from_value(10, 0xFFFF).get_data_in_dword(), 0x3FFu);  // cut to the size
}

TEST(PgmBitArray, ResizeKeepsLowBitsAndClearsNewOnes)
{
    auto a = PGM_BIT_ARRAY::from_value(16, 0xFFFF);
    a.resize(5);
    EXPECT_EQ(a.n_bits(), 5u);
    EXPECT_EQ(a.bits()[0], 0x1F);  // bits past the size are 0 in the last byte
    // Growing must not bring back the ones cut off by resize(5), so the dword is 0x1F and not
    // 0xFFFF.
    a.resize(32);
    EXPECT_EQ(a.get_data_in_dword(), 0x1Fu);
    // At size 0 there is no buffer, so reads must give false and writes must do nothing.
    a.resize(0);
    EXPECT_EQ(a.bits(), nullptr);
    EXPECT_FALSE(a.get_bit(0));
    a.set_bit(3);  // ignored
    EXPECT_EQ(a.n_bits(), 0u);
}

TEST(PgmBitArray, FillAndClearKeepTheSize)
{
    PGM_BIT_ARRAY a(13);
    a.fill(true);
    EXPECT_EQ(a.bits()[0], 0xFF);
    EXPECT_EQ(a.bits()[1], 0x1F);
    a.clear();
    EXPECT_EQ(a.n_bits(), 13u);
    EXPECT_EQ(a.get_data_in_dword(), 0u);
}

TEST(PgmBitArray, CopyBitsAlignedAndUnaligned)
{
    const auto src = PGM_BIT_ARRAY::from_value(40, 0xA5C3F00FF1ull);
    struct CASE {
        u32 dst_first;
        u32 src_first;
        u32 n;
    };
    // Row {3, 5, 30} copies source bits 5 to 34 to bits 3 to 32. In the last row just ten bits
    // fit, so source bits 0 to 9 land in 30 to 39.
    const CASE cases[] = {{0, 0, 40}, {8, 16, 24}, {3, 5, 30}, {1, 0, 39}, {0, 7, 9}, {30, 0, 40 /* clipped */}};
    for (const auto& c : cases) {
        PGM_BIT_ARRAY dst(40);
        dst.copy_bits(c.dst_first, src, c.src_first, c.n);
        for (u32 k = 0; k < 40; ++k) {
            // The first test must come first: for k below dst_first the unsigned subtraction would
            // wrap. Bits outside the copied range are expected to be 0, as in the new array.
            const bool inside = k >= c.dst_first && k - c.dst_first < c.n && k - c.dst_first + c.src_first < 40;
            const bool expected = inside && src.get_bit(c.src_first + k - c.dst_first);
            ASSERT_EQ(dst.get_bit(k), expected) << "case " << c.dst_first << "/" << c.src_first << " bit " << k;
        }
    }
}

TEST(PgmBitArray, CompareUnderMask)
{
    struct CASE {
        const char* what;
        u32 n_a, n_b, n_mask;
        u64 a, b, mask;
        u32 n;
        bool equal;
        u32 first_difference;
    };
    // As a count, ~0u means the whole array; as a result, it means no difference. 0x1234 and
    // 0x1634 differ in 0x0400, which is bit 10. With a count of 15, bits 0 to 14 are compared, so
    // a difference in bit 15 goes unseen. A bit under the mask that b lacks counts as different
    // even though a holds 0 there.
    const CASE cases[] = {
        {"same", 16, 16, 16, 0x1234, 0x1234, 0xFFFF, ~0u, true, ~0u},
        {"differ outside mask", 16, 16, 16, 0x1234, 0x1235, 0xFFFE, ~0u, true, ~0u},
        {"differ inside mask", 16, 16, 16, 0x1234, 0x1634, 0xFFFF, ~0u, false, 10},
        {"bit count limits", 16, 16, 16, 0x1234, 0x9234, 0xFFFF, 15, true, ~0u},
        {"masked bit missing from b", 24, 16, 24, 0x0, 0x0, 0xFFFFFF, 24, false, 16},
        {"unmasked bit missing from b", 24, 16, 24, 0x0, 0x0, 0x00FFFF, 24, true, ~0u},
        {"long arrays, late difference", 64, 64, 64, 0, 1ull << 63, ~0ull, ~0u, false, 63},
        {"unaligned tail", 13, 13, 13, 0x0, 0x1000, 0x1FFF, ~0u, false, 12},
    };
    for (const auto& c : cases) {
        const auto a = PGM_BIT_ARRAY::from_value(c.n_a, c.a);
        const auto b = PGM_BIT_ARRAY::from_value(c.n_b, c.b);
        const auto m = PGM_BIT_ARRAY::from_value(c.n_mask, c.mask);
        EXPECT_EQ(PGM_BIT_ARRAY::compare(a, b, m, c.n), c.equal) << c.what;
        EXPECT_EQ(PGM_BIT_ARRAY::first_difference(a, b, m, c.n), c.first_difference) << c.what;
    }
}

TEST(PgmBitArray, FromBytesCopiesAndCutsPadding)
{
    const u8 data[] = {0xFF, 0xFF};
    const auto a = PGM_BIT_ARRAY::from_bytes(data, 12);
    EXPECT_EQ(a.bits()[1], 0x0F);
    EXPECT_EQ(PGM_BIT_ARRAY::from_bytes(nullptr, 0).n_bits(), 0u);
    // Equality with an array built from a value holds because the four spare bits of the second
    // byte were cleared.
    EXPECT_EQ(a, PGM_BIT_ARRAY::from_value(12, 0xFFF));
}

}  // namespace
