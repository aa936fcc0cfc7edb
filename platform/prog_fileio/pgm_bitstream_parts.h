#pragma once
// A configuration stream in the three pieces a device receives back to back: the bits
// made ahead of the payload, the payload where the element's data hold it (a long
// image goes out from its own storage, never held twice), and the bits made after it.
#include "base_types/base_types.h"
#include "prog_fileio/pgm_bitstream_bit_vector.h"

#include <vector>

struct PGMIO_BITSTREAM_PARTS {
    // Leading pad and header words (the vector's own trailing ones are not part of it).
    PGMIO_BIT_VECTOR head{0};
    const u8* payload = nullptr;
    u64 payload_bits = 0;
    // The payload's bytes bit-reversed, when the stream sends them most significant bit
    // first (payload then points here).
    std::vector<u8> reversed_payload;
    // CRC word and trailing pad, then the vector's trailing ones that end every stream.
    PGMIO_BIT_VECTOR tail{0};

    // The stream's bits, the trailing ones not counted.
    u64 bit_count() const { return u64{head.get_bit_count()} + payload_bits + tail.get_bit_count(); }
};
