// The assembler's numbers: the bases the text may use, and words that are not numbers;
// where the arrays' data land in the data section.
#include "prog_fileio/jbi_assembler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JbcAssemblerNumbers, DecimalHexOctalAndNegativeValues)
{
    const std::vector<u8> image = jbc_assemble(".format 1\n"
                                               ".integer A = 1234\n"
                                               ".integer B = 0x1F\n"
                                               ".integer C = 017\n"
                                               ".integer D = -2\n");
    const JBC_LAYOUT layout = jbc_layout(image);
    // Format-1 symbol records: attributes, a two-byte name, value, size.
    const u32 expected[] = {1234, 0x1F, 15, 0xFFFFFFFE};
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(jbc_get_be32(image, layout.symbol_table + 11 * i + 3), expected[i]) << i;
}

TEST(JbcAssemblerNumbers, WordsThatAreNotWholeNumbersAreRefused)
{
    for (const char* word : {"12abc", "0x", "99999999999999999999", "1.5", "-"}) {
        std::vector<u8> image;
        std::string error;
        EXPECT_FALSE(jbc_try_assemble(std::string(".format 1\n.integer A = ") + word + "\n", {}, &image, &error))
            << word;
        EXPECT_EQ(error, std::string("line 2: number expected: ") + word);
    }
}

// Arrays given as data blocks and as byte lists share one data section in text order;
// a block shorter than its array is padded with zeros, one longer is kept whole, and
// the code follows the data.
TEST(JbcAssemblerNumbers, ArraysLandInTheDataSectionInTextOrder)
{
    const JBC_BLOBS blobs = {{"a", {0xA0, 0xA1, 0xA2}}, {"c", {0xC0, 0xC1, 0xC2}}};
    const std::vector<u8> image = jbc_assemble(".format 2\n"
                                               ".boolean_array A 32 = @a\n"
                                               ".boolean_array B 16 = 1 2\n"
                                               ".boolean_array C 12 = @c\n"
                                               ".boolean_array D 8\n"
                                               ".action RUN P\n"
                                               ".procedure P\n"
                                               "    PSHL 0\n"
                                               "    EXIT\n",
                                               blobs);
    const JBC_LAYOUT layout = jbc_layout(image);
    ASSERT_EQ(layout.code_section, layout.data_section + 9);
    const std::vector<u8> data(image.begin() + layout.data_section, image.begin() + layout.code_section);
    EXPECT_EQ(data, (std::vector<u8>{0xA0, 0xA1, 0xA2, 0x00, 0x01, 0x02, 0xC0, 0xC1, 0xC2}));
    // Format-2 symbol records: attributes, a four-byte name, value (the data offset), size.
    const u32 offsets[] = {0, 4, 6};
    const u32 sizes[] = {32, 16, 12, 8};
    for (u32 i = 0; i < 4; ++i) {
        if (i < 3) {
            EXPECT_EQ(jbc_get_be32(image, layout.symbol_table + 13 * i + 5), offsets[i]) << i;
        }
        EXPECT_EQ(jbc_get_be32(image, layout.symbol_table + 13 * i + 9), sizes[i]) << i;
    }
    EXPECT_GT(layout.code_end, layout.code_section);
    EXPECT_EQ(layout.code_end, image.size());
}

}  // namespace
