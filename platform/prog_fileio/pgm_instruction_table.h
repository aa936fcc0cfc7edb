#pragma once
// Instruction symbols and the per-device table that turns a symbol into the
// device's instruction code. Algorithms load instructions by symbol, never by
// raw code, so one algorithm drives every device of its families.
#include "base_types/base_types.h"

#include <array>
#include <initializer_list>
#include <utility>

// Number of symbols in every table.
inline constexpr u32 PGM_INSTR_COUNT = 67;
// A table entry the device does not implement.
inline constexpr u16 PGM_INSTR_UNUSED = 1023;
// Codes are at most this many bits wide.
inline constexpr u32 PGM_INSTR_CODE_BITS = 10;

// The symbols every device shares. The other symbols are numbered by the families
// that use them; the device table documents what each device puts there.
enum PGM_INSTR_NAME : u32 {
    PGM_INSTR_BYPASS = 0,
    PGM_INSTR_SAMPLE_PRELOAD = 1,
    PGM_INSTR_IDCODE = 3,
};

using PGM_INSTR_TABLE = std::array<u16, PGM_INSTR_COUNT>;

// A table with every symbol unused except the pairs {symbol, code} given.
constexpr PGM_INSTR_TABLE pgm_make_instr_table(std::initializer_list<std::pair<u32, u16>> codes)
{
    PGM_INSTR_TABLE t{};
    for (auto& e : t)
        e = PGM_INSTR_UNUSED;
    for (const auto& [symbol, code] : codes)
        if (symbol < PGM_INSTR_COUNT)
            t[symbol] = code;
    return t;
}
