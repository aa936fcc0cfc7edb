/*
 * Expands the opcode table into static rows and indexes them twice, by code and by mnemonic, so
 * both lookups return pointers to the same rows. Compile-time checks tie each row's argument kinds
 * to the opcode's top two bits.
 */
#include "base_types/base_types.h"
#include "prog_fileio/jbi_opcodes.h"

#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

constexpr u32 length_of(const char* text)
{
    u32 n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// For example, 0x80 >> 6 is 2, which matches the two kinds in "VV".
#define DORV_JBI_OPCODE_CHECK(code, name, args, pops, effect) \
    static_assert(length_of(args) == jbi_argument_count(code), #name ": argument kinds must match the opcode's top bits");
DORV_JBI_OPCODE_TABLE(DORV_JBI_OPCODE_CHECK)
#undef DORV_JBI_OPCODE_CHECK

constexpr JBI_OPCODE_INFO ROWS[] = {
#define DORV_JBI_OPCODE_ROW(code, name, args, pops, effect) {code, #name, args, pops, effect},
    DORV_JBI_OPCODE_TABLE(DORV_JBI_OPCODE_ROW)
#undef DORV_JBI_OPCODE_ROW
};

const std::array<const JBI_OPCODE_INFO*, 256> BY_CODE = [] {
    // Value-initialized, so codes without a row, such as 0x19, stay null.
    std::array<const JBI_OPCODE_INFO*, 256> table{};
    for (const auto& row : ROWS)
        table[row.code] = &row;
    return table;
}();

}  // namespace

const JBI_OPCODE_INFO* jbi_opcode_info(u8 code) { return BY_CODE[code]; }

const JBI_OPCODE_INFO* jbi_opcode_by_mnemonic(const char* mnemonic)
{
    // Assembling looks up every line's mnemonic: a hashed index, built once.
    static const std::unordered_map<std::string_view, const JBI_OPCODE_INFO*> index = [] {
        // The keys are views of string literals, which live as long as the program.
        std::unordered_map<std::string_view, const JBI_OPCODE_INFO*> m;
        for (const auto& row : ROWS)
            m.emplace(row.mnemonic, &row);
        return m;
    }();
    const auto found = index.find(mnemonic);
    return found == index.end() ? nullptr : found->second;
}
