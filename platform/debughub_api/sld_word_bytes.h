#pragma once
// Copies of a node word's bytes: the queue and the captures move a few bytes per word, where
// a library call costs more than the copy.
#include "base_types/base_types.h"

#include <cstring>

// n bytes, 1 to 8, as two copies that may overlap.
[[gnu::always_inline]] inline void sld_copy_word_bytes(u8* to, const u8* from, u32 n)
{
    if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    } else {
        to[0] = from[0];
    }
}

// n bytes of any count.
inline void sld_copy_bytes(u8* to, const u8* from, u64 n)
{
    if (n - 1 < 8)
        sld_copy_word_bytes(to, from, static_cast<u32>(n));
    else if (n != 0)
        std::memcpy(to, from, n);
}
