// The byte-code interpreter run against a recording stand-in of the scan engine.
#include "jbc_builder.h"
#include "recording_port.h"

#include "jam_player/dorv_jbi_interpreter.h"
#include "jam_player/dorv_jbi_opcodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Both output values start at -1, so a run that leaves one of them unwritten shows up in a
// comparison with 0.
struct RESULT {
    i32 status = -1;
    i32 exit_code = -1;
    i32 error_address = -1;
};

// Runs an image against the recording port and gathers the status and both output values in one
// RESULT. With no action named, a null pointer is passed on: format-1 programs run that way, while
// format 2 answers it with JBI_ACTION_NOT_FOUND. The init strings and the user pointer must
// outlive the call, which string literals and locals do.
RESULT run(RECORDING_PORT& port, const std::vector<u8>& image, const char* action = nullptr,
           std::vector<const char*> init = {}, void* user = nullptr)
{
    // The init list is handed over as a bare pointer without a count, so the closing null marks
    // its end. The vector is a by-value parameter, so the caller's list keeps its length.
    init.push_back(nullptr);
    RESULT r;
    r.status = jbi_run(port, image.data(), static_cast<u32>(image.size()), action, init.data(), &r.error_address,
                       &r.exit_code, user);
    return r;
}

// A format-1 program: the body, then EXIT 0.
std::vector<u8> program(const std::string& declarations, const std::string& body)
{
    // The added PSHL 0 gives EXIT its own operand, so a body may leave values on the stack and
    // still report exit code 0. It also puts an instruction behind a label that closes a body,
    // such as "end:" in the jump test.
    return jbc_assemble(".format 1\n" + declarations + "\n" + body + "\nPSHL 0\nEXIT\n");
}

// Picks out the events that begin with EXPORT, in the order recorded. Programs show their results
// through EXPT, so this list is how most tests read values back. The prefix also matches EXPORTA,
// the event of an array export.
std::vector<std::string> exports_of(const RECORDING_PORT& port)
{
    std::vector<std::string> out;
    // rfind with start position 0 can match only at the beginning of the string, which makes it a
    // prefix test that does not search the rest.
    for (const auto& e : port.events)
        if (e.rfind("EXPORT", 0) == 0)
            out.push_back(e);
    return out;
}

// Gives each test a fresh recording port and a known progress state. Tests that walk a table of
// cases make their own port per case instead, so that events of one case do not mix with those of
// the next.
class InterpreterTest : public ::testing::Test {
protected:
    // The tick total outlives a run and belongs to no port, so without this reset a test would
    // inherit what an earlier one learned, and the progress test depends on starting without a
    // total.
    void SetUp() override { jbi_set_tick_total(0); }
    RECORDING_PORT port;
};

// ---------------------------------------------------------------- header checks

TEST_F(InterpreterTest, BrokenHeadersEndBeforeAnyJtagTraffic)
{
    // These two images are the valid starting points; each case copies one and breaks a single
    // thing, so the expected status can be traced to that one change.
    const std::vector<u8> good1 = program("", "");
    const std::vector<u8> good2 = jbc_assemble(".format 2\n.action A P\n.procedure P\nRET\n");
    struct CASE {
        const char* what;
        std::vector<u8> image;
        i32 status;
    };
    // The statuses fall into two groups: an image too short for its header or with a wrong magic
    // gives JBI_IO_ERROR, while a readable header that points past the end of the image gives
    // JBI_UNEXPECTED_END.
    std::vector<CASE> cases;
    cases.push_back({"52 bytes", std::vector<u8>(good1.begin(), good1.begin() + 52), JBI_IO_ERROR});
    {
        std::vector<u8> bad = good1;
        // Changes the fourth byte of the file, which is still part of the magic number.
        bad[3] = 0x02;
        cases.push_back({"bad magic", bad, JBI_IO_ERROR});
    }
    {
        // Format 2 keeps its counts up to byte 68: a 60-byte image is short.
        std::vector<u8> bad(good2.begin(), good2.begin() + 60);
        cases.push_back({"short format-2 header", bad, JBI_IO_ERROR});
    }
    {
        std::vector<u8> bad = good1;
        // The end of code is set one byte past the image, the smallest value that must be refused;
        // header words are big endian, hence the be32 helper.
        jbc_put_be32(bad, 28, static_cast<u32>(bad.size()) + 1);  // end of code
        cases.push_back({"code past the end", bad, JBI_UNEXPECTED_END});
    }
    {
        std::vector<u8> bad = good1;
        jbc_put_be32(bad, 48, 1000);  // symbol count
        cases.push_back({"symbol table past the end", bad, JBI_UNEXPECTED_END});
    }
    {
        std::vector<u8> bad = good2;
        // The procedure count is a format-2 header word, so this case starts from good2, unlike
        // the symbol count above.
        jbc_put_be32(bad, 52, 100000);  // procedure count
        cases.push_back({"procedure table past the end", bad, JBI_UNEXPECTED_END});
    }
    cases.push_back({"empty", {}, JBI_IO_ERROR});
    for (const CASE& c : cases) {
        RECORDING_PORT p;
        // Action A exists in the format-2 image, so these cases cannot fail merely because an
        // action was missing.
        const RESULT r = run(p, c.image, "A");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(p.body().empty()) << c.what;
        // The reset of the TAP is looked for in the full event list, because body() leaves the
        // opening and closing events of a run out.
        EXPECT_EQ(std::count(p.events.begin(), p.events.end(), "RESET_TAP"), 0) << c.what;
    }
}

TEST_F(InterpreterTest, RunOpensWithAResetAndEndsWithFlushAndRelease)
{
    const RESULT r = run(port, program("", "NOP"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.exit_code, 0);
    // The order is part of the contract: the engine is reset before the TAP, and what is queued is
    // flushed before the port is released. A program that does nothing must still produce all four
    // events.
    EXPECT_THAT(port.events, ElementsAre("RESET_ENGINE", "RESET_TAP", "FLUSH", "RELEASE"));
}

// ---------------------------------------------------------------- expressions

TEST_F(InterpreterTest, Expressions)
{
    // Each case is a code fragment that leaves its result on top of the stack, and the value that
    // result must have.
    struct CASE {
        const char* code;
        i32 expected;
    };
    // The left operand is pushed first: 7, 3, SUB gives 4. ADD wraps at 32 bits, while a shift by
    // 40 must give 0, which a plain C++ shift does not promise. AND and OR work on bits (6 AND 3
    // is 2), but NOT is logical, so NOT NOT 7 is 1. SWPN 2 on 1 2 3 exchanges the top with the
    // value two below, giving 3 2 1. CMPS takes value, value, mask and count: 0xA5 and 0xA4 differ
    // in bit 0 only, which mask 0xFE hides.
    const CASE cases[] = {
        {"PSHL 7\nPSHL 3\nADD", 10},
        {"PSHL 7\nPSHL 3\nSUB", 4},
        {"PSHL 3\nPSHL 7\nSUB", -4},
        {"PSHL 6\nPSHL -7\nMULT", -42},
        {"PSHL 0x7fffffff\nPSHL 1\nADD", INT32_MIN},
        {"PSHL 17\nPSHL 5\nDIV", 3},
        {"PSHL -17\nPSHL 5\nDIV", -3},
        {"PSHL 17\nPSHL 5\nMOD", 2},
        {"PSHL 1\nPSHL 4\nSHL", 16},
        {"PSHL 1\nPSHL 40\nSHL", 0},
        {"PSHL -16\nPSHL 2\nSHR", -4},
        {"PSHL 0\nNOT", 1},
        {"PSHL 5\nNOT", 0},
        {"PSHL 6\nPSHL 3\nAND", 2},
        {"PSHL 2\nPSHL 0\nAND", 0},
        {"PSHL 0\nPSHL 0\nOR", 0},
        {"PSHL 4\nPSHL 9\nOR", 13},
        {"PSHL 7\nNOT\nNOT", 1},
        {"PSHL 0xF0\nPSHL 0xFF\nXOR", 0x0F},
        {"PSHL 0\nINV", -1},
        {"PSHL 3\nPSHL 2\nGT", 1},
        {"PSHL 3\nPSHL 2\nLT", 0},
        {"PSHL 3\nPSHL 3\nEQU", 1},
        {"PSHL -9\nABS", 9},
        {"PSHL 5\nPSH0\nADD", 5},
        {"PSHL 5\nPSH0\nSWP\nPOPT", 0},
        {"PSHL 1\nPSHL 2\nSWP\nSUB", 1},
        {"PSHL 4\nDUP\nMULT", 16},
        {"PSHL 1\nPSHL 2\nPSHL 3\nSWPN 2\nPOPT\nPOPT", 3},
        {"PSHL 1\nPSHL 2\nPSHL 3\nDUPN 2\nSWPN 3\nPOPT\nPOPT\nPOPT", 1},
        {"PSHL 0xA5\nPSHL 0xA4\nPSHL 0xFE\nPSHL 8\nCMPS", 1},
        {"PSHL 0xA5\nPSHL 0xA4\nPSHL 0xFF\nPSHL 8\nCMPS", 0},
        {"PSHL 0x1A5\nPSHL 0x0A5\nPSHL -1\nPSHL 8\nCMPS", 1},
    };
    for (const CASE& c : cases) {
        RECORDING_PORT p;
        // EXPT takes the top of the stack and records it under the name R, which makes a computed
        // value visible outside the interpreter.
        const RESULT r = run(p, program("", std::string(c.code) + "\nEXPT \"R\""));
        // The status is asserted first, since a run that ended early would have no export worth
        // comparing.
        ASSERT_EQ(r.status, 0) << c.code;
        EXPECT_THAT(exports_of(p), ElementsAre("EXPORT R " + std::to_string(c.expected))) << c.code;
    }
}

TEST_F(InterpreterTest, ArithmeticFaults)
{
    struct CASE {
        const char* code;
        i32 status;
    };
    // INT32_MIN divided by -1, and its absolute value, would be 2147483648, one more than an i32
    // holds, so both end the run where ADD would wrap. A CMPS over 0 bits is refused as a bounds
    // error and not taken as equal.
    const CASE cases[] = {
        {"PSHL 1\nPSHL 0\nDIV", JBI_DIVIDE_BY_ZERO},
        {"PSHL 1\nPSHL 0\nMOD", JBI_DIVIDE_BY_ZERO},
        {"PSHL 0x80000000\nPSHL -1\nDIV", JBI_INTEGER_OVERFLOW},
        {"PSHL 0x80000000\nABS", JBI_INTEGER_OVERFLOW},
        {"PSHL 1\nPSHL 2\nPSHL 3\nPSHL 0\nCMPS", JBI_BOUNDS_ERROR},
    };
    for (const CASE& c : cases) {
        RECORDING_PORT p;
        EXPECT_EQ(run(p, program("", c.code)).status, c.status) << c.code;
    }
}

// ---------------------------------------------------------------- variables and control flow

TEST_F(InterpreterTest, ScalarsArraysAndLoops)
{
    const auto image = program(R"(
        .integer I
        .integer SUM = 100
        .boolean FLAG = 1
        .integer_array TABLE 4 = 10 20 30 40
        .boolean_array BITS 16 = 0x34 0x12
    )",
                               R"(
        PSHL 0
        POPV I
        PSHL body
        PSHL 3          ; limit
        PSHL 1          ; step
    body:
        PSHV SUM
        PSHV I
        PSHE TABLE
        ADD
        POPV SUM
        NEXT I
        PSHV SUM
        EXPT "SUM"
        PSHV I
        EXPT "I"
        PSHV FLAG
        EXPT "FLAG"
        PSHL 8
        PSHL 4
        PSHA BITS
        EXPT "BITS"
        PSHL 2
        PSHL 77
        POPE TABLE
        PSHL 2
        PSHE TABLE
        EXPT "T2"
        PSHL 4
        PSHL 0
        PSHL 0xF
        POPA BITS
        PSHL 16
        PSHL 0
        PSHA BITS
        EXPT "BITS2"
    )");
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT SUM 200", "EXPORT I 4", "EXPORT FLAG 1", "EXPORT BITS 35",
                                              "EXPORT T2 77", "EXPORT BITS2 4671"));
}

// The attribute byte of each kind of symbol as byte code compiled for the format
// carries it; a scalar without the initialised bit starts at 0 whatever its value.
TEST_F(InterpreterTest, SymbolAttributesFollowTheFormat)
{
    const auto image = program(R"(
        .integer N = 7
        .boolean B = 1
        .boolean_array BA 8 = 0x5A
        .boolean_array BC 8 = 0x5A compressed
        .integer_array IA 2 = 1 2
        .boolean_array BU 8
        .integer_array IU 2
    )",
                               R"(
        PSHV N
        EXPT "N"
    )");
    const JBC_LAYOUT l = jbc_layout(image);
    // The declarations show how the bytes add up: an initialised Boolean scalar has 0x04, an
    // uninitialised Boolean array 0x08, an integer adds 0x10 and a compressed array adds 0x02. IA
    // is therefore 0x10 + 0x08 + 0x04 = 0x1C.
    const u8 expected[] = {0x14, 0x04, 0x0C, 0x0E, 0x1C, 0x08, 0x18};
    // Symbol records are 11 bytes long with the attribute in the first, and they stand in the
    // order of declaration.
    for (u32 i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(image[l.symbol_table + 11 * i], expected[i]) << "symbol " << i;
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT N 7"));

    std::vector<u8> uninitialised = image;
    // Only the attribute byte is replaced, which drops the initialised bit; the 7 is still stored
    // in the record, and the run must not use it.
    uninitialised[l.symbol_table] = JBI_SYMBOL_INTEGER;
    RECORDING_PORT p;
    ASSERT_EQ(run(p, uninitialised).status, 0);
    EXPECT_THAT(exports_of(p), ElementsAre("EXPORT N 0"));
}

TEST_F(InterpreterTest, ADownCountingLoopRunsToItsLimit)
{
    const auto image = program(".integer I", R"(
        PSHL 5
        POPV I
        PSHL top
        PSHL 3
        PSHL -1
    top:
        PSHV I
        EXPT "I"
        NEXT I
    )");
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT I 5", "EXPORT I 4", "EXPORT I 3"));
}

TEST_F(InterpreterTest, JumpsAndCallsInFormat1)
{
    // JMPZ jumps because the value it takes is 0, so NOT_HERE must not appear. The JMP before
    // "sub" keeps the main line from falling into the subroutine, which would export IN_SUB a
    // second time and then meet a RET without a call.
    const auto image = program("", R"(
        PSHL 0
        JMPZ skip
        PSHL 1
        EXPT "NOT_HERE"
    skip:
        CALL sub
        PSHL 2
        EXPT "BACK"
        JMP end
    sub:
        PSHL 1
        EXPT "IN_SUB"
        RET
    end:
    )");
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT IN_SUB 1", "EXPORT BACK 2"));
}

TEST_F(InterpreterTest, Format1InitListSetsVariablesByNameIgnoringCase)
{
    const auto image = program(".boolean DO_PROGRAM\n.integer DO_VERIFY = 5\n.integer OTHER = 9", R"(
        PSHV DO_PROGRAM
        EXPT "P"
        PSHV DO_VERIFY
        EXPT "V"
        PSHV OTHER
        EXPT "O"
    )");
    // An entry without an equals sign and one naming no symbol are passed over without failing the
    // run. DO_PROGRAM has no initial value and can be set all the same, while OTHER, which is not
    // listed, keeps its 9.
    ASSERT_EQ(run(port, image, nullptr, {"do_program=1", "DO_VERIFY=0", "NOEQUALS", "UNKNOWN=3"}).status, 0);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT P 1", "EXPORT V 0", "EXPORT O 9"));

    // The value is stored as given, a Boolean's too.
    RECORDING_PORT p;
    ASSERT_EQ(run(p, image, nullptr, {"DO_PROGRAM=2", "DO_VERIFY=-7"}).status, 0);
    EXPECT_THAT(exports_of(p), ElementsAre("EXPORT P 2", "EXPORT V -7", "EXPORT O 9"));
}

TEST_F(InterpreterTest, MessagesAreBuiltAndPosted)
{
    // PSTR, PINT and PCHR append to one message text, and PRNT posts it and starts again from
    // empty, so "second" arrives alone. Character codes 0 and 200 both come out as 0x7f, so a zero
    // cannot cut the text short.
    const auto image = program("", R"(
        PSTR "Count: "
        PSHL -12
        PINT
        PSHL 33
        PCHR
        PSHL 0
        PCHR
        PSHL 200
        PCHR
        PRNT
        PSTR "second"
        PRNT
    )");
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(port.body(), ElementsAre("PRINT Count: -12!\x7f\x7f", "PRINT second"));
}

TEST_F(InterpreterTest, AMessageTextStopsAt1024Characters)
{
    const std::string chunk(100, 'x');
    std::string body;
    // Twelve pieces of 100 characters make 1200, so the limit falls inside the eleventh piece,
    // after 24 of its characters. The run still ends with status 0: the surplus is dropped, not
    // treated as an error.
    for (int i = 0; i < 12; ++i)
        body += "PSTR \"" + chunk + "\"\n";
    body += "PRNT\n";
    ASSERT_EQ(run(port, program("", body)).status, 0);
    ASSERT_EQ(port.body().size(), 1u);
    EXPECT_EQ(port.body()[0], "PRINT " + std::string(1024, 'x'));
}

// ---------------------------------------------------------------- JTAG instructions

TEST_F(InterpreterTest, LiteralScansPaddingsStatesAndStops)
{
    // For each instruction the bit count is pushed first and the pattern after it. The padding
    // instructions without an L take a count alone and fill with ones, so DPR with 3 records 0x7,
    // while DPRL with 4 and 0x5 keeps the given pattern. A count of 0 is allowed and records an
    // empty padding.
    const auto image = program("", R"(
        PSHL 3
        DPR
        PSHL 4
        PSHL 0x5
        DPRL
        PSHL 2
        DPO
        PSHL 6
        PSHL 0x21
        DPOL
        PSHL 1
        IPR
        PSHL 5
        PSHL 0x1F
        IPRL
        PSHL 0
        IPO
        PSHL 10
        PSHL 0x3FF
        IPOL
        ISTP IRPAUSE
        DSTP DRPAUSE
        PSHL 10
        PSHL 0x2AA
        ISS
        PSHL 8
        PSHL 0xA5
        DSS
        ST DRPAUSE
        SINT IDLE
    )");
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(port.body(),
                ElementsAre("DRPRE 3 0x7", "DRPRE 4 0x5", "DRPOST 2 0x3", "DRPOST 6 0x21", "IRPRE 1 0x1", "IRPRE 5 0x1f",
                            "IRPOST 0 -", "IRPOST 10 0x3ff", "IRSTOP IRPAUSE", "DRSTOP DRPAUSE", "IR 10 0x2aa",
                            "DR 8 0xa5", "STATE DRPAUSE", "STATE IDLE"));
}

TEST_F(InterpreterTest, CaptureScansReturnWhatTheChainShiftedOut)
{
    // The recording port calls this on capture scans to make up the bits the chain returns.
    port.capture = [](JBI_REGISTER reg, u32 count, const u8* sent, u8* captured) {
        // The chain answers with the complement of what it was sent.
        for (u32 i = 0; i < count; ++i)
            jbi_set_bit(captured, i, !jbi_get_bit(sent, i) ^ (reg == JBI_REGISTER::IR));
    };
    const auto image = program(R"(
        .boolean_array OUT 12 = 0xCD 0x0B
        .boolean_array IN 16
    )",
                               R"(
        PSHL 8
        PSHL 0x0F
        DSSC
        EXPT "DR"
        PSHL 4
        PSHL 0x3
        ISSC
        EXPT "IR"
        PSHL 12     ; count
        PSHL 0      ; source start
        PSHL 2      ; destination start
        DSC OUT IN
        PSHL 16
        PSHL 0
        PSHA IN
        EXPT "IN"
        PSHL 4
        PSHL 4
        PSHL 0
        ISC OUT IN
        PSHL 4
        PSHL 0
        PSHA IN
        EXPT "IN2"
    )");
    ASSERT_EQ(run(port, image).status, 0);
    // DSSC sends 0x0F and gets 0xF0 = 240. OUT holds the 12 bits 0xBCD, whose complement 0x432
    // lands at bit 2 of IN, hence the shift; bits outside the destination slice stay 0. ISC then
    // takes 4 bits from bit 4 of OUT, 0xC, and gets them back unchanged as 12.
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT DR 240", "EXPORT IR 3", "EXPORT IN " + std::to_string((0x432u << 2)),
                                              "EXPORT IN2 12"));
    // A capturing scan is recorded as DRC, apart from the plain DR, and shows the bits sent, not
    // those captured.
    EXPECT_EQ(port.body()[0], "DRC 8 0x0f");
}

TEST_F(InterpreterTest, ArraySlicesAreScannedAndPaddedFromTheirStartBit)
{
    // The count is pushed first, then the start bit. The three bytes read as 0xA53CF0 with bit 0
    // lowest, so 8 bits from bit 4 are 0xCF, and 6 bits from bit 16 are 0xA5 cut to 0x25. A slice
    // may therefore cross a byte boundary and start anywhere in a byte.
    const auto image = program(".boolean_array DATA 24 = 0xF0 0x3C 0xA5", R"(
        PSHL 8
        PSHL 4
        DS DATA
        PSHL 6
        PSHL 16
        IS DATA
        PSHL 3
        PSHL 2
        DPRA DATA
        PSHL 3
        PSHL 5
        DPOA DATA
        PSHL 4
        PSHL 8
        IPRA DATA
        PSHL 4
        PSHL 12
        IPOA DATA
    )");
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(port.body(), ElementsAre("DR 8 0xcf", "IR 6 0x25", "DRPRE 3 0x4", "DRPOST 3 0x7", "IRPRE 4 0xc",
                                         "IRPOST 4 0x3"));
}

TEST_F(InterpreterTest, WaitMovesFlushesAndDelays)
{
    struct CASE {
        const char* code;
        std::vector<std::string> events;
    };
    // The clock count is pushed first and the delay second; the first state named is the one
    // waited in, the second the one to end in. A delay is preceded by a flush, so that queued
    // traffic goes out before the time starts to run. A delay of 0 causes no flush, and the
    // closing move is left out when both states are the same.
    const CASE cases[] = {
        {"PSHL 100\nPSHL 0\nWAIT IDLE IDLE", {"STATE IDLE 100"}},
        {"PSHL 0\nPSHL 250\nWAIT IDLE IDLE", {"FLUSH", "DELAY 250"}},
        {"PSHL 0\nPSHL 250\nWAIT DRPAUSE IDLE", {"STATE DRPAUSE", "FLUSH", "DELAY 250", "STATE IDLE"}},
        {"PSHL 5\nPSHL 7\nWAIT IRPAUSE DRPAUSE", {"STATE IRPAUSE 5", "FLUSH", "DELAY 7", "STATE DRPAUSE"}},
        {"PSHL 0\nPSHL 0\nWAIT IDLE RESET", {"STATE RESET"}},
        // Counts are unsigned: bit 31 set is a long wait, not a bounds error.
        {"PSHL -1\nPSHL -2\nWAIT IRPAUSE IRPAUSE", {"STATE IRPAUSE 4294967295", "FLUSH", "DELAY 4294967294"}},
    };
    for (const CASE& c : cases) {
        RECORDING_PORT p;
        ASSERT_EQ(run(p, program("", c.code)).status, 0) << c.code;
        EXPECT_EQ(p.body(), c.events) << c.code;
    }
}

TEST_F(InterpreterTest, ExportsReachThePortAndTheHook)
{
    int user = 0;
    const auto image = program(".boolean_array KEYBITS 16 = 0x81 0x42\n.integer_array INTS 2", R"(
        PSHL 1
        EXPT "SET_NCS"
        PSHL 15
        PSHL 0
        EXPV KEYBITS
    )");
    ASSERT_EQ(run(port, image, nullptr, {}, &user).status, 0);
    // The upper index is pushed before the lower, yet the event lists 0 before 15. Bytes 0x81 0x42
    // give 0x4281 with bit 0 lowest, and the word "user" shows that the caller's pointer came
    // through to the port.
    EXPECT_THAT(port.body(), ElementsAre("EXPORT SET_NCS 1", "EXPORTA KEYBITS 0 15 0x4281 user"));

    RECORDING_PORT p;
    // EXPV works on Boolean arrays; an integer array is refused although indexes 0 and 1 lie
    // within it.
    EXPECT_EQ(run(p, program(".integer_array INTS 2", "PSHL 1\nPSHL 0\nEXPV INTS")).status, JBI_BOUNDS_ERROR);
}

TEST_F(InterpreterTest, CopiesAndReversesSlices)
{
    // The three operands are count, source start and destination start, for both COPY and REVA.
    const auto image = program(".boolean_array A 8 = 0x1B\n.boolean_array B 8\n.integer_array X 3 = 1 2 3\n.integer_array Y 3",
                               R"(
        PSHL 5
        PSHL 0
        PSHL 2
        COPY A B
        PSHL 8
        PSHL 0
        PSHA B
        EXPT "COPY"
        PSHL 8
        PSHL 0
        PSHL 0
        REVA A B
        PSHL 8
        PSHL 0
        PSHA B
        EXPT "REVERSED"
        PSHL 3
        PSHL 0
        PSHL 0
        REVA X Y
        PSHL 0
        PSHE Y
        EXPT "Y0"
        PSHL 4
        PSHL 0
        PSHL 4
        COPY A A
        PSHL 8
        PSHL 0
        PSHA A
        EXPT "SELF"
    )");
    ASSERT_EQ(run(port, image).status, 0);
    // The low 5 bits of 0x1B are 11011, which is 27, and moved up by 2 they give 108. Reversing
    // all 8 bits of 00011011 gives 11011000 = 216. REVA on integers reverses whole elements, so Y
    // starts with 3. Source and destination may be the same array: copying the low half 0xB to bit
    // 4 gives 0xBB = 187.
    EXPECT_THAT(exports_of(port),
                ElementsAre("EXPORT COPY 108", "EXPORT REVERSED 216", "EXPORT Y0 3", "EXPORT SELF 187"));
}

TEST_F(InterpreterTest, CompareArraysUnderAMask)
{
    // GOT and WANT differ in bit 0 alone. The mask 0xFE leaves that bit out, so the slices count
    // as equal and 1 is pushed; with 0xFF it takes part and the result is 0. Below, the count
    // comes first, then one start bit for each of the three arrays.
    const auto image = program(R"(
        .boolean_array GOT 8 = 0xA5
        .boolean_array WANT 8 = 0xA4
        .boolean_array MASK 8 = 0xFE
        .boolean_array ALL 8 = 0xFF
    )",
                               R"(
        PSHL 8
        PSHL 0
        PSHL 0
        PSHL 0
        CMPA GOT WANT MASK
        EXPT "MASKED"
        PSHL 8
        PSHL 0
        PSHL 0
        PSHL 0
        CMPA GOT WANT ALL
        EXPT "ALL"
    )");
    ASSERT_EQ(run(port, image).status, 0);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT MASKED 1", "EXPORT ALL 0"));
}

TEST_F(InterpreterTest, DynamicArraysGrowWithZeros)
{
    // DYNA raises the length from 4 bits to 12; the old bits stay and the new ones read 0, so the
    // export is 15. The closing POPA asks for 20 bits and fails, which shows that the new length
    // is the bound from then on. The export made before the failure stays recorded.
    const auto image = program(".boolean_array A 4 = 0x0F", R"(
        PSHL 12
        DYNA A
        PSHL 12
        PSHL 0
        PSHA A
        EXPT "A"
        PSHL 20
        PSHL 0
        PSHL 1
        POPA A
    )");
    EXPECT_EQ(run(port, image).status, JBI_BOUNDS_ERROR);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT A 15"));
}

TEST_F(InterpreterTest, CompressedArraysUnpack)
{
    std::vector<u8> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>((i % 7) * 17);
    // Assembled directly because the array data comes from a named blob, which program() has no
    // parameter for. The 2400 bits are the 300 bytes of data, and the slice from bit 2360 starts
    // at byte 295, near the end, so almost the whole stream must have unpacked correctly.
    const auto image = jbc_assemble(R"(
        .format 1
        .boolean_array PACKED 2400 = @data compressed
        PSHL 32
        PSHL 2360
        PSHA PACKED
        EXPT "TAIL"
        PSHL 0
        EXIT
    )",
                                    {{"data", data}});
    ASSERT_EQ(run(port, image).status, 0);
    // Bytes 295 to 298 are 0x11, 0x22, 0x33 and 0x44, because 295 modulo 7 is 1, and the lowest
    // byte goes into the lowest bits: 0x44332211. The last byte is widened to u32 before its shift
    // to keep it out of the sign bit of an int.
    const u32 tail = data[295] | (data[296] << 8) | (data[297] << 16) | (static_cast<u32>(data[298]) << 24);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT TAIL " + std::to_string(static_cast<i32>(tail))));
}

TEST_F(InterpreterTest, TheImageIsNotWrittenByTheProgram)
{
    const auto original = program(".boolean_array A 8 = 0x0F", R"(
        PSHL 7
        PSHL 1
        POPE A
        PSHL 8
        PSHL 0
        PSHA A
        EXPT "A"
    )");
    std::vector<u8> image = original;
    ASSERT_EQ(run(port, image).status, 0);
    ASSERT_EQ(run(port, image).status, 0);
    // This comparison is the real proof: setting bit 7 of 0x0F gives 0x8F = 143 in both runs
    // whether or not the first had changed the image. Arrays must therefore be copied before they
    // are written to.
    EXPECT_EQ(image, original);
    EXPECT_THAT(exports_of(port), ElementsAre("EXPORT A 143", "EXPORT A 143"));
}

// ---------------------------------------------------------------- procedures and actions

const char* const ACTIONS = R"(
    .format 2
    .action PROGRAM ERASE_ALL BLANK READ_ID WRITE SECURE
    .action VERIFY VERIFY_ID CHECK
    .action ONLY_OPTIONAL OPTION_A OPTION_B
    .procedure ERASE_ALL
        PSHL 1
        EXPT "ERASE_ALL"
        RET
    .procedure BLANK optional
        PSHL 1
        EXPT "BLANK"
        RET
    .procedure READ_ID recommended
        PSHL 1
        EXPT "READ_ID"
        RET
    .procedure WRITE
        CALL HELPER
        PSHL 1
        EXPT "WRITE"
        RET
    .procedure SECURE optional
        PSHL 1
        EXPT "SECURE"
        RET
    .procedure VERIFY_ID recommended
        PSHL 1
        EXPT "READ_ID"
        RET
    .procedure OPTION_A optional
        PSHL 1
        EXPT "OPTION_A"
        RET
    .procedure OPTION_B optional
        PSHL 1
        EXPT "OPTION_B"
        RET
    .procedure CHECK
        PSHL 1
        EXPT "CHECK"
        PSHL 11
        EXIT
    .procedure HELPER
        PSHL 1
        EXPT "HELPER"
        RET
)";

TEST_F(InterpreterTest, ActionsRunTheirProcedureChain)
{
    struct CASE {
        const char* action;
        std::vector<const char*> init;
        i32 status;
        i32 exit_code;
        std::vector<std::string> exports;
    };
    // Mandatory and recommended procedures run by default, optional ones only when the init list
    // sets their name to 1. A recommended one can be switched off with 0, a mandatory one cannot:
    // ERASE_ALL=0 has no effect. HELPER belongs to no action and runs only through the CALL in
    // WRITE. An action whose procedures are all left out still succeeds, and an unknown or null
    // action reports exit code 0 beside its failing status.
    const std::vector<CASE> cases = {
        {"PROGRAM", {}, 0, 0, {"EXPORT ERASE_ALL 1", "EXPORT READ_ID 1", "EXPORT HELPER 1", "EXPORT WRITE 1"}},
        {"program", {"BLANK=1", "SECURE=1"}, 0, 0,
         {"EXPORT ERASE_ALL 1", "EXPORT BLANK 1", "EXPORT READ_ID 1", "EXPORT HELPER 1", "EXPORT WRITE 1", "EXPORT SECURE 1"}},
        {"PROGRAM", {"READ_ID=0", "ERASE_ALL=0"}, 0, 0, {"EXPORT ERASE_ALL 1", "EXPORT HELPER 1", "EXPORT WRITE 1"}},
        {"PROGRAM", {"BLANK=0", "BLANK=1"}, 0, 0,
         {"EXPORT ERASE_ALL 1", "EXPORT BLANK 1", "EXPORT READ_ID 1", "EXPORT HELPER 1", "EXPORT WRITE 1"}},
        {"VERIFY", {}, 0, 6, {"EXPORT READ_ID 1", "EXPORT CHECK 1"}},
        {"ONLY_OPTIONAL", {"DO_PROGRAM=1"}, 0, 0, {}},
        {"MISSING", {}, JBI_ACTION_NOT_FOUND, 0, {}},
        {nullptr, {}, JBI_ACTION_NOT_FOUND, 0, {}},
    };
    const auto image = jbc_assemble(ACTIONS);
    for (const CASE& c : cases) {
        RECORDING_PORT p;
        const RESULT r = run(p, image, c.action, c.init);
        const std::string what = c.action ? c.action : "(null)";
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.exit_code, c.exit_code) << what;
        EXPECT_EQ(exports_of(p), c.exports) << what;
    }
}

TEST_F(InterpreterTest, ExitCodesOfFormat2AreTranslated)
{
    // Format 1 hands its exit code through as it is, so 11 stays 11; the same code from a format-2
    // program is reported as 6.
    EXPECT_EQ(run(port, program("", "PSHL 11\nEXIT")).exit_code, 11);
    RECORDING_PORT p2;
    EXPECT_EQ(run(p2, jbc_assemble(".format 2\n.action A P\n.procedure P\nPSHL 11\nEXIT\n"), "A").exit_code, 6);

    const std::pair<i32, i32> table[] = {{0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 8},   {5, 5},   {6, 2},
                                         {7, 3},   {8, 8},   {9, 5},   {10, 4},  {11, 6},  {12, 9},  {13, 13},
                                         {14, 10}, {15, 10}, {16, 16}, {17, 17}, {18, 12}, {19, 13}, {20, 14},
                                         {21, 15}, {22, 16}, {23, 23}, {-1, -1}};
    // Codes with no translation of their own come back unchanged, including those outside the
    // range on both sides: 23 stays 23 and -1 stays -1.
    for (const auto& [code, reported] : table)
        EXPECT_EQ(jbi_translate_exit_code(code), reported) << code;
}

// ---------------------------------------------------------------- malformed programs

TEST_F(InterpreterTest, MalformedProgramsEndWithAStatus)
{
    struct CASE {
        const char* what;
        std::string source;
        i32 status;
        i32 error_address;  // -1: not checked
    };
    // PSHL is 5 bytes long, one for the opcode and four for the argument. The 128th push stands at
    // 127 * 5 = 635 and is the one refused, so the stack holds at most 127 values.
    std::string deep;
    for (int i = 0; i < 128; ++i)
        deep += "PSHL 1\n";
    std::string deep_ok;
    for (int i = 0; i < 126; ++i)
        deep_ok += "PSHL 1\n";
    // The error address is the offset at which the failing instruction begins, not that of its
    // argument: in the underflow case ADD stands behind one PSHL, at 5. Stack underflow shares its
    // status with overflow. Return addresses lie on the same stack as values: in "return to
    // outside" POPT removes the address left by CALL, so RET takes the 1000 beneath it.
    const std::vector<CASE> cases = {
        {"opcode above 0xC1", ".format 1\nNOP\nBYTE 0xC2\n", JBI_ILLEGAL_OPCODE, 1},
        {"undefined opcode", ".format 1\nBYTE 0x19\n", JBI_ILLEGAL_OPCODE, 0},
        {"stack underflow", ".format 1\nPSHL 1\nADD\n", JBI_STACK_OVERFLOW, 5},
        {"depth of 128", ".format 1\n" + deep + "PSHL 0\nEXIT\n", JBI_STACK_OVERFLOW, 127 * 5},
        {"depth of 127 is fine", ".format 1\n" + deep_ok + "PSHL 0\nEXIT\n", JBI_STACK_OVERFLOW, 127 * 5},
        {"truncated argument", ".format 1\nBYTE 0x40 0x00 0x00\n", JBI_UNEXPECTED_END, 0},
        {"running off the code", ".format 1\nNOP\n", JBI_UNEXPECTED_END, 1},
        {"jump outside the code", ".format 1\nJMP 1000\n", JBI_BOUNDS_ERROR, 0},
        {"return without call", ".format 1\nPSHL 0\nRET\n", JBI_STACK_OVERFLOW, 5},
        {"return to outside", ".format 1\nPSHL 5\nPSHL 1000\nCALL s\ns: POPT\nRET\n", JBI_BOUNDS_ERROR, -1},
        {"symbol index", ".format 1\nPSHV 7\n", JBI_BOUNDS_ERROR, 0},
        {"array as scalar", ".format 1\n.integer_array A 2\nPSHV A\n", JBI_BOUNDS_ERROR, 0},
        {"slice past the end", ".format 1\n.boolean_array A 8\nPSHL 4\nPSHL 5\nDS A\n", JBI_BOUNDS_ERROR, 10},
        {"negative slice", ".format 1\n.boolean_array A 8\nPSHL -1\nPSHL 0\nDS A\n", JBI_BOUNDS_ERROR, 10},
        {"element past the end", ".format 1\n.integer_array A 2\nPSHL 2\nPSHE A\n", JBI_BOUNDS_ERROR, 5},
        {"literal scan longer than 32", ".format 1\nPSHL 33\nPSHL 0\nDSS\n", JBI_BOUNDS_ERROR, 10},
        {"state number", ".format 1\nST 16\n", JBI_BOUNDS_ERROR, 0},
        {"string offset", ".format 1\nPSTR 100000\n", JBI_BOUNDS_ERROR, 0},
        {"vector instruction", ".format 1\nVMAP 0\n", JBI_VECTOR_MAP_FAILED, 0},
        {"huge array", ".format 1\n.boolean_array A 0xFFFFFFFF\nPSHL 0\nEXIT\n", JBI_OUT_OF_MEMORY, -1},
        {"huge padding", ".format 1\nPSHL 0x7FFFFFFF\nDPR\n", JBI_BOUNDS_ERROR, 5},
    };
    for (const CASE& c : cases) {
        RECORDING_PORT p;
        const RESULT r = run(p, jbc_assemble(c.source));
        // The passing side of the stack limit: 126 pushes and the PSHL 0 before EXIT make 127
        // values, which must fit. It is judged here because it is the one case that has to end
        // with status 0.
        if (std::string(c.what) == "depth of 127 is fine") {
            EXPECT_EQ(r.status, 0) << c.what;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.error_address >= 0) {
            EXPECT_EQ(r.error_address, c.error_address) << c.what;
        }
    }
}

TEST_F(InterpreterTest, BrokenTablesEndWithAStatus)
{
    struct CASE {
        const char* what;
        // Breaks one field of a freshly assembled image in place, finding it through the layout of
        // that image.
        std::function<void(std::vector<u8>&, const JBC_LAYOUT&)> damage;
        i32 status;
    };
    const char* const source = R"(
        .format 2
        .boolean_array A 64 = 0x11 0x22 0x33 0x44 0x55 0x66 0x77 0x88 compressed
        .action RUN FIRST SECOND
        .procedure FIRST
        RET
        .procedure SECOND
        RET
    )";
    // Offsets follow the records: a procedure takes 13 bytes, with its successor at 4 and its code
    // address at 9, and an action keeps its first procedure at 8. In the cyclic case SECOND is
    // made to point back to procedure 0, a chain that would otherwise never end. The array has 64
    // bits, so an unpacked length of 7 bytes is one short of the 8 needed.
    const std::vector<CASE> cases = {
        {"procedure code outside the code",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) { jbc_put_be32(img, l.procedure_table + 9, 500); },
         JBI_BOUNDS_ERROR},
        {"cyclic procedure chain",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) { jbc_put_be32(img, l.procedure_table + 13 + 4, 0); },
         JBI_BOUNDS_ERROR},
        {"next procedure out of range",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) { jbc_put_be32(img, l.procedure_table + 4, 7); },
         JBI_BOUNDS_ERROR},
        {"first procedure out of range",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) { jbc_put_be32(img, l.action_table + 8, 9); },
         JBI_BOUNDS_ERROR},
        {"compressed length short of the array",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) { jbc_put_le32(img, l.data_section, 7); }, JBI_IO_ERROR},
        {"compressed length beyond what the stream holds",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) { jbc_put_le32(img, l.data_section, 100000); },
         JBI_IO_ERROR},
        {"symbol name outside the image",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) { jbc_put_be32(img, l.symbol_table + 1, 0x00FFFFFF); },
         JBI_UNEXPECTED_END},
        {"array data outside the image",
         [](std::vector<u8>& img, const JBC_LAYOUT& l) {
             // The compressed bit is left out here, so the data offset set next is checked as that
             // of a plain array and not by way of the unpacking.
             img[l.symbol_table] = JBI_SYMBOL_ARRAY | JBI_SYMBOL_INITIALISED;
             jbc_put_be32(img, l.symbol_table + 5, 0x10000);
         },
         JBI_UNEXPECTED_END},
    };
    for (const CASE& c : cases) {
        std::vector<u8> image = jbc_assemble(source);
        // The undamaged image must run first; only then can the failure below be put down to the
        // damage.
        ASSERT_EQ(run(port, image, "RUN").status, 0);
        c.damage(image, jbc_layout(image));
        RECORDING_PORT p;
        EXPECT_EQ(run(p, image, "RUN").status, c.status) << c.what;
    }
}

// ---------------------------------------------------------------- progress and stop

std::vector<u8> long_loop(int iterations)
{
    // The counter starts at 0 and the limit is still run, so the limit is one less than the number
    // of rounds. Each round executes four instructions, three NOP and the NEXT.
    return program(".integer I", "PSHL 0\nPOPV I\nPSHL top\nPSHL " + std::to_string(iterations - 1) +
                                     "\nPSHL 1\ntop:\nNOP\nNOP\nNOP\nNEXT I\n");
}

TEST_F(InterpreterTest, ProgressCreepsWithoutALearnedTotalAndFollowsItAfterwards)
{
    const auto image = long_loop(2500);  // about 10,000 instructions, 1,000 ticks
    ASSERT_EQ(run(port, image).status, 0);
    ASSERT_FALSE(port.percents.empty());
    EXPECT_TRUE(std::is_sorted(port.percents.begin(), port.percents.end()));
    // Without a total the length of the run is unknown, so the estimate must stay short of 99
    // however long the program goes on.
    EXPECT_LT(port.percents.back(), 99);
    const i32 learned = jbi_get_tick_total();
    EXPECT_GE(learned, 1000);

    RECORDING_PORT second;
    ASSERT_EQ(run(second, image).status, 0);
    ASSERT_FALSE(second.percents.empty());
    EXPECT_EQ(second.percents.front(), 1);
    EXPECT_GE(second.percents.back(), 99);
    // The reports start at 1, so as many reports as the last percentage means that no step was
    // skipped or sent twice.
    EXPECT_EQ(second.percents.size(), static_cast<size_t>(second.percents.back()));
    // The total is stored anew after each run, and for this image the second run leaves it one
    // higher than the first.
    EXPECT_EQ(jbi_get_tick_total(), learned + 1);
}

TEST_F(InterpreterTest, AStopIsSeenWithin100Instructions)
{
    // The stop is requested before the run begins, yet the program still gets to execute until the
    // interpreter first asks for it; the single stop check shows that it ends right there.
    port.stop = true;
    const auto image = program(".integer I", "top:\nPSHL 1\nEXPT \"TICK\"\nJMP top\n");
    const RESULT r = run(port, image);
    EXPECT_EQ(r.status, JBI_USER_ABORT);
    EXPECT_EQ(port.stop_checks, 1u);
    // Three instructions per round: 100 instructions export 34 times at most.
    EXPECT_LE(exports_of(port).size(), 34u);
    // 99 instructions are 33 full rounds of PSHL, EXPT and JMP, so a lower count would mean that
    // the check came too early.
    EXPECT_GE(exports_of(port).size(), 33u);
}

// ---------------------------------------------------------------- key programming frequency

std::vector<u8> key_program(const std::string& notes, const std::string& body = "PSHL 0\nEXIT")
{
    // Both actions share procedure P, so the action name alone decides whether the frequency is
    // controlled. The DSS puts one recognisable scan between the opening and closing events, which
    // shows where the frequency calls fall around it.
    return jbc_assemble(".format 2\n" + notes + "\n.action KEY_PROGRAM P\n.action PROGRAM P\n.procedure P\nPSHL 8\nPSHL 0x5A\nDSS\n" +
                        body + "\n");
}

TEST_F(InterpreterTest, KeyProgrammingControlsTheFrequency)
{
    const std::string three = ".note MAX_FREQUENCY \"30000000\"\n.note MIN_FREQUENCY \"1000000\"\n.note NOM_FREQUENCY \"6000000\"";
    struct CASE {
        const char* what;
        std::string notes;
        const char* action;
        std::vector<std::string> events;
    };
    // Control needs the action KEY_PROGRAM in any case of letters and all three frequency notes;
    // leaving out MIN_FREQUENCY is enough to turn it off. NEED_FREQUENCY_CONTROL may be absent,
    // and only its "0" switches control off. A nominal frequency of 0 is still passed on. The
    // frequency is set before the engine reset and restored between the flush and the release.
    const std::vector<CASE> cases = {
        {"three notes", three, "KEY_PROGRAM",
         {"FREQUENCY 6000000", "RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RESTORE", "RELEASE"}},
        {"lower-case action", three, "key_program",
         {"FREQUENCY 6000000", "RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RESTORE", "RELEASE"}},
        {"another action", three, "PROGRAM", {"RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RELEASE"}},
        {"no MIN_FREQUENCY", ".note MAX_FREQUENCY \"3\"\n.note NOM_FREQUENCY \"2\"", "KEY_PROGRAM",
         {"RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RELEASE"}},
        {"control not needed", three + "\n.note NEED_FREQUENCY_CONTROL \"0\"", "KEY_PROGRAM",
         {"RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RELEASE"}},
        {"control needed", three + "\n.note NEED_FREQUENCY_CONTROL \"1\"", "KEY_PROGRAM",
         {"FREQUENCY 6000000", "RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RESTORE", "RELEASE"}},
        {"nominal 0",
         ".note MAX_FREQUENCY \"3\"\n.note MIN_FREQUENCY \"1\"\n.note NOM_FREQUENCY \"0\"", "KEY_PROGRAM",
         {"FREQUENCY 0", "RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RESTORE", "RELEASE"}},
        {"no notes", "", "KEY_PROGRAM", {"RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RELEASE"}},
    };
    for (const CASE& c : cases) {
        RECORDING_PORT p;
        const RESULT r = run(p, key_program(c.notes), c.action);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(p.events, c.events) << c.what;
    }
}

TEST_F(InterpreterTest, AFailingKeyProgramKeepsItsStatusAfterTheRestore)
{
    const std::string three = ".note MAX_FREQUENCY \"3\"\n.note MIN_FREQUENCY \"1\"\n.note NOM_FREQUENCY \"2000\"\n";
    const RESULT r = run(port, key_program(three, "PSHL 1\nPSHL 0\nDIV"), "KEY_PROGRAM");
    // The division fails after the scan, and the flush, restore and release still follow without
    // replacing the status of the failure.
    EXPECT_EQ(r.status, JBI_DIVIDE_BY_ZERO);
    EXPECT_THAT(port.events, ElementsAre("FREQUENCY 2000", "RESET_ENGINE", "RESET_TAP", "DR 8 0x5a", "FLUSH", "RESTORE",
                                         "RELEASE"));

    RECORDING_PORT refused;
    refused.fail_frequency_with = JBI_JTAG_CLIENT_FAILURE;
    EXPECT_EQ(run(refused, key_program(three), "KEY_PROGRAM").status, JBI_JTAG_CLIENT_FAILURE);
    // When the frequency is refused, the run ends before the engine or TAP is reset and no scan is
    // made, but the restore is still called, as is the release. The user gets a message beside the
    // status.
    EXPECT_THAT(refused.events, ElementsAre("FREQUENCY 2000", "PRINT Current hardware doesn't support security key programming",
                                            "FLUSH", "RESTORE", "RELEASE"));

    RECORDING_PORT restore_fails;
    restore_fails.fail_restore_with = JBI_JTAG_CLIENT_FAILURE;
    // The program itself succeeds here, so a failed restore alone is enough to fail the run.
    EXPECT_EQ(run(restore_fails, key_program(three), "KEY_PROGRAM").status, JBI_JTAG_CLIENT_FAILURE);
}

TEST_F(InterpreterTest, AFailedFinalFlushFailsTheRun)
{
    port.fail_flush_with = JBI_JTAG_CLIENT_FAILURE;
    // The scan and the EXIT 0 complete, so the failure can come only from the flush at the end;
    // its status must not be lost behind the program's own success.
    EXPECT_EQ(run(port, program("", "PSHL 8\nPSHL 1\nDSS")).status, JBI_JTAG_CLIENT_FAILURE);
}

TEST(JbiOpcodeTable, RowsAreConsistent)
{
    // The counter is an int because a u8 could not reach 256 and the loop would not end. Codes
    // without an instruction give a null pointer and are skipped.
    for (int code = 0; code < 256; ++code) {
        const JBI_OPCODE_INFO* info = jbi_opcode_info(static_cast<u8>(code));
        if (info == nullptr)
            continue;
        EXPECT_EQ(info->code, code);
        // Comparing pointers, not texts, shows that the mnemonic leads back to this very row, so
        // no two codes can share a name.
        EXPECT_EQ(jbi_opcode_by_mnemonic(info->mnemonic), info);
        EXPECT_LE(code, 0xC1);
    }
    // The instructions whose numbers the player's callers rely on.
    const std::pair<u8, const char*> fixed[] = {
        {0x13, "PINT"}, {0x14, "PRNT"}, {0x15, "DSS"},  {0x16, "DSSC"}, {0x17, "ISS"},  {0x18, "ISSC"},
        {0x1C, "DPR"},  {0x1D, "DPRL"}, {0x1E, "DPO"},  {0x1F, "DPOL"}, {0x20, "IPR"},  {0x21, "IPRL"},
        {0x22, "IPO"},  {0x23, "IPOL"}, {0x24, "PCHR"}, {0x25, "EXIT"}, {0x45, "PSTR"}, {0x47, "SINT"},
        {0x48, "ST"},   {0x49, "ISTP"}, {0x4A, "DSTP"}, {0x51, "DS"},   {0x52, "IS"},   {0x53, "DPRA"},
        {0x54, "DPOA"}, {0x55, "IPRA"}, {0x56, "IPOA"}, {0x57, "EXPT"}, {0x5C, "EXPV"}, {0x82, "DSC"},
        {0x83, "ISC"},  {0x84, "WAIT"},
    };
    for (const auto& [code, mnemonic] : fixed) {
        // Asserted before the next line reads through the pointer, so a missing row ends the test
        // with its mnemonic and not with a crash.
        ASSERT_NE(jbi_opcode_info(code), nullptr) << mnemonic;
        EXPECT_STREQ(jbi_opcode_info(code)->mnemonic, mnemonic);
    }
}

}  // namespace
