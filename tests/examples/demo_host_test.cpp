#include "demo_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
// The library's regex automaton trips a false "may be used uninitialized" at -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>

#include <sys/wait.h>

namespace {

// The lines as a terminal shows them: control sequences dropped, a carriage return
// moving back to the start of the line so later text overwrites earlier text.
std::vector<std::string> screen_lines(const std::string& raw)
{
    static const std::regex control("\x1b\\[[0-9;?]*[ -/]*[@-~]");
    const std::string text = std::regex_replace(raw, control, "");
    std::vector<std::string> lines;
    std::string line;
    size_t cursor = 0;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
            cursor = 0;
        } else if (c == '\r') {
            cursor = 0;
        } else {
            if (cursor < line.size())
                line[cursor] = c;
            else
                line += c;
            ++cursor;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool exited_with(const DEMO_RESULT& r, int code)
{
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

const std::string USAGE = "usage: demo_host [--help] [--quiet] [--remote-bitbang HOST:PORT|local] [SCENARIO...]";

const std::regex BAR_LINE("\\[[#.]+\\] +[0-9]{1,3}%");
const std::regex BAR_PART("\\[[#.]{3,}");
const std::regex PROGRESS_LINE("progress [0-9]{1,3}%");

}  // namespace

TEST(DemoHost, InATerminalTheBarFitsTheWidthAndNoMessageSharesItsLine)
{
    for (unsigned columns : {40u, 120u}) {
        SCOPED_TRACE(columns);
        DEMO_TMPDIR tmp;
        // Two scenarios show every kind of line (bar, messages, the demo's own, a summary)
        // and keep the run short under the sanitizers.
        const DEMO_RESULT r = run_demo_in_terminal({"sram", "jam"}, columns, tmp.path());
        EXPECT_TRUE(exited_with(r, 0)) << r.out;
        const std::vector<std::string> lines = screen_lines(r.out);
        size_t bars = 0;
        size_t widest_bar = 0;
        std::string all;
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), columns) << line;
            all += line + "\n";
            if (std::regex_search(line, BAR_PART)) {
                // A bar line holds the bar and nothing else.
                EXPECT_TRUE(std::regex_match(line, BAR_LINE)) << line;
                ++bars;
                widest_bar = std::max(widest_bar, line.size());
            }
        }
        EXPECT_GT(bars, 0u) << r.out;
        // Sized to the terminal: all of it but the last column, which would make it wrap.
        EXPECT_EQ(widest_bar, columns - 1);
        EXPECT_THAT(all, testing::HasSubstr("Info (209011): Successfully performed"));
        EXPECT_THAT(all, testing::HasSubstr("== JAM player: succeeded"));
        EXPECT_THAT(tmp.entries(), testing::IsEmpty());
    }
}

TEST(DemoHost, InAPipeProgressIsLinesAndQuietLeavesItOut)
{
    struct CASE {
        std::vector<std::string> args;
        bool progress;
        const char* shown;
        const char* not_shown;
    };
    const CASE cases[] = {
        {{"jam"}, true, "== JAM player: succeeded", "== JTAG SRAM"},
        {{"--quiet", "sram"}, false, "== JTAG SRAM configuration: succeeded", "== JAM player"},
        {{"jam", "--quiet"}, false, "Info (209005): Programming status: Verifying", "== JTAG SRAM"},
        // Through the remote_bitbang cable to the board's own server.
        {{"--remote-bitbang", "local", "--quiet", "jam"}, false, "== JAM player: succeeded", "== JTAG SRAM"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        DEMO_TMPDIR tmp;
        const DEMO_RESULT r = run_demo_in_pipes(c.args, tmp.path());
        EXPECT_TRUE(exited_with(r, 0)) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        size_t progress_lines = 0;
        for (const std::string& line : split_lines(r.out)) {
            EXPECT_FALSE(std::regex_search(line, BAR_PART)) << line;
            if (line.rfind("progress", 0) == 0) {
                EXPECT_TRUE(std::regex_match(line, PROGRESS_LINE)) << line;
                ++progress_lines;
            }
        }
        if (c.progress)
            EXPECT_GT(progress_lines, 0u);
        else
            EXPECT_EQ(progress_lines, 0u);
        EXPECT_THAT(r.out, testing::HasSubstr("Info (209011): Successfully performed operation(s)"));
        EXPECT_THAT(r.out, testing::HasSubstr(c.shown));
        EXPECT_THAT(r.out, testing::Not(testing::HasSubstr(c.not_shown)));
        EXPECT_THAT(tmp.entries(), testing::IsEmpty());
    }
}

// In a pipe a step's progress is a line per tenth at most: two lines in a row never
// fall in the same tenth unless the second starts a new step (a lower figure).
TEST(DemoHost, InAPipeProgressIsALinePerTenthAtMost)
{
    DEMO_TMPDIR tmp;
    const DEMO_RESULT r = run_demo_in_pipes({"pfl"}, tmp.path());
    EXPECT_TRUE(exited_with(r, 0)) << r.out << r.err;
    constexpr unsigned NONE = ~0u;
    unsigned last = NONE;
    size_t lines = 0;
    for (const std::string& line : split_lines(r.out)) {
        if (line.rfind("progress ", 0) != 0) {
            last = NONE;
            continue;
        }
        const unsigned percent = static_cast<unsigned>(std::stoul(line.substr(9)));
        if (last != NONE) {
            EXPECT_TRUE(percent < last || percent / 10 != last / 10) << last << " then " << percent;
        }
        last = percent;
        ++lines;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 40u);
    EXPECT_THAT(tmp.entries(), testing::IsEmpty());
}

// Over a cable the scenarios that need more than the JTAG pins are skipped with their
// reason, and a run of several scenarios ends with a tally.
TEST(DemoHost, OverACableScenariosThatNeedMoreAreSkippedAndTheRunEndsWithATally)
{
    DEMO_TMPDIR tmp;
    const DEMO_RESULT r = run_demo_in_pipes({"--remote-bitbang", "local", "--quiet", "asc", "jam", "sdm"}, tmp.path());
    EXPECT_TRUE(exited_with(r, 0)) << r.out << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("== asc: skipped over a cable: the active-serial pins are not carried by a "
                                          "remote_bitbang cable\n"));
    EXPECT_THAT(r.out, testing::HasSubstr("== sdm: skipped over a cable: "));
    EXPECT_THAT(r.out, testing::HasSubstr("== JAM player: succeeded"));
    EXPECT_THAT(r.out, testing::EndsWith("== demo: 1 scenarios: 1 succeeded, 0 failed, 2 skipped (asc, sdm)\n"));
    EXPECT_THAT(tmp.entries(), testing::IsEmpty());
}

TEST(DemoHost, HelpPrintsTheUsageScenariosAndOptions)
{
    DEMO_TMPDIR tmp;
    const DEMO_RESULT r = run_demo_in_pipes({"--help"}, tmp.path());
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, testing::StartsWith(USAGE + "\n"));
    for (const char* word : {"\n  sram ", "\n  jam ", "\n  --help ", "\n  --quiet ", "\n  --remote-bitbang "})
        EXPECT_THAT(r.out, testing::HasSubstr(word));
    EXPECT_THAT(tmp.entries(), testing::IsEmpty());  // nothing run
}

TEST(DemoHost, UnknownArgumentsPrintTheUsageToStderrAndExit2)
{
    struct CASE {
        std::vector<std::string> args;
        const char* reason;
    };
    const CASE cases[] = {
        {{"--colour"}, "demo_host: unknown option \"--colour\"\n"},
        {{"jam", "-q"}, "demo_host: unknown option \"-q\"\n"},
        {{"flash"}, "demo_host: unknown scenario \"flash\"\n"},
        {{"--remote-bitbang"}, "demo_host: option --remote-bitbang needs HOST:PORT|local\n"},
        {{"--remote-bitbang", "nowhere"},
         "demo_host: option --remote-bitbang takes HOST:PORT|local, not \"nowhere\"\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.reason);
        DEMO_TMPDIR tmp;
        const DEMO_RESULT r = run_demo_in_pipes(c.args, tmp.path());
        EXPECT_TRUE(exited_with(r, 2));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.reason) + USAGE + "\n");
        EXPECT_THAT(tmp.entries(), testing::IsEmpty());
    }
}

TEST(DemoHost, ASignalMidRunEndsItWithoutLeavingItsTemporaryFolder)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        DEMO_TMPDIR tmp;
        const DEMO_RESULT r = run_demo_and_signal(signal, tmp.path());
        ASSERT_NE(r.status, -1) << "the run never made its temporary folder";
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == signal) << r.status << "\n" << r.out;
        EXPECT_THAT(tmp.entries(), testing::IsEmpty());
    }
}

// Ctrl-C while the engine programs a flash: the engine is stopped through its stop flag
// and returns before the temporary folder goes, so it reports the cancel and never a
// file it can no longer find.
TEST(DemoHost, CtrlCMidOperationStopsTheEngineBeforeItsFilesGo)
{
    DEMO_TMPDIR tmp;
    const DEMO_RESULT r = run_demo_in_pipes_and_signal({"pfl"}, "Info (209023): Programming device(s)", SIGINT,
                                                       tmp.path());
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << r.status << "\n" << r.out << r.err;
    const std::string all = r.out + r.err;
    EXPECT_THAT(all, testing::HasSubstr("Info (209028): Operation canceled"));
    EXPECT_THAT(all, testing::Not(testing::HasSubstr("Successfully performed operation(s)")));
    for (const char* false_error : {"Can't open programming file", "Cannot find", "Error ("})
        EXPECT_THAT(all, testing::Not(testing::HasSubstr(false_error))) << all;
    EXPECT_THAT(tmp.entries(), testing::IsEmpty());
}
