#pragma once
// The 16-bit words of a PR bitstream, read in place from the file's bits: a stream of
// many megabytes is not copied to pad its end. Bits past the stream's length read as 0,
// and so does every word past its last one.
#include "base_types/base_types.h"

#include <algorithm>
#include <bit>
#include <cstring>

class DORV_PR_WORDS {
public:
    DORV_PR_WORDS(const u8* bits, u64 n_bits) : m_bits(bits), m_n_bits(n_bits) {}

    // Words the stream fills, the last one padded with zeros.
    u64 count() const { return (m_n_bits + 15) / 16; }

    u16 at(u64 i) const { return static_cast<u16>(byte(2 * i) | byte(2 * i + 1) << 8); }

    // The two bytes of word i, LSB first: the file's own where the word is whole,
    // else `spare` filled with the padded word.
    const u8* bytes_of(u64 i, u8 (&spare)[2]) const
    {
        if (16 * i + 16 <= m_n_bits) return m_bits + 2 * i;
        const u16 w = at(i);
        spare[0] = static_cast<u8>(w);
        spare[1] = static_cast<u8>(w >> 8);
        return spare;
    }

    // The 2n bytes of words [i, i + n), as bytes_of gives each: the file's own where they
    // are all whole, else `spare` (room for n words) filled with them.
    const u8* bytes_of(u64 i, u64 n, u8* spare) const
    {
        if (16 * (i + n) <= m_n_bits) return m_bits + 2 * i;
        for (u64 k = 0; k < n; ++k) {
            const u16 w = at(i + k);
            spare[2 * k] = static_cast<u8>(w);
            spare[2 * k + 1] = static_cast<u8>(w >> 8);
        }
        return spare;
    }

    // The first word at or after `from` (below `to`) that is `a` or `b`; `to` when none is.
    u64 find_either(u64 from, u64 to, u16 a, u16 b) const
    {
        // Whole words are read straight from the file's bytes, four at a time until four
        // hold one of them: a 16-bit lane of v ^ pattern is zero where a word matches.
        static_assert(std::endian::native == std::endian::little, "the lanes are the file's words");
        const u64 whole = std::min<u64>(to, m_n_bits / 16);
        constexpr u64 LANES = 0x0001000100010001u;
        const auto any_zero_lane = [](u64 x) { return ((x - LANES) & ~x & (LANES << 15)) != 0; };
        u64 i = from;
        for (; i + 4 <= whole; i += 4) {
            u64 v;
            std::memcpy(&v, m_bits + 2 * i, sizeof v);
            if (any_zero_lane(v ^ (a * LANES)) || any_zero_lane(v ^ (b * LANES)))
                break;
        }
        for (; i < whole; ++i) {
            const u16 w = static_cast<u16>(m_bits[2 * i] | m_bits[2 * i + 1] << 8);
            if (w == a || w == b) return i;
        }
        for (u64 i = std::max(from, whole); i < to; ++i) {
            const u16 w = at(i);
            if (w == a || w == b) return i;
        }
        return to;
    }

private:
    u8 byte(u64 k) const
    {
        if (8 * k >= m_n_bits) return 0;
        const u64 left = m_n_bits - 8 * k;
        return left >= 8 ? m_bits[k] : static_cast<u8>(m_bits[k] & ((1u << left) - 1));
    }

    const u8* m_bits;
    u64 m_n_bits;
};
