// The assembler's numbers: the bases the text may use, and words that are not numbers.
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

}  // namespace
