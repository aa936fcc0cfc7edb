#pragma once
// The JAM byte-code image services of the programming-file library: notes by key
// and the unpacking of compressed Boolean arrays.
//
// A compressed Boolean array starts with its unpacked length in bytes, a 32-bit
// word stored least significant byte first; a bit stream follows from byte 4, read
// from bit 0 of each byte upwards, multi-bit fields least significant bit first.
// Each item starts with one flag bit:
//   0  three literal bytes of 8 bits each (past the unpacked length they are
//      padding and are dropped);
//   1  a copy: a distance field of w bits, then an 8-bit length; the copy repeats
//      the length bytes that start distance bytes back (it may overlap what it
//      writes). w is the bit width (at least 1) of the smaller of the bytes
//      produced so far and the window: 8192 bytes in format 1, 8191 in format 2.
// The stream ends when the unpacked length has been produced.
#include "base_types/base_types.h"

class PGMIO_JBI_JTAG {
public:
    // jbi_get_note results besides the player's own statuses (0 found, 2 bad header,
    // 4 table past the end).
    static constexpr i32 NOTE_NOT_FOUND = 5;

    // Copies the value of the note whose key equals key (case-insensitive) into
    // value (at most capacity - 1 characters, always terminated).
    static i32 jbi_get_note(const u8* image, u32 size, const char* key, char* value, u32 capacity);

    // Unpacks the compressed array in[0 .. in_length) (length word included) into
    // out[0 .. out_length) and returns the number of bytes produced: 0 when the
    // length word exceeds out_length, less than the length word when the stream is
    // short or malformed. format_bit is 0 for format 1, 1 for format 2.
    static u32 jbi_uncompress(const u8* in, u32 in_length, u8* out, u32 out_length, u32 format_bit = 0);

    // The unpacked length word at the start of a compressed array (4 bytes).
    static u32 unpacked_length(const u8* in);

    // The window of copies in a format (0 format 1, 1 format 2).
    static u32 window(u32 format_bit);

    // The most bytes that in_length bytes of compressed array can unpack to.
    static u64 max_uncompressed_size(u32 in_length);
};
