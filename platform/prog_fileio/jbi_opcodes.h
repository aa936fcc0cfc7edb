#pragma once
// The instruction set of JAM byte code: one row per opcode, shared by the player's
// interpreter and the byte-code assembler.
//
// An opcode's top two bits give the number of 32-bit big-endian arguments that
// follow it. Argument kinds (one letter each):
//   N  a number
//   V  a symbol (variable) index
//   L  a code offset (from the start of the code section)
//   C  a call target: a code offset in format 1, a procedure index in format 2
//   S  an offset into the string table
//   T  a TAP state, numbered as the scan engine numbers them (0 RESET .. 15 IRUPDATE)
// "pops" is how many stack entries the instruction needs; with fewer the run ends
// with status 20. Stack effects read ( before -- after ), top of stack on the right.
// Slices of arrays are given as a count and a start index (the start on top).
// Scan data, paddings and slices count bits from bit 0 of the array.
//
// X(opcode, mnemonic, argument kinds, pops, stack effect and meaning)
#include "base_types/base_types.h"

// TAP states as the byte code numbers them (argument kind T) and the player's scan
// engine walks them.
enum JBI_TAP_STATE : u32 {
    JBI_RESET = 0,
    JBI_IDLE = 1,
    JBI_DRSELECT = 2,
    JBI_DRCAPTURE = 3,
    JBI_DRSHIFT = 4,
    JBI_DREXIT1 = 5,
    JBI_DRPAUSE = 6,
    JBI_DREXIT2 = 7,
    JBI_DRUPDATE = 8,
    JBI_IRSELECT = 9,
    JBI_IRCAPTURE = 10,
    JBI_IRSHIFT = 11,
    JBI_IREXIT1 = 12,
    JBI_IRPAUSE = 13,
    JBI_IREXIT2 = 14,
    JBI_IRUPDATE = 15,
};
inline constexpr u32 JBI_TAP_STATE_COUNT = 16;

#define DORV_JBI_OPCODE_TABLE(X)                                                                                  \
    X(0x00, NOP, "", 0, "( -- )")                                                                                 \
    X(0x01, DUP, "", 1, "( a -- a a )")                                                                           \
    X(0x02, SWP, "", 2, "( a b -- b a )")                                                                         \
    X(0x03, ADD, "", 2, "( a b -- a+b ) 32-bit wrap-around")                                                      \
    X(0x04, SUB, "", 2, "( a b -- a-b )")                                                                         \
    X(0x05, MULT, "", 2, "( a b -- a*b )")                                                                        \
    X(0x06, DIV, "", 2, "( a b -- a/b ) b = 0: status 8; -2^31 / -1: status 7")                                   \
    X(0x07, MOD, "", 2, "( a b -- a%b ) as DIV")                                                                  \
    X(0x08, SHL, "", 2, "( a b -- a<<b ) b outside 0..31 gives 0")                                                \
    X(0x09, SHR, "", 2, "( a b -- a>>b ) arithmetic; b outside 0..31 gives the sign fill")                        \
    X(0x0A, NOT, "", 1, "( a -- !a ) logical; NOT NOT makes a truth value")                                                                    \
    X(0x0B, AND, "", 2, "( a b -- a&b ) bitwise")                                                                \
    X(0x0C, OR, "", 2, "( a b -- a|b ) bitwise")                                                                 \
    X(0x0D, XOR, "", 2, "( a b -- a^b ) bitwise")                                                                 \
    X(0x0E, INV, "", 1, "( a -- ~a ) bitwise")                                                                    \
    X(0x0F, GT, "", 2, "( a b -- a>b )")                                                                          \
    X(0x10, LT, "", 2, "( a b -- a<b )")                                                                          \
    X(0x11, RET, "", 0, "( ret -- ) back to the caller; at the outermost level the procedure ends")               \
    X(0x12, CMPS, "", 4, "( a b mask count -- eq ) eq = 1 when the low count bits of (a^b)&mask are 0; count 1..32") \
    X(0x13, PINT, "", 1, "( a -- ) append a in decimal to the message text")                                      \
    X(0x14, PRNT, "", 0, "( -- ) post the message text, then empty it")                                           \
    X(0x15, DSS, "", 2, "( count value -- ) DR scan of count (0..32) bits of value")                              \
    X(0x16, DSSC, "", 2, "( count value -- captured ) DR scan with capture")                                      \
    X(0x17, ISS, "", 2, "( count value -- ) IR scan of count (0..32) bits of value")                              \
    X(0x18, ISSC, "", 2, "( count value -- captured ) IR scan with capture")                                      \
    X(0x1A, VSS, "", 0, "vector scan: no vector interface, status 18")                                           \
    X(0x1B, VSSC, "", 0, "vector scan with capture: status 18")                                                   \
    X(0x1C, DPR, "", 1, "( count -- ) DR preamble of count ones")                                                 \
    X(0x1D, DPRL, "", 2, "( count value -- ) DR preamble of count (0..32) bits of value")                         \
    X(0x1E, DPO, "", 1, "( count -- ) DR postamble of count ones")                                                \
    X(0x1F, DPOL, "", 2, "( count value -- ) DR postamble of count bits of value")                                \
    X(0x20, IPR, "", 1, "( count -- ) IR preamble of count ones")                                                 \
    X(0x21, IPRL, "", 2, "( count value -- ) IR preamble of count bits of value")                                 \
    X(0x22, IPO, "", 1, "( count -- ) IR postamble of count ones")                                                \
    X(0x23, IPOL, "", 2, "( count value -- ) IR postamble of count bits of value")                                \
    X(0x24, PCHR, "", 1, "( c -- ) append a character (0 and above 127 become 127)")                              \
    X(0x25, EXIT, "", 1, "( code -- ) end the program with the exit code")                                        \
    X(0x26, EQU, "", 2, "( a b -- a==b )")                                                                        \
    X(0x27, POPT, "", 1, "( a -- ) drop")                                                                         \
    X(0x2C, ABS, "", 1, "( a -- |a| ) -2^31: status 7")                                                           \
    X(0x2F, PSH0, "", 0, "( -- 0 )")                                                                              \
    X(0x40, PSHL, "N", 0, "( -- n )")                                                                             \
    X(0x41, PSHV, "V", 0, "( -- v ) value of a scalar")                                                           \
    X(0x42, JMP, "L", 0, "( -- ) go to the code offset")                                                          \
    X(0x43, CALL, "C", 0, "( -- ret ) push the return offset, go to the target")                                  \
    X(0x44, NEXT, "V", 3,                                                                                         \
      "( body limit step -- body limit step | ) v += step; while v has not passed limit go to body, "            \
      "else drop the three")                                                                                      \
    X(0x45, PSTR, "S", 0, "( -- ) append a text of the string table to the message text")                         \
    X(0x46, VMAP, "N", 0, "vector map: no vector interface, status 18")                                          \
    X(0x47, SINT, "T", 0, "( -- ) go to the TAP state")                                                           \
    X(0x48, ST, "T", 0, "( -- ) go to the TAP state")                                                             \
    X(0x49, ISTP, "T", 0, "( -- ) IR end state")                                                                  \
    X(0x4A, DSTP, "T", 0, "( -- ) DR end state")                                                                  \
    X(0x4B, SWPN, "N", 0, "( x_n .. x_0 -- x_0 .. x_n ) exchange the top with the entry n below it")              \
    X(0x4C, DUPN, "N", 0, "( x_n .. x_0 -- x_n .. x_0 x_n ) push a copy of the entry n below the top")           \
    X(0x4D, POPV, "V", 1, "( a -- ) store into a scalar")                                                         \
    X(0x4E, POPE, "V", 2, "( index value -- ) store into an array element")                                       \
    X(0x4F, POPA, "V", 3, "( count start value -- ) store count (1..32) bits of value into a Boolean slice")     \
    X(0x50, JMPZ, "L", 1, "( c -- ) go to the code offset when c is 0")                                           \
    X(0x51, DS, "V", 2, "( count start -- ) DR scan of a Boolean slice")                                          \
    X(0x52, IS, "V", 2, "( count start -- ) IR scan of a Boolean slice")                                          \
    X(0x53, DPRA, "V", 2, "( count start -- ) DR preamble from a Boolean slice")                                  \
    X(0x54, DPOA, "V", 2, "( count start -- ) DR postamble from a Boolean slice")                                 \
    X(0x55, IPRA, "V", 2, "( count start -- ) IR preamble from a Boolean slice")                                  \
    X(0x56, IPOA, "V", 2, "( count start -- ) IR postamble from a Boolean slice")                                 \
    X(0x57, EXPT, "S", 1, "( value -- ) export the value under the key")                                          \
    X(0x58, PSHE, "V", 1, "( index -- value ) an array element")                                                  \
    X(0x59, PSHA, "V", 2, "( count start -- value ) count (1..32) bits of a Boolean slice as a number")           \
    X(0x5A, DYNA, "V", 1, "( size -- ) resize an array, keeping its contents")                                    \
    X(0x5C, EXPV, "V", 2, "( left right -- ) export a Boolean array with two indices")                            \
    X(0x80, COPY, "VV", 3, "( count src_start dst_start -- ) copy a slice of the first array into the second")    \
    X(0x81, REVA, "VV", 3, "( count src_start dst_start -- ) copy a slice in reversed bit order")                 \
    X(0x82, DSC, "VV", 3, "( count src_start dst_start -- ) DR scan of a slice, capture into the second array")  \
    X(0x83, ISC, "VV", 3, "( count src_start dst_start -- ) IR scan of a slice, capture into the second array")  \
    X(0x84, WAIT, "TT", 2, "( cycles usec -- ) wait in the first state, then go to the second")                   \
    X(0x85, VS, "NN", 0, "vector scan: status 18")                                                                \
    X(0xC0, CMPA, "VVV", 4,                                                                                       \
      "( count a_start b_start m_start -- eq ) eq = 1 when a and b agree on every bit that m marks")             \
    X(0xC1, VSC, "NNN", 0, "vector scan with capture: status 18")

enum class JBI_OPCODE : u8 {
#define DORV_JBI_OPCODE_ENUM(code, name, args, pops, effect) name = code,
    DORV_JBI_OPCODE_TABLE(DORV_JBI_OPCODE_ENUM)
#undef DORV_JBI_OPCODE_ENUM
};

// One row of the table, looked up by opcode.
struct JBI_OPCODE_INFO {
    u8 code;
    const char* mnemonic;
    const char* arguments;
    u8 pops;
    const char* effect;
};

// The row of an opcode, or null when the instruction set does not define it.
const JBI_OPCODE_INFO* jbi_opcode_info(u8 code);
// The row of a mnemonic (exact, upper case), or null.
const JBI_OPCODE_INFO* jbi_opcode_by_mnemonic(const char* mnemonic);

inline constexpr u32 jbi_argument_count(u8 code) { return code >> 6; }
