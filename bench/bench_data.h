#pragma once
// The benchmarks' image data: n bytes of a fixed xorshift sequence (flash data that
// is neither erased nor a pattern a model could shortcut).
#include "base_types/base_types.h"

#include <vector>

inline std::vector<u8> bench_data(u64 n)
{
    std::vector<u8> out(n);
    u32 x = 0x2545F491u;
    for (u8& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    return out;
}
