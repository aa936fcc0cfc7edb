#pragma once
// A node register of at most 64 bits, read or written whole at offset 0 of the board's
// buffer: the hooks of a node's data scans (a bus cycle each) take it where a bit range
// at any offset would first work out the offset and clamp the count.
#include "base_types/base_types.h"
#include "virtual_board/vb_bits.h"

// Bits 0 .. length-1 (1 <= length <= 64) as a number.
[[gnu::always_inline]] inline u64 vb_register_word(const u8* bits, u32 length)
{
    if (length <= 8) return bits[0] & (0xFFu >> (8 - length));  // a byte bus: one load
    return scx_bits_detail::load_bytes(bits, (length + 7) / 8) & vb_ones_nonzero(length);
}

// Bits 0 .. length-1 (1 <= length <= 64) set to `value`; the bits of the top byte above
// them stay as they were.
[[gnu::always_inline]] inline void vb_set_register_word(u8* bits, u32 length, u64 value)
{
    if (length <= 8) {
        const u32 mask = 0xFFu >> (8 - length);
        bits[0] = static_cast<u8>((bits[0] & ~mask) | (value & mask));
        return;
    }
    const u32 bytes = (length + 7) / 8;
    const u64 mask = vb_ones_nonzero(length);
    scx_bits_detail::store_bytes(bits, bytes, (scx_bits_detail::load_bytes(bits, bytes) & ~mask) | (value & mask));
}
