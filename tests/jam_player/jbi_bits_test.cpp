// Bit copies of the player's scan data against a bit-by-bit reference.
#include "jam_player/dorv_jbi_bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Runs jbi_copy_bits for 16 by 16 start offsets and checks the whole destination: bits in the
// target range must equal the source, the others must keep their old value. Bits count from the
// low end of each byte, so bit 9 is bit 1 of byte 1.
bool bit_of(const std::vector<u8>& bytes, u64 bit) { return ((bytes[bit / 8] >> (bit % 8)) & 1u) != 0; }

TEST(JbiBits, CopiesEveryOffsetAndLengthAndNothingElse)
{
    std::vector<u8> source(64);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<u8>(i * 37 + 11);
    for (u64 from = 0; from < 16; ++from)
        for (u64 to = 0; to < 16; ++to)
            for (u64 n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 71u, 72u, 130u, 200u, 300u}) {
                std::vector<u8> destination(64, 0xA5);
                const std::vector<u8> before = destination;
                jbi_copy_bits(destination.data(), to, source.data(), from, n);
                for (u64 b = 0; b < destination.size() * 8; ++b) {
                    const bool expected = b >= to && b < to + n ? bit_of(source, from + b - to) : bit_of(before, b);
                    ASSERT_EQ(bit_of(destination, b), expected)
                        << "from " << from << " to " << to << " n " << n << " bit " << b;
                }
            }
}

}  // namespace
