#pragma once
// A bit vector for IR and DR data: bit i lives in byte i/8 at bit i%8 (least
// significant bit first), the order in which bits leave TDI and arrive at TDO.
// Bits past n_bits() in the last byte are always 0.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class DORV_API PGM_BIT_ARRAY {
public:
    PGM_BIT_ARRAY() = default;
    // n_bits bits, all set to value.
    explicit PGM_BIT_ARRAY(u32 n_bits, bool value = false);
    // The low n_bits of value (bits 64 and up are 0).
    static PGM_BIT_ARRAY from_value(u32 n_bits, u64 value);
    // n_bits bits copied from data (LSB first); data may be null when n_bits is 0.
    static PGM_BIT_ARRAY from_bytes(const u8* data, u32 n_bits);

    u32 n_bits() const { return m_n_bits; }
    u32 n_bytes() const { return static_cast<u32>(m_bytes.size()); }
    // The packed bits; null when the array is empty.
    u8* bits() { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    const u8* bits() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }

    // Keeps the first min(old, new) bits; bits added are 0.
    void resize(u32 n_bits);
    // Every bit 0 (size kept).
    void clear();
    // Every bit set to value (size kept).
    void fill(bool value);

    // Out-of-range reads give false; out-of-range writes are ignored.
    bool get_bit(u32 index) const;
    void set_bit(u32 index, bool value = true);

    // Up to 32 (64) bits starting at first_bit, bit first_bit in bit 0 of the
    // result; bits past the end read as 0.
    u32 get_data_in_dword(u32 first_bit = 0) const;
    u64 get_data_in_qword(u32 first_bit = 0) const;
    // Writes the low n bits of value (n ≤ 64) from first_bit on; bits past the end are dropped.
    void set_data(u64 value, u32 first_bit = 0, u32 n = 64);
    // Copies n bits of src from src_first into this array from dst_first (clipped to both sizes).
    void copy_bits(u32 dst_first, const PGM_BIT_ARRAY& src, u32 src_first, u32 n);

    // True when (a & mask) == (b & mask) over the first n bits (n = ~0: the
    // shortest of the three). A bit that is missing from a or b but selected by the
    // mask counts as a difference.
    static bool compare(const PGM_BIT_ARRAY& a, const PGM_BIT_ARRAY& b, const PGM_BIT_ARRAY& mask,
                        u32 n_bits = ~0u);
    // Index of the first differing bit under the mask, or ~0 when none (same rules as compare).
    static u32 first_difference(const PGM_BIT_ARRAY& a, const PGM_BIT_ARRAY& b, const PGM_BIT_ARRAY& mask,
                                u32 n_bits = ~0u);

    // Upper-case hexadecimal, most significant digit first, ceil(n/4) digits ("" when empty).
    std::string to_hex() const;

    bool operator==(const PGM_BIT_ARRAY& other) const = default;

private:
    void clear_padding();

    u32 m_n_bits = 0;
    std::vector<u8> m_bytes;
};
