#pragma once
// A byte with its bit order reversed: configuration images are stored in the flash
// with each byte's bits the other way round.
#include "base_types/base_types.h"

inline u8 reverse8(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<u8>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}
