/*
 * Checks the engine's printf-like formatter, its debug output and its internal errors. Formatting
 * is tested as a whole and in its two halves: one appends the text or an "(unprintable)" marker,
 * and the other appends a dump of the format and its arguments. Debug lines are caught by a sink
 * that a test installs and must put back afterwards. Internal errors surface as exceptions, whose
 * expression, tag, source name and line are compared.
 */
#include "engine/dorv_debug.h"

#include "base_messages/msg_debug.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The dump continues with the format itself and then one numbered line for each argument, so the
// expected strings below need only add those parts.
const std::string k_dump = "ERROR: args not compatible with format string\nformat: ";

}  // namespace

TEST(SafeFormatter, FormatsLikePrintf)
{
    // A std::string goes straight to %s here, which C's printf does not allow, so the formatter
    // must know the argument types.
    EXPECT_EQ(dorv_format_to_string("Device %d: %s 0x%08x %.3f sec", 3, std::string("ZELM10"), 0xBEEFu, 1.25),
              "Device 3: ZELM10 0x0000beef 1.250 sec");
    EXPECT_EQ(dorv_format_to_string("no arguments"), "no arguments");
    EXPECT_EQ(dorv_format_to_string("%u%%", 42u), "42%");
}

TEST(SafeFormatter, MismatchedArgumentsGiveUnprintableAndADump)
{
    struct CASE {
        std::string result;
        std::string expected;
    };
    // One bad argument makes the whole text unprintable, even if others fit: "%s at %d" with "x"
    // and "y" yields no partial "x at ". The dump still lists each argument on its own terms; a
    // null string shows as "(unprintable)" there, and a null format as "(null)".
    const CASE cases[] = {
        {dorv_format_to_string("%d", "abc"), "(unprintable)" + k_dump + "%d\narg[0]: abc\n"},
        {dorv_format_to_string("%d %d", 1), "(unprintable)" + k_dump + "%d %d\narg[0]: 1\n"},
        {dorv_format_to_string("%s at %d", std::string("x"), "y"),
         "(unprintable)" + k_dump + "%s at %d\narg[0]: x\narg[1]: y\n"},
        {dorv_format_to_string("%s %d", static_cast<const char*>(nullptr), "y"),
         "(unprintable)" + k_dump + "%s %d\narg[0]: (unprintable)\narg[1]: y\n"},
        {dorv_format_to_string(nullptr, 7), "(unprintable)" + k_dump + "(null)\narg[0]: 7\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected);
}

TEST(SafeFormatter, HalvesAppendToTheirOutput)
{
    std::string out = "line: ";
    EXPECT_TRUE(format_arg_guarded(out, "%d-%s", 5, "x"));
    EXPECT_EQ(out, "line: 5-x");

    // On a mismatch this half appends only the marker and returns false. What was in the output
    // before the call stays, and no part of the failed text does.
    out = "line: ";
    EXPECT_FALSE(format_arg_guarded(out, "%d", "x"));
    EXPECT_EQ(out, "line: (unprintable)");

    out.clear();
    // The number of arguments is passed separately from the arguments themselves, here 2 for 1u
    // and "two".
    format_error_dump(out, "%q", 2, 1u, "two");
    EXPECT_EQ(out, k_dump + "%q\narg[0]: 1\narg[1]: two\n");

    out.clear();
    format_error_dump(out, "%d", 2, 1u);  // more arguments announced than given
    EXPECT_EQ(out, k_dump + "%d\narg[0]: 1\narg[1]: (unprintable)\n");
}

TEST(DebugPrint, WritesOneLineUnderTheEngineTagAtItsLevel)
{
    struct LINE {
        std::string tag;
        int level;
        std::string text;
    };
    std::vector<LINE> lines;
    // The sink captures the local vector by reference, so the previous sink has to be restored
    // before this test returns.
    auto previous = msg_set_debug_sink(
        [&](const char* tag, int level, const std::string& text) { lines.push_back({tag, level, text}); });
    dorv_debug(2, "Complete QPFL erase in %d seconds at device %d", 3, 1);
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid during the call.
    dorv_debug(2, "%s", dorv_format_to_string("%s=%d", std::string("name"), 4).c_str());
    msg_set_debug_sink(std::move(previous));

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "DORV");
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text, "Complete QPFL erase in 3 seconds at device 1");
    EXPECT_EQ(lines[1].text, "name=4");
}

TEST(InternalErrors, ReportTheExpressionTagSourceNameAndLine)
{
    MESSAGE_RECORDER rec;
    struct CASE {
        // The raising code is wrapped in a function so that it runs inside the try block and not
        // while the table is being built.
        std::function<void()> raise;
        const char* expr;
        const char* file;
    };
    // The reported source name has neither directory nor extension: "/src/engine/dorv_engine.cpp"
    // becomes "dorv_engine", while a bare "dorv_algorithm" stays as it is. The macros supply the
    // name of the source they are used in.
    const CASE cases[] = {
        {[] { dorv_internal_error("Unsupported mode", "/src/engine/dorv_engine.cpp", 12); }, "Unsupported mode",
         "dorv_engine"},
        {[] { dorv_internal_error("virtual function not defined", "dorv_algorithm", 12); },
         "virtual function not defined", "dorv_algorithm"},
        {[] { DORV_INTERNAL_ERROR("obsolete function"); }, "obsolete function", "dorv_debug_test"},
        {[] {
             const void* device = nullptr;
             // The assertion reports its condition as written in the source, so the NULL spelling
             // here must match the expected string.
             DORV_ASSERT(device != NULL);
         },
         "device != NULL", "dorv_debug_test"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << "returned: " << c.expr;
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
            EXPECT_EQ(e.expr, c.expr);
            EXPECT_EQ(e.tag, "DORV");
            EXPECT_EQ(e.file, c.file);
            EXPECT_GT(e.line, 0);
        }
    }
}

TEST(InternalErrors, AHoldingAssertionDoesNothing)
{
    MESSAGE_RECORDER rec;
    int value = 1;
    EXPECT_NO_THROW(DORV_ASSERT(value == 1));
    EXPECT_TRUE(rec.records().empty());
}
