/*
 * Builds a zeroed bit buffer with a tail of ones and merges packed source bits into it at any bit
 * position. Writes are clipped to the bit count, so the ones set at construction survive them.
 */
#include "prog_fileio/pgm_bitstream_bit_vector.h"

#include <algorithm>
#include <cstring>

PGMIO_BIT_VECTOR::PGMIO_BIT_VECTOR(u32 n_bits)
    : m_n_bits(n_bits), m_bytes((static_cast<u64>(n_bits) + TRAILING_ONES + 7) / 8, 0)
{
    // Ones from bit n_bits to the end of the buffer.
    const u64 first_one = n_bits;
    // For n_bits = 10 the buffer has 6 bytes: byte 1 becomes 0xFC and bytes 2 to 5 become 0xFF.
    const u64 first_full = (first_one + 7) / 8;
    if (first_one % 8 != 0)
        m_bytes[first_one / 8] |= static_cast<u8>(0xFF << (first_one % 8));
    std::fill(m_bytes.begin() + static_cast<std::ptrdiff_t>(first_full), m_bytes.end(), u8{0xFF});
}

void PGMIO_BIT_VECTOR::put_bits(u64 first, const u8* src, u64 n)
{
    if (first >= m_n_bits)
        return;
    n = std::min<u64>(n, m_n_bits - first);
    if (n == 0)
        return;
    const u32 shift = first % 8;
    u8* dst = m_bytes.data() + first / 8;
    const u64 whole = n / 8;
    const u32 rest = n % 8;
    if (shift == 0) {
        std::memcpy(dst, src, static_cast<std::size_t>(whole));
        if (rest != 0) {
            // Merges only the rest bits, keeping what the destination byte holds above them.
            const u8 mask = static_cast<u8>((1u << rest) - 1);
            dst[whole] = static_cast<u8>((dst[whole] & ~mask) | (src[whole] & mask));
        }
        return;
    }
    // Unaligned: each source byte straddles two destination bytes.
    const u8 low_mask = static_cast<u8>((1u << shift) - 1);
    for (u64 i = 0; i < whole; ++i) {
        const u8 b = src[i];
        // With shift 3, the low five bits of b land in bits 3 to 7 here and its top three in bits
        // 0 to 2 of the next byte.
        dst[i] = static_cast<u8>((dst[i] & low_mask) | (b << shift));
        dst[i + 1] = static_cast<u8>((dst[i + 1] & ~(0xFF >> (8 - shift))) | (b >> (8 - shift)));
    }
    // The leftover bits go singly, so destination bits beyond the range stay unchanged.
    for (u32 k = 0; k < rest; ++k) {
        const u64 bit = first + whole * 8 + k;
        const bool on = (src[whole] >> k) & 1;
        u8& d = m_bytes[bit / 8];
        d = static_cast<u8>(on ? d | (1u << (bit % 8)) : d & ~(1u << (bit % 8)));
    }
}

void PGMIO_BIT_VECTOR::put_word(u64 first, u32 value)
{
    const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                         static_cast<u8>(value >> 24)};
    put_bits(first, bytes, 32);
}
