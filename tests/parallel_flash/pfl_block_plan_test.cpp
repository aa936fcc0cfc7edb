// Where a block's data ends: past its last byte other than 0xFF, never before the step's
// address, whatever the distances to eight-byte steps.
#include "parallel_flash/dorv_pfl_block_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct DATA_END_CASE {
    u64 address;
    u64 block_end;
    std::vector<u64> data_at;  // bytes other than 0xFF
    u64 end;
};

TEST(PflBlockPlan, DataEndIsPastTheLastByteOtherThanBlank)
{
    const DATA_END_CASE cases[] = {
        {0, 64, {}, 0},             // a blank block
        {3, 64, {}, 3},             // a blank rest from an odd address
        {0, 64, {63}, 64},          // data in the last byte
        {0, 64, {0}, 1},            // data in the first byte only
        {5, 61, {5}, 6},            // the address's own byte, a block end off eight
        {0, 64, {54}, 55},          // data just before an eight-byte step
        {0, 64, {55}, 56},          // the last byte of an eight-byte step
        {10, 64, {2, 9}, 10},       // data before the address does not count
        {0, 7, {}, 0},              // shorter than one step
        {1, 100, {20, 91}, 92},
    };
    for (const DATA_END_CASE& c : cases) {
        std::vector<u8> data(128, 0xFF);
        for (u64 at : c.data_at)
            data[at] = 0x5A;
        EXPECT_EQ(dorv_pfl_data_end(data.data(), c.address, c.block_end), c.end)
            << "address " << c.address << ", block end " << c.block_end;
    }
    EXPECT_EQ(dorv_pfl_data_end(nullptr, 0, 64), 64u) << "no data: the whole block";
}

}  // namespace
