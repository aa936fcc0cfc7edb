// Big blocks for model storage: every size holds all its bytes, apart from the others'.
#include "virtual_board/vb_big_block.h"

#include "base_types/base_types.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(BoardBigBlock, EverySizeIsWholeAndItsOwnAcrossTheHugePageBoundaries)
{
    // Below, at and past 2 MiB: a trimmed mapping that cut into a block, or two blocks
    // that overlapped, would fault or lose bytes here.
    const std::size_t sizes[] = {1, std::size_t{1} << 20, std::size_t{2} << 20, (std::size_t{2} << 20) + 1,
                                 (std::size_t{5} << 20) + 123};
    std::vector<std::pair<u8*, std::size_t>> blocks;
    for (std::size_t n : sizes) {
        u8* b = static_cast<u8*>(vb_big_block_allocate(n));
        ASSERT_NE(b, nullptr);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 7 + n);
        blocks.emplace_back(b, n);
    }
    for (auto [b, n] : blocks) {
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < n; ++i) wrong += b[i] != static_cast<u8>(i * 7 + n);
        EXPECT_EQ(wrong, 0u) << n;
        vb_big_block_free(b, n);
    }
    vb_big_block_free(nullptr, 1);
}
