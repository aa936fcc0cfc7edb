#pragma once
// The JAM byte-code image services of the programming-file library: notes by key
// and the unpacking of compressed Boolean arrays.
//
// Compressed array data (after its 32-bit big-endian unpacked length) is a bit
// stream read from bit 0 of each byte upwards. Each item starts with one flag bit:
//   0  a literal: the next 8 bits are one output byte;
//   1  a copy: a distance field of w bits, where w is the bit width of the number
//      of bytes produced so far, holding distance - 1; then 8 bits holding
//      length - 3; the copy repeats the length bytes that start distance bytes
//      back (it may overlap what it writes).
// The stream ends when the expected length has been produced.
#include "base_types/base_types.h"

class PGMIO_JBI_JTAG {
public:
    // jbi_get_note results besides the player's own statuses (0 found, 2 bad header,
    // 4 table past the end).
    static constexpr i32 NOTE_NOT_FOUND = 5;

    // Copies the value of the note whose key equals key (case-insensitive) into
    // value (at most capacity - 1 characters, always terminated).
    static i32 jbi_get_note(const u8* image, u32 size, const char* key, char* value, u32 capacity);

    // Unpacks in[0 .. in_length) into out[0 .. out_length) and returns the number of
    // bytes produced: less than out_length when the stream is short or malformed.
    static u32 jbi_uncompress(const u8* in, u32 in_length, u8* out, u32 out_length);

    // The most bytes that in_length bytes of stream can unpack to.
    static u64 max_uncompressed_size(u32 in_length);
};
