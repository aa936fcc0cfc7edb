#pragma once
// A configuration bitstream ready to shift: the bit count first, then the bits,
// least significant bit of byte 0 first. The buffer always holds 32 one bits past
// the count (and ones to the end of its last byte), so a shift of count + 32 bits
// reads only valid data.
#include "base_types/base_types.h"

#include <vector>

class PGMIO_BIT_VECTOR {
public:
    static constexpr u32 TRAILING_ONES = 32;

    // n_bits zero bits followed by the trailing ones.
    explicit PGMIO_BIT_VECTOR(u32 n_bits);

    u32 get_bit_count() const { return m_n_bits; }
    u8* get_base_address() { return m_bytes.data(); }
    const u8* get_base_address() const { return m_bytes.data(); }
    u32 get_byte_count() const { return static_cast<u32>(m_bytes.size()); }

    bool get_bit(u64 index) const { return index / 8 < m_bytes.size() && ((m_bytes[index / 8] >> (index % 8)) & 1); }
    // Copies n bits of src (from its bit 0) to bit first on; bits past the count are not written.
    void put_bits(u64 first, const u8* src, u64 n);
    // The 32 bits of value, least significant first, from bit first on.
    void put_word(u64 first, u32 value);

private:
    u32 m_n_bits;
    std::vector<u8> m_bytes;
};
