#pragma once
// The two-byte operation record an algorithm keeps per chain position: 14 one-bit
// flags, bits 0-7 of the first byte and bits 0-5 of the second. Bit 0 of the first
// byte says the element takes part in the current step; it is the only bit the JTAG
// chain scans read. The other bits are the phase marks of each family's
// set_active_device.
#include "base_types/base_types.h"

struct DORV_ALG_OP_MASK {
    static constexpr u8 ACTIVE = 0x01;

    u8 first = 0;
    u8 second = 0;

    bool active() const { return (first & ACTIVE) != 0; }
    void set_active(bool on) { first = static_cast<u8>(on ? (first | ACTIVE) : (first & ~ACTIVE)); }
    bool test_first(u32 bit) const { return bit < 8 && ((first >> bit) & 1u) != 0; }
    bool test_second(u32 bit) const { return bit < 6 && ((second >> bit) & 1u) != 0; }
    void set_first(u32 bit, bool on = true)
    {
        if (bit < 8)
            first = static_cast<u8>(on ? (first | (1u << bit)) : (first & ~(1u << bit)));
    }
    void set_second(u32 bit, bool on = true)
    {
        if (bit < 6)
            second = static_cast<u8>(on ? (second | (1u << bit)) : (second & ~(1u << bit)));
    }
    void clear() { first = second = 0; }
};
static_assert(sizeof(DORV_ALG_OP_MASK) == 2, "two bytes per chain position");
