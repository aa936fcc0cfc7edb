#pragma once
// The 16-bit words of a PR bitstream, read in place from the file's bits: a stream of
// many megabytes is not copied to pad its end. Bits past the stream's length read as 0,
// and so does every word past its last one.
#include "base_types/base_types.h"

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
