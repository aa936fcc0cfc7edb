#pragma once
// Reproducible test data: n bytes of a xorshift sequence started from `seed`.
#include "base_types/base_types.h"

#include <cstddef>
#include <vector>

inline std::vector<u8> pseudo_random_bytes(size_t n, u32 seed)
{
    std::vector<u8> bytes(n);
    u32 x = 0x9E3779B9u ^ (seed * 0x01000193u);
    for (u8& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    return bytes;
}
