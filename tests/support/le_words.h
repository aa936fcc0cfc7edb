#pragma once
// Hand-encoding for the tests' file images: 32-bit words least significant byte first,
// and the CRC-32 that our file formats end with.
#include "base_types/base_types.h"

#include <boost/crc.hpp>

#include <vector>

inline void le_put32(std::vector<u8>& out, u32 value)
{
    for (int b = 0; b < 4; ++b)
        out.push_back(static_cast<u8>(value >> (8 * b)));
}

inline u32 crc32_of_bytes(const std::vector<u8>& bytes)
{
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

// The words, then the CRC-32 of every byte before it.
inline std::vector<u8> le_words_with_crc(const std::vector<u32>& words)
{
    std::vector<u8> bytes;
    for (u32 w : words)
        le_put32(bytes, w);
    le_put32(bytes, crc32_of_bytes(bytes));
    return bytes;
}
