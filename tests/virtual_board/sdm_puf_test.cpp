// The SDM's PUF as its commands show it: identity, enrolment, wrapped keys that only the
// device that sealed them opens, and the refusals.
#include "virtual_board/models/sdm_puf.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <algorithm>

namespace {

constexpr u32 BAD_ARGUMENT = 0x03, NO_FIRMWARE = 0x04;

VB_SDM_PUF::ANSWER ask(VB_SDM_PUF& puf, u32 command, const std::vector<u32>& payload = {}, bool firmware = true)
{
    return puf.answer(command, payload, firmware, BAD_ARGUMENT, NO_FIRMWARE);
}

TEST(SdmPuf, WrapsForItselfOnly)
{
    VB_SDM_PUF a(11, 1), b(12, 1);
    EXPECT_NE(a.uid(), b.uid());
    const std::vector<u32> key = {0x01234567, 0x89ABCDEF, 0x0BADF00D};

    EXPECT_EQ(ask(a, VB_SDM_PUF::CMD_WRAP, key).status, VB_SDM_PUF::ST_NOT_ENROLLED);
    const auto identity = ask(a, VB_SDM_PUF::CMD_IDENTITY);
    ASSERT_EQ(identity.status, 0u);
    EXPECT_EQ(identity.words, (std::vector<u32>{static_cast<u32>(a.uid()), static_cast<u32>(a.uid() >> 32), 1, 0}));
    const auto enrol = ask(a, VB_SDM_PUF::CMD_ENROL);
    ASSERT_EQ(enrol.status, 0u);
    ASSERT_EQ(enrol.words.size(), 5u + VB_SDM_PUF::HELPER_WORDS);
    EXPECT_EQ(enrol.words[3], VB_SDM_PUF::HELPER_WORDS);

    const auto wrapped = ask(a, VB_SDM_PUF::CMD_WRAP, key);
    ASSERT_EQ(wrapped.status, 0u);
    ASSERT_EQ(wrapped.words.size(), key.size() + 7);
    EXPECT_EQ(wrapped.words[0], 0x59454B57u);
    EXPECT_EQ(wrapped.words[1], key.size());
    for (u32 word : key)  // no answer holds the key's bits
        EXPECT_EQ(std::count(wrapped.words.begin(), wrapped.words.end(), word), 0);
    // The last word is the CRC-32 of the bytes before it, least significant byte first.
    boost::crc_32_type crc;
    for (std::size_t i = 0; i + 1 < wrapped.words.size(); ++i)
        for (int b = 0; b < 4; ++b) {
            const u8 byte = static_cast<u8>(wrapped.words[i] >> (8 * b));
            crc.process_byte(byte);
        }
    EXPECT_EQ(wrapped.words.back(), crc.checksum());

    EXPECT_EQ(a.unwrap(wrapped.words), key);
    EXPECT_FALSE(b.unwrap(wrapped.words).has_value());
    // Two wraps of one key differ; both open.
    const auto again = ask(a, VB_SDM_PUF::CMD_WRAP, key);
    EXPECT_NE(again.words, wrapped.words);
    EXPECT_EQ(a.unwrap(again.words), key);
    // A sealed word changed (CRC mended to match) is refused by the tag.
    std::vector<u32> forged = wrapped.words;
    forged[5] ^= 1;
    boost::crc_32_type crc2;
    for (std::size_t i = 0; i + 1 < forged.size(); ++i)
        for (int b = 0; b < 4; ++b)
            crc2.process_byte(static_cast<u8>(forged[i] >> (8 * b)));
    forged.back() = crc2.checksum();
    EXPECT_FALSE(a.unwrap(forged).has_value());
    std::vector<u32> cut(wrapped.words.begin(), wrapped.words.end() - 1);
    EXPECT_FALSE(a.unwrap(cut).has_value());
}

TEST(SdmPuf, Refusals)
{
    VB_SDM_PUF a(21, 2), b(22, 2);
    EXPECT_EQ(ask(a, VB_SDM_PUF::CMD_IDENTITY, {}, false).status, NO_FIRMWARE);
    EXPECT_EQ(ask(a, VB_SDM_PUF::CMD_IDENTITY, {1}).status, BAD_ARGUMENT);
    ASSERT_EQ(ask(a, VB_SDM_PUF::CMD_ENROL).status, 0u);
    EXPECT_EQ(ask(a, VB_SDM_PUF::CMD_WRAP, {}).status, BAD_ARGUMENT);
    EXPECT_EQ(ask(a, VB_SDM_PUF::CMD_WRAP, std::vector<u32>(65, 1)).status, BAD_ARGUMENT);
    EXPECT_EQ(ask(a, VB_SDM_PUF::CMD_WRAP, std::vector<u32>(64, 1)).status, 0u);
    // Helper data loads only on its own device.
    const std::vector<u32> helper = ask(a, VB_SDM_PUF::CMD_ENROL).words;
    EXPECT_EQ(ask(b, VB_SDM_PUF::CMD_LOAD_HELPER, helper).status, VB_SDM_PUF::ST_NOT_OURS);
    EXPECT_FALSE(b.enrolled());
    EXPECT_EQ(ask(a, VB_SDM_PUF::CMD_LOAD_HELPER, helper).status, 0u);
    EXPECT_EQ(a.helper_loads(), 1u);
}

}  // namespace
