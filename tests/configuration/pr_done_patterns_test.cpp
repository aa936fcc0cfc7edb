// The search for the two PR_DONE patterns of a double-cycle stream, on hand-built words:
// where each pattern may stand, and the words past the stream's end (read as 0xFFFF).
#include "configuration/dorv_pr_algorithm.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// The patterns as written in a stream: a plain one (all 14 words tested) and a
// run-length one (the first 7 words tested).
const std::vector<u16> PLAIN = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<u16> COMPRESSED_HEAD = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0, 0x000E};

struct PATTERN_CASE {
    const char* label;
    std::vector<u16> words;
    bool two;         // exactly two patterns
    u32 first;        // the first one's word index
    bool compressed;  // the first one is run-length
};

void PrintTo(const PATTERN_CASE& c, std::ostream* os) { *os << c.label; }

std::vector<u16> join(std::initializer_list<std::vector<u16>> parts)
{
    std::vector<u16> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<u16> FILL = {0x1234, 0xFBAE, 0xB43C, 0x0000, 0x5678};  // pattern heads without their tails

class PrDonePatterns : public ::testing::TestWithParam<PATTERN_CASE> {};

TEST_P(PrDonePatterns, AreFoundWhereTheyStand)
{
    const PATTERN_CASE& c = GetParam();
    std::vector<u8> bytes;
    for (u16 w : c.words) {
        bytes.push_back(static_cast<u8>(w));
        bytes.push_back(static_cast<u8>(w >> 8));
    }
    const DORV_PR_WORDS data(bytes.data(), bytes.size() * 8);
    DORV_PR_ALGORITHM algorithm(nullptr, nullptr, nullptr, 0);
    u32 first = 99;
    bool compressed = true;
    EXPECT_EQ(algorithm.count_pr_done(data, static_cast<u32>(c.words.size()), first, compressed), c.two);
    if (c.two) {
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(compressed, c.compressed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrDonePatterns,
    ::testing::Values(
        PATTERN_CASE{"two_plain", join({FILL, PLAIN, FILL, PLAIN, FILL}), true, 5, false},
        PATTERN_CASE{"plain_at_the_start_and_the_very_end", join({PLAIN, FILL, PLAIN}), true, 0, false},
        // The second plain pattern's last zero lies past the end, where words read 0xFFFF.
        PATTERN_CASE{"plain_cut_short_by_the_end", join({PLAIN, FILL, std::vector<u16>(PLAIN.begin(), PLAIN.end() - 1)}),
                     false, 0, false},
        // A run-length pattern tests only its first 7 words: it counts at the very end.
        PATTERN_CASE{"run_length_head_at_the_end", join({FILL, COMPRESSED_HEAD, FILL, COMPRESSED_HEAD}), true, 5, true},
        PATTERN_CASE{"run_length_then_plain", join({COMPRESSED_HEAD, FILL, PLAIN}), true, 0, true},
        PATTERN_CASE{"three_patterns", join({PLAIN, PLAIN, COMPRESSED_HEAD}), false, 0, false},
        PATTERN_CASE{"one_pattern", join({FILL, PLAIN, FILL}), false, 0, false},
        PATTERN_CASE{"no_words", {}, false, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
