// One configuration device on the older path, word by word: a word's scan, idle clocks
// and wait, and the verify's reads, go to the client as runs of steps. A client error
// at a step in the middle of a run ends the step as that call would: its message, a
// false result, the words before it programmed and none after, the device let out of
// ISP.
#include "flash_rig.h"
#include "support/posted_texts.h"

#include "base_settings/cfg_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 DATA_WORDS = 300;
// A word inside the second run of steps, neither its first nor its last.
constexpr u32 FAILING_WORD = 200;

struct ONE_DEVICE {
    explicit ONE_DEVICE(const std::vector<std::pair<u32, u32>>& ranges = {{0, DATA_WORDS}})
        : device(rig.add_ashcombe("ASH-F04", 0x00A4))
    {
        cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        rig.hardware_name = "USB-Vextor [USB-0]";
        rig.write_ashcombe_file(0, 7, PROGRAM_VERIFY, ranges);
    }
    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    VB_ASHCOMBE_MODEL& device;
};

// Where a call stands among the calls of its function in a run's log.
struct CALL_AT {
    std::string function;
    u32 nth = 0;
};

// The calls of a good run, in order.
std::vector<SCX_LOG_ENTRY> good_run_calls()
{
    ONE_DEVICE good;
    good.rig.board.log().set_enabled(true);
    EXPECT_TRUE(good.rig.engage());
    const auto& entries = good.rig.board.log().entries();
    return {entries.begin(), entries.end()};
}

u32 nth_of(const std::vector<SCX_LOG_ENTRY>& calls, size_t index)
{
    return static_cast<u32>(std::count_if(calls.begin(), calls.begin() + static_cast<long>(index) + 1,
                                          [&](const SCX_LOG_ENTRY& e) { return e.function == calls[index].function; }));
}

// The index of the first call of `function` at or after `from`.
size_t next_call(const std::vector<SCX_LOG_ENTRY>& calls, size_t from, const std::string& function)
{
    while (from < calls.size() && calls[from].function != function)
        ++from;
    return from;
}

// The DR scan that writes word `word` (the 16-bit writes, in order from word 0).
size_t word_write(const std::vector<SCX_LOG_ENTRY>& calls, u32 word)
{
    u32 seen = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const SCX_LOG_ENTRY& e = calls[i];
        if (e.function == "scx_access_dr" && e.args.size() >= 4 && e.args[0] == 16 && e.args[3] == 16 &&
            seen++ == word)
            return i;
    }
    return calls.size();
}

TEST(AshcombeListedWords, AClientErrorInsideARunEndsItAtThatStep)
{
    const std::vector<SCX_LOG_ENTRY> calls = good_run_calls();
    const size_t write = word_write(calls, FAILING_WORD);
    ASSERT_LT(write, calls.size());
    const size_t wait = next_call(calls, write, "scx_delay");
    ASSERT_LT(wait, calls.size());
    // The reads of the verify: 18-bit captures.
    size_t read = calls.size();
    u32 reads = 0;
    for (size_t i = 0; i < calls.size() && read == calls.size(); ++i)
        if (calls[i].function == "scx_access_dr" && calls[i].args.size() >= 6 && calls[i].args[5] == 18 &&
            ++reads == FAILING_WORD)
            read = i;
    ASSERT_LT(read, calls.size());

    struct CASE {
        const char* what;
        CALL_AT call;
        i32 code;
        const char* message;
        u32 words_written;  // the file's words the device holds from word 0
    };
    const CASE cases[] = {
        {"a word's scan", {"scx_access_dr", nth_of(calls, write)}, SCX_ERR_NOT_RESPONDING, "Device not responding",
         FAILING_WORD},
        {"a word's wait", {"scx_delay", nth_of(calls, wait)}, SCX_ERR_BAD_CHAIN, "Can't access JTAG chain",
         FAILING_WORD + 1},
        {"a verify read", {"scx_access_dr", nth_of(calls, read)}, SCX_ERR_NOT_RESPONDING, "Device not responding",
         DATA_WORDS},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        ONE_DEVICE t;
        t.rig.board.faults().fail_call(c.call.function, c.code, c.call.nth);
        EXPECT_FALSE(t.rig.engage());
        EXPECT_EQ(t.rig.board.faults().pending(), 0u);
        const TEXTS texts = t.rig.texts_between();
        EXPECT_TRUE(contains(texts, c.message)) << ::testing::PrintToString(texts);
        EXPECT_FALSE(contains(texts, "Verify failure on device number 1"));
        EXPECT_EQ(texts.back(), "Operation failed");
        const std::vector<u16>& file = t.rig.ashcombe_words(0);
        const std::vector<u16>& held = t.device.words();
        ASSERT_EQ(held.size(), file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + c.words_written, held.begin()));
        EXPECT_TRUE(std::all_of(held.begin() + c.words_written, held.begin() + DATA_WORDS,
                                [](u16 w) { return w == 0xFFFF; }));
        EXPECT_FALSE(t.device.in_isp());
        EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
    }
}

// Each run of words goes to the client as a list built once and sent again: every word's
// scan still writes that word of the file, with its idle clocks and wait behind it, and
// every read of the verify captures the status and the word the device holds, from the
// first chunk with data through chunks the file leaves blank to the last one.
TEST(AshcombeListedWords, EveryRunOfTheKeptListsCarriesItsOwnWords)
{
    constexpr u32 CHUNK = 2048;
    constexpr u32 LAST_CHUNK = 262144 / CHUNK - 1;
    // Data in chunk 0, across the end of chunk 1 into chunk 2, and in the last chunk.
    ONE_DEVICE t({{0, 300}, {4000, 200}, {LAST_CHUNK * CHUNK + 1000, 100}});
    t.rig.board.log().set_enabled(true);
    ASSERT_TRUE(t.rig.engage());
    const std::vector<u16>& file = t.rig.ashcombe_words(0);
    EXPECT_EQ(t.device.words(), t.rig.ashcombe_programmed(0));
    // The file's words of the chunks that hold data, in order.
    std::vector<u32> expected;
    for (const u32 chunk : {0u, 1u, 2u, LAST_CHUNK})
        for (u32 w = chunk * CHUNK; w < (chunk + 1) * CHUNK; ++w)
            expected.push_back(w);

    const auto& calls = t.rig.board.log().entries();
    std::vector<u32> written;  // the file word each 16-bit write matched
    std::vector<u16> read;     // the words the 18-bit reads captured
    for (auto e = calls.begin(); e != calls.end(); ++e) {
        if (e->function != "scx_access_dr" || e->args.size() < 6)
            continue;
        if (e->args[0] == 16 && e->args[3] == 16 && written.size() < expected.size()) {
            ASSERT_EQ(e->data.size(), 2u);
            const u32 w = expected[written.size()];
            EXPECT_EQ(static_cast<u16>(e->data[0] | e->data[1] << 8), file[w]) << "word " << w;
            written.push_back(w);
            // Its programming clocks, then its wait.
            ASSERT_LT(e + 2, calls.end());
            EXPECT_EQ((e + 1)->function, "scx_run_test_idle");
            EXPECT_EQ((e + 1)->args, std::vector<u64>{3});
            EXPECT_EQ((e + 2)->function, "scx_delay");
            EXPECT_EQ((e + 2)->args, std::vector<u64>{200});
        } else if (e->args[0] == 18 && e->args[5] == 18) {
            ASSERT_EQ(e->capture.size(), 3u);
            const u32 record = e->capture[0] | e->capture[1] << 8 | e->capture[2] << 16;
            EXPECT_EQ(record & 3u, 2u);
            read.push_back(static_cast<u16>(record >> 2));
            ASSERT_LT(e + 1, calls.end());
            EXPECT_EQ((e + 1)->function, "scx_run_test_idle");
            EXPECT_EQ((e + 1)->args, std::vector<u64>{1});
        }
    }
    EXPECT_EQ(written.size(), expected.size());
    ASSERT_EQ(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i], file[expected[i]]) << "read " << i << ", word " << expected[i];
    EXPECT_FALSE(t.device.in_isp());
}

}  // namespace
