// A node register read and written whole: the same bits as the board's bit-range
// calls at offset 0, for every length a node register of up to 64 bits can have, with
// the bits above the length in the top byte left alone.
#include "virtual_board/hub/vb_register_word.h"
#include "virtual_board/vb_bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr u64 PATTERN = 0xC3A5'96F0'1E2D'3B4Cull;

TEST(VbRegisterWord, ReadsTheBitsOfEveryLength)
{
    // Bytes beyond the register's own hold ones: a read must not take them in.
    std::vector<u8> buffer(9, 0xFF);
    for (u32 i = 0; i < 8; ++i) buffer[i] = static_cast<u8>(PATTERN >> (8 * i));
    for (u32 length = 1; length <= 64; ++length) {
        const u64 expected = length == 64 ? PATTERN : PATTERN & ((u64{1} << length) - 1);
        EXPECT_EQ(vb_register_word(buffer.data(), length), expected) << length << " bits";
        EXPECT_EQ(vb_register_word(buffer.data(), length), vb_get_bits(buffer.data(), 0, length)) << length << " bits";
    }
}

TEST(VbRegisterWord, WritesTheBitsOfEveryLengthAndKeepsTheRestOfTheTopByte)
{
    for (u32 length = 1; length <= 64; ++length) {
        for (const u8 fill : {u8{0x00}, u8{0xFF}, u8{0x5A}}) {
            std::vector<u8> written(9, fill);
            std::vector<u8> reference(9, fill);
            vb_set_register_word(written.data(), length, PATTERN);
            vb_set_bits(reference.data(), 0, length, PATTERN);
            EXPECT_EQ(written, reference) << length << " bits over 0x" << std::hex << u32{fill};
            // The register's bits, and nothing past its last byte.
            const u32 bytes = (length + 7) / 8;
            for (u32 i = bytes; i < 9; ++i) EXPECT_EQ(written[i], fill) << length << " bits, byte " << i;
        }
    }
}

}  // namespace
