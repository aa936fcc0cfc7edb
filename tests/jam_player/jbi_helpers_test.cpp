// The byte-level helpers of the player in the programming-file library.
#include "jbc_builder.h"

#include "prog_fileio/jbi_header.h"
#include "prog_fileio/jbi_helpers.h"
#include "prog_fileio/jbi_jtag.h"

#include <gtest/gtest.h>

#include <climits>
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
    const u32 note_table = jbc_get_be32(broken, 16);
    jbc_put_be32(broken, note_table + 4, 0x00FFFFFF);
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(broken.data(), static_cast<u32>(broken.size()), "DEVICE", value,
                                           sizeof value),
              4);
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(image.data(), 40, "DEVICE", value, sizeof value), 2);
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

TEST(JbiUncompress, ShortOrBrokenStreamsProduceLess)
{
    const std::vector<u8> input(1000, 0x5A);
    const std::vector<u8> packed = jbc_compress(input);
    std::vector<u8> out(input.size());
    EXPECT_LT(PGMIO_JBI_JTAG::jbi_uncompress(packed.data(), static_cast<u32>(packed.size() / 2), out.data(),
                                             static_cast<u32>(out.size())),
              input.size());
    // A copy as the very first item has nothing to copy from.
    const u8 copy_first[] = {0x01, 0xFF, 0xFF};
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(copy_first, sizeof copy_first, out.data(), 10), 0u);
    // A copy longer than the room left is refused whole.
    const std::vector<u8> long_copy = jbc_compress(std::vector<u8>(300, 7));
    EXPECT_LT(PGMIO_JBI_JTAG::jbi_uncompress(long_copy.data(), static_cast<u32>(long_copy.size()), out.data(), 100),
              101u);
}

}  // namespace
