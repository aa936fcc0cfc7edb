#pragma once
// Bit access for scan data: bit i lives at bit i % 8 of byte i / 8.
#include "base_types/base_types.h"

#include <bit>
#include <cstring>

inline bool jbi_get_bit(const u8* data, u64 bit) { return ((data[bit >> 3] >> (bit & 7)) & 1u) != 0; }

inline void jbi_set_bit(u8* data, u64 bit, bool value)
{
    const u8 mask = static_cast<u8>(1u << (bit & 7));
    if (value)
        data[bit >> 3] |= mask;
    else
        data[bit >> 3] &= static_cast<u8>(~mask);
}

// Copies n bits; source and destination must not overlap.
inline void jbi_copy_bits(u8* destination, u64 destination_bit, const u8* source, u64 source_bit, u64 n)
{
    while (n > 0 && (destination_bit & 7) != 0) {
        jbi_set_bit(destination, destination_bit++, jbi_get_bit(source, source_bit++));
        --n;
    }
    const u64 whole = n / 8;
    if (whole > 0) {
        u8* d = destination + destination_bit / 8;
        const u8* s = source + source_bit / 8;
        const unsigned shift = static_cast<unsigned>(source_bit & 7);
        if (shift == 0) {
            std::memcpy(d, s, whole);
        } else {
            // The last whole byte takes its high bits from s[whole], which the copy covers.
            u64 i = 0;
            if constexpr (std::endian::native == std::endian::little) {
                // Eight bytes a step: scan data comes in rows of hundreds of bits.
                for (; i + 8 <= whole; i += 8) {
                    u64 word = 0;
                    std::memcpy(&word, s + i, 8);
                    word = (word >> shift) | (static_cast<u64>(s[i + 8]) << (64 - shift));
                    std::memcpy(d + i, &word, 8);
                }
            }
            for (; i < whole; ++i)
                d[i] = static_cast<u8>((s[i] >> shift) | (s[i + 1] << (8 - shift)));
        }
        destination_bit += whole * 8;
        source_bit += whole * 8;
        n -= whole * 8;
    }
    while (n > 0) {
        jbi_set_bit(destination, destination_bit++, jbi_get_bit(source, source_bit++));
        --n;
    }
}
