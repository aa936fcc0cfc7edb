// One configuration device on the default path with a plain cable: each word is its
// scan, three idle clocks, then status reads until the device says ready (at most 100,
// a failed status ends the step at once). The client takes a word's scan, clocks and
// first read as one list and the other reads one by one; a run with the log on (every
// step then answers as its own call) shows the calls, and a quiet run must reach the
// board alike.
#include "flash_rig.h"
#include "support/posted_texts.h"
#include "support/same_tap_counters.h"

#include "base_settings/cfg_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 CHUNK_WORDS = 2048;
// Data in the first chunk, past two stop checks (every 256 words), and at the start of
// the second chunk.
constexpr u32 DATA_WORDS = 600, SECOND_CHUNK_DATA = 10;
constexpr u32 STATUS_BUSY = 1, STATUS_DONE = 2;
constexpr u32 MAX_STATUS_READS = 100;
// At 30 MHz a status read is shorter than a word's programming time, so most words are
// read busy before they are read ready.
constexpr u32 TCK_HZ = 30'000'000;

enum class KIND { ASHCOMBE, VANQE };

struct ONE_DEVICE {
    explicit ONE_DEVICE(KIND kind = KIND::ASHCOMBE)
    {
        if (kind == KIND::ASHCOMBE)
            core = &rig.add_ashcombe("ASH-F04", 0x00A4).core();
        else
            core = &rig.add_vanqe("ASH-E04", 0x00A4).core();
        rig.hardware_name = "NetCable [10.0.0.7]";
        rig.board.parameters().set("JtagClock", TCK_HZ);
        rig.write_ashcombe_file(0, 5, PROGRAM_VERIFY, {{0, DATA_WORDS}, {CHUNK_WORDS, SECOND_CHUNK_DATA}});
    }
    // The file's words [0, n) are in the device, the words [n, DATA_WORDS) are blank.
    void expect_programmed_up_to(u32 n) const
    {
        const std::vector<u16>& file = rig.ashcombe_words(0);
        const std::vector<u16>& held = core->words();
        ASSERT_EQ(held.size(), file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + n, held.begin()));
        EXPECT_TRUE(std::all_of(held.begin() + n, held.begin() + DATA_WORDS, [](u16 w) { return w == 0xFFFF; }));
    }
    void expect_released() const
    {
        EXPECT_FALSE(core->in_isp());
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    VB_ASHCOMBE_CORE* core = nullptr;
};

using CALLS = std::vector<SCX_LOG_ENTRY>;

// A word's scan of the one-device chain: 16 bits written; a status read: 16 bits read.
bool is_word_scan(const SCX_LOG_ENTRY& e)
{
    return e.function == "scx_access_dr" && e.args == std::vector<u64>{16, 16, 0, 16, 0, 0};
}
bool is_status_read(const SCX_LOG_ENTRY& e)
{
    return e.function == "scx_access_dr" && e.args == std::vector<u64>{16, 16, 0, 0, 0, 16};
}
u32 status_of(const SCX_LOG_ENTRY& e) { return e.capture.empty() ? 0 : e.capture[0] & 3u; }

// The index of the call that scans word `word` of the program step (the 16-bit writes in
// order, from word 0).
size_t word_scan(const CALLS& calls, u32 word)
{
    u32 seen = 0;
    for (size_t i = 0; i < calls.size(); ++i)
        if (is_word_scan(calls[i]) && seen++ == word)
            return i;
    return calls.size();
}

// Where a call stands among the calls of its function.
u32 nth_of(const CALLS& calls, size_t index)
{
    return static_cast<u32>(std::count_if(calls.begin(), calls.begin() + static_cast<long>(index) + 1,
                                          [&](const SCX_LOG_ENTRY& e) { return e.function == calls[index].function; }));
}

CALLS logged_run(ONE_DEVICE& t)
{
    t.rig.board.log().set_enabled(true);
    EXPECT_TRUE(t.rig.engage());
    const auto& entries = t.rig.board.log().entries();
    return {entries.begin(), entries.end()};
}

// Each programmed word: its data, 3 idle clocks, status reads answering busy until the
// last one answers ready; the same traffic, times and flash with nothing watching.
TEST(GrdAshcombePolledWords, EachWordIsItsScanItsClocksThenStatusReadsUntilReady)
{
    for (const KIND kind : {KIND::ASHCOMBE, KIND::VANQE}) {
        SCOPED_TRACE(kind == KIND::ASHCOMBE ? "ASHCOMBE" : "VANQE");
        ONE_DEVICE logged(kind);
        const CALLS calls = logged_run(logged);
        const std::vector<u16>& file = logged.rig.ashcombe_words(0);
        u32 words = 0, read_busy = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (!is_word_scan(calls[i]))
                continue;
            // The words of the two chunks, then the configuration word of `end`.
            const u32 word = words;
            if (words < 2 * CHUNK_WORDS) {
                ASSERT_EQ(calls[i].data.size(), 2u);
                EXPECT_EQ(calls[i].data[0] | calls[i].data[1] << 8, file[word]) << "word " << word;
            }
            ++words;
            ASSERT_LT(i + 2, calls.size());
            EXPECT_EQ(calls[i + 1].function, "scx_run_test_idle");
            EXPECT_EQ(calls[i + 1].args, std::vector<u64>{3});
            size_t j = i + 2;
            while (j < calls.size() && is_status_read(calls[j]) && status_of(calls[j]) == STATUS_BUSY)
                ++j;
            ASSERT_LT(j, calls.size());
            EXPECT_TRUE(is_status_read(calls[j])) << "word " << word << ": " << calls[j].function;
            EXPECT_EQ(status_of(calls[j]), STATUS_DONE) << "word " << word;
            read_busy += static_cast<u32>(j - (i + 2));
            // After the last word the step waits for the device once more.
            if (word + 1 == 2 * CHUNK_WORDS) {
                ++j;
                ASSERT_LT(j, calls.size());
                EXPECT_TRUE(is_status_read(calls[j]) && status_of(calls[j]) == STATUS_DONE);
            }
            ASSERT_LT(j + 1, calls.size());
            EXPECT_FALSE(is_status_read(calls[j + 1])) << "word " << word << " read again after ready";
            i = j;
        }
        EXPECT_EQ(words, 2 * CHUNK_WORDS + 1);
        // The words took several reads each: the reads after a word's first are in the run.
        EXPECT_GT(read_busy, DATA_WORDS);
        logged.expect_programmed_up_to(DATA_WORDS);

        ONE_DEVICE quiet(kind);
        quiet.rig.board.log().set_enabled(false);
        EXPECT_TRUE(quiet.rig.engage());
        const VB_COUNTERS a = logged.rig.board.counters(), b = quiet.rig.board.counters();
        expect_same_traffic(a, b);
        EXPECT_LT(b.client_calls, a.client_calls);
        EXPECT_EQ(logged.rig.board.now_ns(), quiet.rig.board.now_ns());
        EXPECT_EQ(logged.core->words(), quiet.core->words());
        EXPECT_EQ(logged.core->words_programmed(), quiet.core->words_programmed());
        EXPECT_EQ(logged.core->instruction_history(), quiet.core->instruction_history());
        EXPECT_EQ(logged.rig.texts_between(), quiet.rig.texts_between());
    }
}

// A client error at a step of a word ends the step as that call would: its message, a
// false result, the words before it programmed and none after, the device let out of ISP.
TEST(GrdAshcombePolledWords, AClientErrorAtAWordsStepEndsTheProgramThere)
{
    ONE_DEVICE good;
    const CALLS calls = logged_run(good);
    constexpr u32 FAILING_WORD = 300;
    const size_t scan = word_scan(calls, FAILING_WORD);
    ASSERT_LT(scan + 3, calls.size());
    ASSERT_EQ(calls[scan + 1].function, "scx_run_test_idle");
    ASSERT_TRUE(is_status_read(calls[scan + 2]));
    // The first word is read busy at least once: its second read.
    const size_t second_read = word_scan(calls, 0) + 3;
    ASSERT_TRUE(is_status_read(calls[second_read]));

    struct CASE {
        const char* what;
        size_t call;
        i32 code;
        const char* message;
        u32 words_programmed;  // the file's words the device holds from word 0
    };
    const CASE cases[] = {
        {"a word's scan", scan, SCX_ERR_NOT_RESPONDING, "Device not responding", FAILING_WORD},
        {"its clocks", scan + 1, SCX_ERR_BAD_CHAIN, "Can't access JTAG chain", FAILING_WORD},
        {"its first status read", scan + 2, SCX_ERR_NOT_RESPONDING, "Device not responding", FAILING_WORD + 1},
        {"a later status read", second_read, SCX_ERR_NOT_RESPONDING, "Device not responding", 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        ONE_DEVICE t;
        t.rig.board.faults().fail_call(calls[c.call].function, c.code, nth_of(calls, c.call));
        EXPECT_FALSE(t.rig.engage());
        EXPECT_EQ(t.rig.board.faults().pending(), 0u);
        const TEXTS texts = t.rig.texts_between();
        EXPECT_TRUE(contains(texts, c.message)) << ::testing::PrintToString(texts);
        EXPECT_FALSE(contains(texts, "Performing verification on device(s)"));
        EXPECT_EQ(texts.back(), "Operation failed");
        t.expect_programmed_up_to(c.words_programmed);
        t.expect_released();
    }
}

// A status that stays busy is read 100 times after the word and fails the step, naming
// the device; a failed status fails it at its first read. Set at the second chunk's first
// instruction, so that chunk's first word meets it.
TEST(GrdAshcombePolledWords, AStatusNeverReadyOrFailedEndsTheWordsReads)
{
    using FAULT = VB_ASHCOMBE_CORE::STATUS_FAULT;
    for (const FAULT fault : {FAULT::NEVER_READY, FAULT::FAILED}) {
        SCOPED_TRACE(fault == FAULT::NEVER_READY ? "never ready" : "failed");
        ONE_DEVICE t;
        t.rig.board.set_call_listener([&](const std::string& function) {
            if (function == "scx_access_ir" && t.core->words_programmed() >= DATA_WORDS)
                t.core->set_status_fault(fault);
        });
        t.rig.board.log().set_enabled(true);
        EXPECT_FALSE(t.rig.engage());
        const auto& entries = t.rig.board.log().entries();
        const CALLS calls(entries.begin(), entries.end());
        // The last word scanned is the second chunk's first; the reads after it.
        const auto last = std::find_if(calls.rbegin(), calls.rend(), is_word_scan);
        ASSERT_NE(last, calls.rend());
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_word_scan), CHUNK_WORDS + 1);
        const size_t at = static_cast<size_t>(calls.rend() - last) - 1;
        ASSERT_LT(at + 1, calls.size());
        EXPECT_EQ(calls[at + 1].function, "scx_run_test_idle");
        const auto reads = std::count_if(calls.begin() + static_cast<long>(at), calls.end(), is_status_read);
        EXPECT_EQ(reads, fault == FAULT::NEVER_READY ? MAX_STATUS_READS : 1);
        const TEXTS texts = t.rig.texts_between();
        const std::regex busy("Programming error: ASH-F04 at position 1: program still busy after .*");
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& x) { return std::regex_match(x, busy); }),
                  fault == FAULT::NEVER_READY ? 1 : 0)
            << ::testing::PrintToString(texts);
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_EQ(t.core->words_programmed(), DATA_WORDS);
        t.expect_released();
    }
}

// A stop asked for while the words go out lands on the next stop check (every 256 words).
TEST(GrdAshcombePolledWords, AStopLandsOnTheNextStopCheck)
{
    ONE_DEVICE t;
    constexpr u32 STOP_AT = 300, NEXT_CHECK = 512;
    t.rig.board.set_call_listener([&](const std::string&) {
        if (t.core->words_programmed() >= STOP_AT)
            t.rig.programmer.set_user_stop(true);
    });
    EXPECT_FALSE(t.rig.engage());
    EXPECT_EQ(t.rig.texts_between().back(), "Operation canceled");
    EXPECT_EQ(t.core->words_programmed(), NEXT_CHECK);
    t.expect_programmed_up_to(NEXT_CHECK);
    t.expect_released();
}

}  // namespace
