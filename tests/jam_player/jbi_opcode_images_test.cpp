// The 32 instructions whose numbers the byte-code format fixes, each written out here
// byte by byte (neither the assembler nor the shared opcode table is used), run by the
// interpreter and checked for what it does. A wrong row of the table cannot agree with
// these images.
#include "recording_port.h"

#include "jam_player/dorv_jbi_interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using BYTES = std::vector<u8>;

void put_be32(BYTES& out, u32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<u8>(value >> shift));
}

// An instruction: the opcode byte, then its arguments as 32-bit big-endian words.
BYTES op(u8 code, std::initializer_list<u32> arguments = {})
{
    BYTES out{code};
    for (u32 a : arguments)
        put_be32(out, a);
    return out;
}

// Pushes a number. 0x40 is not among the fixed instructions; it only feeds the stack.
BYTES push(i32 value) { return op(0x40, {static_cast<u32>(value)}); }

BYTES join(std::initializer_list<BYTES> parts)
{
    BYTES out;
    for (const BYTES& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// String table: "DATA" at 0, "OUT" at 5, "KEY" at 9, "Hi there" at 13.
const std::string STRINGS("DATA\0OUT\0KEY\0Hi there\0", 22);
constexpr u32 S_DATA = 0, S_OUT = 5, S_KEY = 9, S_TEXT = 13;
// Symbols: 0 DATA, 16 Boolean bits 0xA5 0x3C in the data section; 1 OUT, 16 Boolean
// bits of the run's own.
constexpr u32 V_DATA = 0, V_OUT = 1;
// TAP states as the format numbers them.
constexpr u32 IDLE = 1, DRPAUSE = 6, IRPAUSE = 13;

// A format-1 image: the 56-byte header, the string table, the symbol table (11-byte
// records), the data section and the code, which ends with EXIT 0.
BYTES image(const BYTES& code)
{
    const BYTES data = {0xA5, 0x3C};
    BYTES symbols;
    auto symbol = [&](u8 attributes, u16 name, u32 value, u32 size) {
        symbols.push_back(attributes);
        symbols.push_back(static_cast<u8>(name >> 8));
        symbols.push_back(static_cast<u8>(name));
        put_be32(symbols, value);
        put_be32(symbols, size);
    };
    symbol(0x0C, S_DATA, 0, 16);  // array, initialised
    symbol(0x08, S_OUT, 0, 16);   // array
    const BYTES body = join({code, push(0), op(0x25)});

    const u32 strings_at = 56;
    const u32 symbols_at = strings_at + static_cast<u32>(STRINGS.size());
    const u32 data_at = symbols_at + static_cast<u32>(symbols.size());
    const u32 code_at = data_at + static_cast<u32>(data.size());
    BYTES out;
    put_be32(out, 0x4A414D00);  // "JAM", format 1
    put_be32(out, strings_at);
    put_be32(out, strings_at);  // note strings (no notes)
    put_be32(out, strings_at);  // note table
    put_be32(out, symbols_at);
    put_be32(out, data_at);
    put_be32(out, code_at);
    put_be32(out, code_at + static_cast<u32>(body.size()));
    put_be32(out, 0);
    put_be32(out, 0);
    put_be32(out, 0);
    put_be32(out, 0);  // note count
    put_be32(out, 2);  // symbol count
    put_be32(out, 0);
    out.insert(out.end(), STRINGS.begin(), STRINGS.end());
    out.insert(out.end(), symbols.begin(), symbols.end());
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct CASE {
    u8 opcode;
    BYTES code;
    std::vector<std::string> events;
    i32 exit_code = 0;
};

TEST(JbiOpcodeImages, EachFixedInstructionDoesWhatItsNumberMeans)
{
    // Bits 4..11 of DATA (0xA5 0x3C) are 0xCA; captures read the inverse of what was sent.
    const std::vector<CASE> cases = {
        {0x13, join({push(-12), op(0x13), op(0x14)}), {"PRINT -12"}},
        {0x14, join({push(65), op(0x24), op(0x14), op(0x14)}), {"PRINT A", "PRINT "}},
        {0x15, join({push(8), push(0xA5), op(0x15)}), {"DR 8 0xa5"}},
        {0x16, join({push(8), push(0xA5), op(0x16), op(0x57, {S_KEY})}), {"DRC 8 0xa5", "EXPORT KEY 90"}},
        {0x17, join({push(8), push(0xA5), op(0x17)}), {"IR 8 0xa5"}},
        {0x18, join({push(8), push(0xA5), op(0x18), op(0x57, {S_KEY})}), {"IRC 8 0xa5", "EXPORT KEY 90"}},
        {0x1C, join({push(3), op(0x1C)}), {"DRPRE 3 0x7"}},
        {0x1D, join({push(4), push(5), op(0x1D)}), {"DRPRE 4 0x5"}},
        {0x1E, join({push(3), op(0x1E)}), {"DRPOST 3 0x7"}},
        {0x1F, join({push(4), push(5), op(0x1F)}), {"DRPOST 4 0x5"}},
        {0x20, join({push(3), op(0x20)}), {"IRPRE 3 0x7"}},
        {0x21, join({push(4), push(5), op(0x21)}), {"IRPRE 4 0x5"}},
        {0x22, join({push(3), op(0x22)}), {"IRPOST 3 0x7"}},
        {0x23, join({push(4), push(5), op(0x23)}), {"IRPOST 4 0x5"}},
        {0x24, join({push(66), op(0x24), push(0), op(0x24), push(200), op(0x24), op(0x14)}), {"PRINT B\x7f\x7f"}},
        {0x25, join({push(7), op(0x25)}), {}, 7},
        {0x45, join({op(0x45, {S_TEXT}), op(0x14)}), {"PRINT Hi there"}},
        {0x47, op(0x47, {DRPAUSE}), {"STATE DRPAUSE"}},
        {0x48, op(0x48, {IRPAUSE}), {"STATE IRPAUSE"}},
        {0x49, op(0x49, {DRPAUSE}), {"IRSTOP DRPAUSE"}},
        {0x4A, op(0x4A, {IRPAUSE}), {"DRSTOP IRPAUSE"}},
        {0x51, join({push(8), push(4), op(0x51, {V_DATA})}), {"DR 8 0xca"}},
        {0x52, join({push(8), push(4), op(0x52, {V_DATA})}), {"IR 8 0xca"}},
        {0x53, join({push(8), push(4), op(0x53, {V_DATA})}), {"DRPRE 8 0xca"}},
        {0x54, join({push(8), push(4), op(0x54, {V_DATA})}), {"DRPOST 8 0xca"}},
        {0x55, join({push(8), push(4), op(0x55, {V_DATA})}), {"IRPRE 8 0xca"}},
        {0x56, join({push(8), push(4), op(0x56, {V_DATA})}), {"IRPOST 8 0xca"}},
        {0x57, join({push(1234), op(0x57, {S_KEY})}), {"EXPORT KEY 1234"}},
        {0x5C, join({push(15), push(0), op(0x5C, {V_DATA})}), {"EXPORTA DATA 0 15 0x3ca5"}},
        {0x82, join({push(8), push(4), push(2), op(0x82, {V_DATA, V_OUT}), push(15), push(0), op(0x5C, {V_OUT})}),
         {"DRC 8 0xca", "EXPORTA OUT 0 15 0x00d4"}},
        {0x83, join({push(8), push(4), push(2), op(0x83, {V_DATA, V_OUT}), push(15), push(0), op(0x5C, {V_OUT})}),
         {"IRC 8 0xca", "EXPORTA OUT 0 15 0x00d4"}},
        {0x84, join({push(100), push(250), op(0x84, {IRPAUSE, IDLE})}),
         {"STATE IRPAUSE 100", "FLUSH", "DELAY 250", "STATE IDLE"}},
    };
    ASSERT_EQ(cases.size(), 32u);
    for (const CASE& c : cases) {
        SCOPED_TRACE(::testing::Message() << "opcode 0x" << std::hex << int(c.opcode));
        ASSERT_NE(std::find(c.code.begin(), c.code.end(), c.opcode), c.code.end());
        jbi_set_tick_total(0);
        RECORDING_PORT port;
        port.capture = [](JBI_REGISTER, u32 count, const u8* sent, u8* captured) {
            for (u32 i = 0; i < count; ++i)
                jbi_set_bit(captured, i, !jbi_get_bit(sent, i));
        };
        const BYTES bytes = image(c.code);
        i32 error_address = -1;
        i32 exit_code = -1;
        const char* const init[] = {nullptr};
        const i32 status =
            jbi_run(port, bytes.data(), static_cast<u32>(bytes.size()), nullptr, init, &error_address, &exit_code, nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(exit_code, c.exit_code);
        EXPECT_EQ(port.body(), c.events);
    }
}

}  // namespace
