#pragma once
// A byte with its bit order reversed: the demos' configuration images sit in the
// serial flashes with each byte's bits the other way round.
#include "base_types/base_types.h"

inline u8 reverse8(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<u8>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}
