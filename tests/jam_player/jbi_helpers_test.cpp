// The byte-level helpers of the player in the programming-file library.
#include "jbc_builder.h"

#include "prog_fileio/jbi_header.h"
#include "prog_fileio/jbi_helpers.h"
#include "prog_fileio/jbi_jtag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <string>
#include <cstring>

namespace {

TEST(JbiHelpers, NumbersToAndFromText)
{
    const std::pair<const char*, i32> to_number[] = {
        {"0", 0},       {"6000000", 6000000}, {"-42", -42}, {"  +17", 17},     {"12abc", 12},
        {"abc", 0},     {"", 0},              {"2147483647", INT32_MAX},        {"-2147483648", INT32_MIN},
    };
    for (const auto& [text, value] : to_number)
        EXPECT_EQ(jbi_atol(text), value) << text;
    EXPECT_EQ(jbi_atol(nullptr), 0);

    const std::pair<i32, const char*> to_text[] = {
        {0, "0"}, {7, "7"}, {-12, "-12"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (const auto& [value, text] : to_text) {
        char buffer[12];
        jbi_ltoa(buffer, value);
        EXPECT_STREQ(buffer, text);
    }
}

TEST(JbiHelpers, Texts)
{
    EXPECT_EQ(jbi_strlen(""), 0u);
    EXPECT_EQ(jbi_strlen("DO_PROGRAM"), 10u);
    EXPECT_EQ(jbi_stricmp("Set_Ncs", "SET_NCS"), 0);
    EXPECT_LT(jbi_stricmp("ABC", "abd"), 0);
    EXPECT_GT(jbi_stricmp("abc", "AB"), 0);
    EXPECT_NE(jbi_stricmp("KEY_PROGRAM", "KEY_PROGRAMS"), 0);
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    jbi_strncpy(buffer, "NEED_FREQUENCY_CONTROL", sizeof buffer);
    EXPECT_STREQ(buffer, "NEED_FR");
    jbi_strncpy(buffer, "0", sizeof buffer);
    EXPECT_STREQ(buffer, "0");
}

TEST(JbiHelpers, ScanWordsAreLittleEndianAndFileWordsBigEndian)
{
    u8 bytes[4];
    jbi_make_dword(bytes, 0x12345678);
    EXPECT_EQ(bytes[0], 0x78);
    EXPECT_EQ(bytes[3], 0x12);
    EXPECT_EQ(jbi_get_dword(bytes), 0x12345678u);
    EXPECT_EQ(jbi_get_be32(bytes), 0x78563412u);
}

TEST(JbiNotes, FoundByKeyWhateverItsCase)
{
    const auto image = jbc_assemble(R"(
        .format 2
        .note DEVICE "MVX100"
        .note NOM_FREQUENCY "6000000"
        .note NEED_FREQUENCY_CONTROL "1"
        .action A P
        .procedure P
        RET
    )");
    char value[1024];
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(image.data(), static_cast<u32>(image.size()), "nom_frequency", value,
                                           sizeof value),
              0);
    EXPECT_STREQ(value, "6000000");
    char small[4];
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(image.data(), static_cast<u32>(image.size()), "DEVICE", small, sizeof small),
              0);
    EXPECT_STREQ(small, "MVX");
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(image.data(), static_cast<u32>(image.size()), "MIN_FREQUENCY", value,
                                           sizeof value),
              PGMIO_JBI_JTAG::NOTE_NOT_FOUND);

    // A note whose value lies outside the image is a broken file, not a missing key.
    std::vector<u8> broken = image;
    jbc_put_be32(broken, jbc_layout(broken).note_table + 4, 0x00FFFFFF);
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(broken.data(), static_cast<u32>(broken.size()), "DEVICE", value,
                                           sizeof value),
              4);
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(image.data(), 40, "DEVICE", value, sizeof value), 2);

    // Keys and values count from the note strings (header word 8 + d), which need
    // not be the string table: move that base one byte back and the offsets one on.
    std::vector<u8> moved = image;
    const JBC_LAYOUT l = jbc_layout(moved);
    jbc_put_be32(moved, 8 + 8 * l.format_bit, l.string_table - 1);
    for (u32 i = 0; i < 3; ++i)
        for (u32 field = 0; field < 8; field += 4) {
            const u32 at = l.note_table + 8 * i + field;
            jbc_put_be32(moved, at, jbc_get_be32(moved, at) + 1);
        }
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(moved.data(), static_cast<u32>(moved.size()), "DEVICE", value,
                                           sizeof value),
              0);
    EXPECT_STREQ(value, "MVX100");
}

TEST(JbiUncompress, UnpacksWhatTheBuilderPacks)
{
    std::vector<std::vector<u8>> inputs;
    inputs.push_back({0x42});
    inputs.push_back(std::vector<u8>(5000, 0xFF));
    std::vector<u8> mixed;
    for (int i = 0; i < 3000; ++i)
        mixed.push_back(static_cast<u8>((i % 13 == 0) ? i : (i / 7) & 0x0F));
    inputs.push_back(mixed);
    std::vector<u8> noise;
    u32 x = 12345;
    for (int i = 0; i < 700; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<u8>(x >> 16));
    }
    inputs.push_back(noise);
    std::vector<u8> large(200000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<u8>((i / 3) % 251 ^ (i % 4096 < 2048 ? 0 : i >> 8));
    inputs.push_back(large);
    for (const auto& input : inputs) {
        const std::vector<u8> packed = jbc_compress(input);
        std::vector<u8> out(input.size(), 0);
        EXPECT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(packed.data(), static_cast<u32>(packed.size()), out.data(),
                                                 static_cast<u32>(out.size())),
                  input.size());
        EXPECT_EQ(out, input);
        EXPECT_LE(input.size(), PGMIO_JBI_JTAG::max_uncompressed_size(static_cast<u32>(packed.size())));
    }
    EXPECT_LT(jbc_compress(inputs[1]).size(), 200u);
}

// Arbitrary bytes as a compressed array never write past the room given nor report
// more than the length word.
TEST(JbiUncompress, ArbitraryStreamsStayInsideTheirBuffer)
{
    u32 x = 99;
    for (int round = 0; round < 2000; ++round) {
        std::vector<u8> in(4 + round % 61);
        for (u8& b : in) {
            x = x * 1103515245u + 12345u;
            b = static_cast<u8>(x >> 16);
        }
        in[1] = in[2] = in[3] = 0;  // lengths up to 255
        const u32 room = static_cast<u32>(round % 300);
        std::vector<u8> out(room);
        const u32 produced = PGMIO_JBI_JTAG::jbi_uncompress(in.data(), static_cast<u32>(in.size()), out.data(), room,
                                                            static_cast<u32>(round & 1));
        EXPECT_LE(produced, std::min<u32>(room, in[0]));
    }
}

// Hand-packed streams of the published layout: the length word least significant
// byte first, three-byte literal items, copies of (distance, length) whose distance
// field is as wide as the bytes produced so far.
TEST(JbiUncompress, ReadsTheFormatsItemsBitByBit)
{
    struct BITS {
        std::vector<u8> bytes;
        u32 used = 0;
        void put(u32 value, u32 width)
        {
            for (u32 i = 0; i < width; ++i, ++used) {
                if (used % 8 == 0)
                    bytes.push_back(0);
                bytes.back() |= static_cast<u8>(((value >> i) & 1u) << (used % 8));
            }
        }
    };
    // "ABCABCABCX": a literal item ABC, a copy of distance 3 and length 6 (the
    // distance field is 2 bits wide after 3 bytes), a literal item X plus padding.
    BITS bits;
    bits.put(0, 1);
    for (u8 c : {'A', 'B', 'C'})
        bits.put(c, 8);
    bits.put(1, 1);
    bits.put(3, 2);
    bits.put(6, 8);
    bits.put(0, 1);
    for (u8 c : {'X', '\0', '\0'})
        bits.put(c, 8);
    std::vector<u8> packed = {10, 0, 0, 0};
    packed.insert(packed.end(), bits.bytes.begin(), bits.bytes.end());
    std::vector<u8> out(16, 0xEE);
    ASSERT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(packed.data(), static_cast<u32>(packed.size()), out.data(), 16), 10u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 10), "ABCABCABCX");
    EXPECT_EQ(out[10], 0xEE) << "padding of the last literal item is dropped";

    // The distance field stops growing at the window: 14 bits in format 1 (8192),
    // 13 bits in format 2 (8191), once 8192 bytes have been produced.
    for (u32 format_bit : {0u, 1u}) {
        SCOPED_TRACE(format_bit == 0 ? "format 1" : "format 2");
        const u32 window = PGMIO_JBI_JTAG::window(format_bit);
        BITS stream;
        std::vector<u8> expected;
        while (expected.size() < 8193) {
            stream.put(0, 1);
            for (u32 k = 0; k < 3; ++k) {
                const u8 byte = static_cast<u8>(expected.size() * 7 + 1);
                stream.put(byte, 8);
                expected.push_back(byte);
            }
        }
        const u32 distance = window;
        stream.put(1, 1);
        stream.put(distance, static_cast<u32>(std::bit_width(window)));
        stream.put(4, 8);
        for (u32 k = 0; k < 4; ++k)
            expected.push_back(expected[expected.size() - distance]);
        std::vector<u8> block(4);
        jbc_put_le32(block, 0, static_cast<u32>(expected.size()));
        block.insert(block.end(), stream.bytes.begin(), stream.bytes.end());
        std::vector<u8> unpacked(expected.size());
        EXPECT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(block.data(), static_cast<u32>(block.size()), unpacked.data(),
                                                 static_cast<u32>(unpacked.size()), format_bit),
                  expected.size());
        EXPECT_EQ(unpacked, expected);
        // The builder packs to the same layout.
        const std::vector<u8> rebuilt = jbc_compress(expected, format_bit);
        std::vector<u8> again(expected.size());
        EXPECT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(rebuilt.data(), static_cast<u32>(rebuilt.size()), again.data(),
                                                 static_cast<u32>(again.size()), format_bit),
                  expected.size());
        EXPECT_EQ(again, expected);
    }
}

TEST(JbiUncompress, ShortOrBrokenStreamsProduceLess)
{
    const std::vector<u8> input(1000, 0x5A);
    const std::vector<u8> packed = jbc_compress(input);
    std::vector<u8> out(input.size());
    EXPECT_LT(PGMIO_JBI_JTAG::jbi_uncompress(packed.data(), static_cast<u32>(packed.size() / 2), out.data(),
                                             static_cast<u32>(out.size())),
              input.size());
    // A copy as the very first item has nothing to copy from.
    const u8 copy_first[] = {10, 0, 0, 0, 0x01, 0xFF, 0xFF};
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(copy_first, sizeof copy_first, out.data(), 10), 0u);
    // An unpacked length beyond the room given is refused before anything is written.
    const std::vector<u8> long_copy = jbc_compress(std::vector<u8>(300, 7));
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(long_copy.data(), static_cast<u32>(long_copy.size()), out.data(), 100),
              0u);
    // A copy reaching past the unpacked length is refused whole.
    std::vector<u8> overlong = jbc_compress(std::vector<u8>(300, 7));
    jbc_put_le32(overlong, 0, 100);
    EXPECT_LT(PGMIO_JBI_JTAG::jbi_uncompress(overlong.data(), static_cast<u32>(overlong.size()), out.data(), 1000),
              100u);
}

}  // namespace
