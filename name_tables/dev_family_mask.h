#pragma once
// The set of device families an algorithm serves: ten bytes, the bit of family f is
// bit (f mod 8) of byte (f div 8), least significant bit first. An algorithm acts on
// a chain element only when the bit of the element's family is set.
#include "base_types/base_types.h"
#include "name_tables/dev_family_enum.h"

#include <array>
#include <cstddef>
#include <initializer_list>

class DEV_FAMILY_MASK {
public:
    static constexpr std::size_t BYTE_COUNT = 10;
    using BYTES = std::array<u8, BYTE_COUNT>;

    DEV_FAMILY_MASK() = default;

    // Sets the bit of one family. 0 names no family and is skipped; a number of
    // DEV_FAMILY_MAX or more is the internal error "family < DEV_FAMILY_MAX".
    void set(u32 family);
    // Sets the families of a list in order, with the same rules (stops at the first
    // number out of range).
    void set(std::initializer_list<u32> families);

    // Whether the bit of the family is set; false for 0 and for any number out of range.
    bool test(u32 family) const;

    bool empty() const;
    void clear() { m_bytes = {}; }

    const BYTES& bytes() const { return m_bytes; }
    u8 byte(std::size_t index) const { return index < BYTE_COUNT ? m_bytes[index] : 0; }

    friend bool operator==(const DEV_FAMILY_MASK&, const DEV_FAMILY_MASK&) = default;

private:
    BYTES m_bytes{};
};

static_assert(DEV_FAMILY_MAX <= DEV_FAMILY_MASK::BYTE_COUNT * 8, "every family needs a bit of the mask");
