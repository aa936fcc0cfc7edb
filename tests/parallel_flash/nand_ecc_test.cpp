// The small-page error-correcting code: code bytes of known chunks, single-bit
// correction, the spare-area sequence, the page check; the table sort.
#include "parallel_flash/dorv_npfl_algorithm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ALG = DORV_NPFL_ALGORITHM;

std::vector<u8> code_of(const std::vector<u8>& chunk)
{
    u8 e[3];
    ALG::ecc_compute(chunk.data(), e);
    return {e[0], e[1], e[2]};
}

std::vector<u8> pattern(u32 n, u32 seed)
{
    std::vector<u8> out(n);
    for (u32 i = 0; i < n; ++i)
        out[i] = static_cast<u8>((i * 37 + seed * 11) ^ (i >> 3));
    return out;
}

TEST(NandEcc, CodesOfKnownChunks)
{
    EXPECT_EQ(code_of(std::vector<u8>(128, 0xFF)), (std::vector<u8>{0x00, 0x00, 0x00}));
    EXPECT_EQ(code_of(std::vector<u8>(128, 0x00)), (std::vector<u8>{0x00, 0x00, 0x00}));
    std::vector<u8> one(128, 0x00);
    one[0] = 0x01;
    EXPECT_EQ(code_of(one), (std::vector<u8>{0x55, 0x15, 0x54}));
    // Bit 7 of the last byte: every odd line parity and CP1, CP3, CP5.
    std::vector<u8> last(128, 0x00);
    last[127] = 0x80;
    EXPECT_EQ(code_of(last), (std::vector<u8>{0xAA, 0x2A, 0xA8}));
}

// The code as the parities are defined, bit by bit: LP(2j + 1) over the bytes whose index
// has bit j set, LP(2j) over the others; each CP over its columns of every byte.
std::vector<u8> code_by_definition(const std::vector<u8>& chunk)
{
    u32 lp = 0, cp = 0;
    for (u32 j = 0; j < 7; ++j)
        for (u32 i = 0; i < 128; ++i)
            for (u32 b = 0; b < 8; ++b)
                lp ^= ((chunk[i] >> b) & 1u) << (2 * j + ((i >> j) & 1u));
    const u32 columns[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
    for (u32 k = 0; k < 6; ++k)
        for (u32 i = 0; i < 128; ++i)
            for (u32 b = 0; b < 8; ++b)
                if ((columns[k] >> b) & 1u) cp ^= ((chunk[i] >> b) & 1u) << k;
    return {static_cast<u8>(lp & 0xFF), static_cast<u8>((lp >> 8) & 0x3F), static_cast<u8>(cp << 2)};
}

TEST(NandEcc, CodesOfManyChunksAreTheirParitiesByDefinition)
{
    u32 state = 12345;
    for (u32 n = 0; n < 64; ++n) {
        std::vector<u8> chunk(128);
        for (u8& b : chunk) {
            state = state * 1103515245u + 12345u;
            b = static_cast<u8>(state >> 16);
        }
        // Some chunks mostly erased, as pages are.
        if (n % 4 == 3)
            for (u32 i = 0; i < 120; ++i) chunk[(i * 7) % 128] = 0xFF;
        EXPECT_EQ(code_of(chunk), code_by_definition(chunk)) << "chunk " << n;
    }
}

TEST(NandEcc, SingleFlipIsFoundAndCorrected)
{
    const std::vector<u8> good = pattern(128, 1);
    const std::vector<u8> stored = code_of(good);
    std::vector<u8> bad = good;
    bad[77] ^= 1u << 5;
    const std::vector<u8> computed = code_of(bad);
    EXPECT_TRUE(ALG::ecc_check(stored.data(), computed.data(), bad.data()));
    EXPECT_EQ(bad, good);
}

TEST(NandEcc, TwoFlipsAreUncorrectableAFlipInTheCodeIsNot)
{
    const std::vector<u8> good = pattern(128, 2);
    const std::vector<u8> stored = code_of(good);
    std::vector<u8> bad = good;
    bad[0] ^= 0x01;
    bad[1] ^= 0x01;
    const std::vector<u8> computed = code_of(bad);
    EXPECT_FALSE(ALG::ecc_check(stored.data(), computed.data(), bad.data()));
    std::vector<u8> code_flip = stored;
    code_flip[2] ^= 0x10;
    std::vector<u8> same = good;
    EXPECT_TRUE(ALG::ecc_check(code_flip.data(), stored.data(), same.data()));
    EXPECT_EQ(same, good);
}

TEST(NandEcc, SpareSequenceOfASmallPage)
{
    std::vector<u8> page(512, 0x00);
    page[0] = 0x01;
    const std::vector<u8> expected = {0xFF, 0xFF, 0x55, 0x15, 0x54, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ALG::ecc_spare_sequence(page.data(), 512), expected);
}

TEST(NandEcc, PageCheckCorrectsAndRefuses)
{
    std::vector<u8> page = pattern(512, 3);
    const std::vector<u8> original = page;
    std::vector<u8> spare = ALG::ecc_spare_sequence(page.data(), 512);
    spare.resize(16, 0xFF);
    // One flip in each chunk: all corrected.
    for (u32 c = 0; c < 4; ++c)
        page[c * 128 + 5 * c + 1] ^= 1u << c;
    EXPECT_TRUE(ALG::ecc_page_check(page.data(), 512, spare.data(), 16));
    EXPECT_EQ(page, original);
    // An erased spare area is no code: accepted unchecked.
    std::vector<u8> erased(16, 0xFF);
    EXPECT_TRUE(ALG::ecc_page_check(page.data(), 512, erased.data(), 16));
    // A failing chunk is not rescued by a later chunk without a code.
    page[3] ^= 0x03;
    std::vector<u8> partial = spare;
    partial[9] = partial[10] = partial[11] = 0xFF;  // chunk 2 without a code
    EXPECT_FALSE(ALG::ecc_page_check(page.data(), 512, partial.data(), 16));
}

TEST(NandTable, SortMovesReplacementsWithTheirBadBlocks)
{
    std::vector<u32> bad = {700, 650, 12, 900, 13};
    std::vector<u32> replacement = {1001, 1000, 1002, 1003, 1004};
    ALG::quick_sort(bad.data(), replacement.data(), 0, 4);
    EXPECT_EQ(bad, (std::vector<u32>{12, 13, 650, 700, 900}));
    EXPECT_EQ(replacement, (std::vector<u32>{1002, 1004, 1000, 1001, 1003}));
}

}  // namespace
