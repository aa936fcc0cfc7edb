/*
 * Stores bits packed in bytes and keeps the spare high bits of the last byte at zero.
 * Construction, resize and fill work on whole bytes and then mask that padding, which lets
 * equality compare the bytes directly. Single-bit access is range-checked, and the multi-bit
 * reads, writes and unaligned copies are built on it.
 */
#include "prog_fileio/pgm_bit_array.h"

#include <algorithm>

namespace {
// Avoids n_bits + 7, which would wrap for counts near 2^32; 9 bits give 1 + 1 = 2 bytes.
constexpr u32 bytes_for(u32 n_bits) { return n_bits / 8 + (n_bits % 8 != 0 ? 1 : 0); }
}  // namespace

PGM_BIT_ARRAY::PGM_BIT_ARRAY(u32 n_bits, bool value) : m_n_bits(n_bits), m_bytes(bytes_for(n_bits), value ? 0xFF : 0x00)
{
    clear_padding();
}

PGM_BIT_ARRAY PGM_BIT_ARRAY::from_value(u32 n_bits, u64 value)
{
    PGM_BIT_ARRAY a(n_bits);
    // Offers all 64 bits and lets set_data stop at the array's end; positions from 64 up keep
    // their initial zeros.
    a.set_data(value, 0, 64);
    return a;
}

PGM_BIT_ARRAY PGM_BIT_ARRAY::from_bytes(const u8* data, u32 n_bits)
{
    PGM_BIT_ARRAY a(n_bits);
    if (data != nullptr && n_bits != 0) {
        // Reads whole bytes, so data must hold n_bits / 8 rounded up. Null data with a nonzero
        // count leaves the array all zero.
        std::copy(data, data + a.m_bytes.size(), a.m_bytes.begin());
        a.clear_padding();
    }
    return a;
}

void PGM_BIT_ARRAY::resize(u32 n_bits)
{
    m_bytes.resize(bytes_for(n_bits), 0);
    m_n_bits = n_bits;
    // Shrinking from 16 to 10 bits keeps both bytes; without this, old bits 10 to 15 would
    // reappear on growing again.
    clear_padding();
}

void PGM_BIT_ARRAY::clear() { std::fill(m_bytes.begin(), m_bytes.end(), 0); }

void PGM_BIT_ARRAY::fill(bool value)
{
    std::fill(m_bytes.begin(), m_bytes.end(), value ? 0xFF : 0x00);
    clear_padding();
}

bool PGM_BIT_ARRAY::get_bit(u32 index) const
{
    if (index >= m_n_bits)
        return false;
    return (m_bytes[index / 8] >> (index % 8)) & 1u;
}

void PGM_BIT_ARRAY::set_bit(u32 index, bool value)
{
    if (index >= m_n_bits)
        return;
    const u8 bit = static_cast<u8>(1u << (index % 8));
    if (value)
        m_bytes[index / 8] |= bit;
    else
        m_bytes[index / 8] &= static_cast<u8>(~bit);
}

u32 PGM_BIT_ARRAY::get_data_in_dword(u32 first_bit) const { return static_cast<u32>(get_data_in_qword(first_bit)); }

u64 PGM_BIT_ARRAY::get_data_in_qword(u32 first_bit) const
{
    u64 v = 0;
    for (u32 k = 0; k < 64; ++k) {
        // 64-bit, so a first_bit near 2^32 can't wrap round to the start of the array.
        const u64 index = static_cast<u64>(first_bit) + k;
        if (index >= m_n_bits)
            break;
        if (get_bit(static_cast<u32>(index)))
            v |= u64{1} << k;
    }
    return v;
}

void PGM_BIT_ARRAY::set_data(u64 value, u32 first_bit, u32 n)
{
    n = std::min<u32>(n, 64);
    for (u32 k = 0; k < n; ++k) {
        const u64 index = static_cast<u64>(first_bit) + k;
        if (index >= m_n_bits)
            break;
        set_bit(static_cast<u32>(index), (value >> k) & 1u);
    }
}

void PGM_BIT_ARRAY::copy_bits(u32 dst_first, const PGM_BIT_ARRAY& src, u32 src_first, u32 n)
{
    // Has to come before the clipping below, whose unsigned subtractions would otherwise wrap.
    if (dst_first >= m_n_bits || src_first >= src.m_n_bits)
        return;
    n = std::min({n, m_n_bits - dst_first, src.m_n_bits - src_first});
    if (dst_first % 8 == 0 && src_first % 8 == 0) {
        // Byte-aligned bulk copy, then the tail bit by bit.
        const u32 whole = n / 8;
        std::copy_n(src.m_bytes.begin() + src_first / 8, whole, m_bytes.begin() + dst_first / 8);
        // For n = 20, two bytes are copied whole and bits 16 to 19 singly, leaving the rest of
        // that destination byte alone.
        for (u32 k = whole * 8; k < n; ++k)
            set_bit(dst_first + k, src.get_bit(src_first + k));
        return;
    }
    for (u32 k = 0; k < n; ++k)
        set_bit(dst_first + k, src.get_bit(src_first + k));
}

u32 PGM_BIT_ARRAY::first_difference(const PGM_BIT_ARRAY& a, const PGM_BIT_ARRAY& b, const PGM_BIT_ARRAY& mask,
                                    u32 n_bits)
{
    const u32 n = n_bits != ~0u ? n_bits : std::min({a.m_n_bits, b.m_n_bits, mask.m_n_bits});
    // Whole bytes that all three arrays cover are compared a byte at a time.
    const u32 common = std::min({n, a.m_n_bits, b.m_n_bits, mask.m_n_bits}) / 8;
    u32 i = 0;
    for (u32 byte = 0; byte < common; ++byte, i += 8) {
        const u8 diff = static_cast<u8>((a.m_bytes[byte] ^ b.m_bytes[byte]) & mask.m_bytes[byte]);
        // The lowest set bit is the first difference: diff 0x28 in byte 2 gives 16 + 3 = 19.
        if (diff != 0)
            return byte * 8 + static_cast<u32>(__builtin_ctz(diff));
    }
    // Continues at common * 8, covering the odd bits and positions beyond the shortest array when
    // the caller's n_bits reaches that far.
    for (; i < n; ++i) {
        if (!mask.get_bit(i))
            continue;  // bits outside the mask (or past its end) are not compared
        if (i >= a.m_n_bits || i >= b.m_n_bits || a.get_bit(i) != b.get_bit(i))
            return i;
    }
    return ~0u;
}

bool PGM_BIT_ARRAY::compare(const PGM_BIT_ARRAY& a, const PGM_BIT_ARRAY& b, const PGM_BIT_ARRAY& mask, u32 n_bits)
{
    return first_difference(a, b, mask, n_bits) == ~0u;
}

std::string PGM_BIT_ARRAY::to_hex() const
{
    static const char digits[] = "0123456789ABCDEF";
    const u32 n_digits = m_n_bits / 4 + (m_n_bits % 4 != 0 ? 1 : 0);
    std::string s(n_digits, '0');
    for (u32 d = 0; d < n_digits; ++d) {
        u32 v = 0;
        for (u32 k = 0; k < 4; ++k)
            if (get_bit(d * 4 + k))
                v |= 1u << k;
        // Digit 0 holds the lowest four bits and goes last; 10 bits make 3 digits, the first
        // holding only bits 8 and 9.
        s[n_digits - 1 - d] = digits[v];
    }
    return s;
}

void PGM_BIT_ARRAY::clear_padding()
{
    // For 10 bits the mask is 0x03. A multiple of 8 must be skipped, since its mask would be 0 and
    // wipe a full byte.
    if (m_n_bits % 8 != 0 && !m_bytes.empty())
        m_bytes.back() &= static_cast<u8>((1u << (m_n_bits % 8)) - 1);
}
