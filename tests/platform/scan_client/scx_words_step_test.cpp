// Pages of words as one step of a scan list: each word's scan and its idle clocks as the
// calls the page stands for. Unwatched, watched and as those calls, the device gets each
// word of the source, in order, at the same moments of the board's time, with its idle
// clocks in the same batches; the board, the ledger and the log see the same calls. A page
// naming no words is refused before any step runs; an error at one of its calls stops the
// list at the page.
#include "scx_steps_as_calls.h"
#include "scx_test_board.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

// A register that keeps every value written to it, with the board's time.
class WORD_SINK : public VB_DEVICE_MODEL {
public:
    static constexpr u64 WORDS = 0x6;
    explicit WORD_SINK(u32 length) : m_length(length) {}

    struct UPDATE {
        std::vector<u8> bits;
        u64 at_ns;
        bool operator==(const UPDATE&) const = default;
    };
    std::vector<UPDATE> updates;
    std::vector<u64> idle_batches;

    u32 ir_length() const override { return 4; }
    std::optional<u32> idcode() const override { return 0x0E100EFFu; }
    u64 idcode_instruction() const override { return 0x1; }
    const char* part_name() const override { return "SINK"; }
    VB_DR_SELECTION decode(u64 instruction) const override
    {
        if (instruction == WORDS) return VB_DR_SELECTION::reg(1, m_length);
        return VB_DEVICE_MODEL::decode(instruction);
    }
    void update_dr(u32 id, const u8* bits, u32 length) override
    {
        if (id == 1) updates.push_back({std::vector<u8>(bits, bits + vb_bytes_for_bits(length)), now_ns()});
    }
    void run_test_idle(u64 clocks) override { idle_batches.push_back(clocks); }

private:
    u32 m_length;
};

using RUN = LIST_RUN;

// Two pages of `words` words of `length` bits, `idle` clocks after each word (0: none),
// written from a source or as zeros, with a scan of their register, idle clocks and a wait
// between and around them; `around`: the register lies between two other devices' BYPASS bits.
struct WORDS_CASE {
    const char* name;
    u32 length;
    u32 idle;
    u32 words;
    bool written;
    bool around;
};

void PrintTo(const WORDS_CASE& c, std::ostream* os) { *os << c.name; }

// The bytes of the pages: each word's own, one word after another.
std::vector<u8> source_of(const WORDS_CASE& c, u32 page)
{
    const u32 bytes = vb_bytes_for_bits(c.length);
    std::vector<u8> source(u64{c.words} * bytes);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<u8>(i * 151 + page * 89 + 7);
    return source;
}

struct OUTCOME {
    SCX_ERROR result = SCX_OK;
    u32 done = 0;
    VB_COUNTERS counters;
    u64 now_ns = 0;
    std::vector<WORD_SINK::UPDATE> updates;
    std::vector<u64> idle_batches;
    u64 scans_on_unlocked_handles = 0;
    size_t dr_entries = 0, idle_entries = 0;
};

OUTCOME run(const WORDS_CASE& c, RUN how)
{
    WORD_SINK sink(c.length);
    SCX_TEST_BOARD t;
    if (c.around) t.board.add_basic_device("A", 5, 0x0A000EFFu);
    t.board.add_device(sink);
    if (c.around) t.board.add_basic_device("C", 8, 0x0C000EFFu);
    t.board.expect_lock_misuse();
    const u32 position = c.around ? 1 : 0;
    SCX_HANDLE_CLOSER h{t.open(position)};
    // A lock taken and let go: every scan after it is counted by the ledger.
    EXPECT_EQ(scx_lock(h.h, 1000), SCX_OK);
    EXPECT_EQ(scx_unlock(h.h), SCX_OK);
    EXPECT_EQ(scx_access_ir(h.h, WORD_SINK::WORDS, nullptr, 0), SCX_OK);
    const std::vector<u8> first = source_of(c, 0), second = source_of(c, 1);
    const std::vector<u8> lone(vb_bytes_for_bits(c.length), 0x3C);
    std::vector<SCX_SCAN_STEP> steps;
    SCX_SCAN_STEP page{.kind = SCX_SCAN_STEP::DR_WORDS, .value = c.idle, .write_bits = c.length, .count = c.words};
    page.write_data = c.written ? first.data() : nullptr;
    steps.push_back(page);
    steps.push_back({.kind = SCX_SCAN_STEP::IDLE, .value = 3});
    steps.push_back({.kind = SCX_SCAN_STEP::DR, .value = c.length, .write_bits = c.length, .write_data = lone.data()});
    page.write_data = c.written ? second.data() : nullptr;
    steps.push_back(page);
    steps.push_back({.kind = SCX_SCAN_STEP::DELAY, .value = 7});
    steps.push_back(page);
    t.board.log().set_enabled(how == RUN::LIST_LOGGED);
    t.board.log().clear();
    const VB_COUNTERS before = t.board.counters();
    const u64 start = t.board.now_ns();
    OUTCOME o;
    o.done = 99;
    if (how == RUN::CALLS)
        o.result = scx_steps_as_calls(h.h, steps, &o.done);
    else
        o.result = scx_access_scans(h.h, steps.data(), static_cast<u32>(steps.size()), &o.done);
    EXPECT_EQ(scx_flush(h.h), SCX_OK);
    o.counters = counters_since(t.board.counters(), before);
    o.now_ns = t.board.now_ns() - start;
    o.updates = sink.updates;
    for (WORD_SINK::UPDATE& u : o.updates) u.at_ns -= start;
    o.idle_batches = sink.idle_batches;
    o.scans_on_unlocked_handles = t.board.sessions().scans_on_unlocked_handles();
    o.dr_entries = t.board.log().count("scx_access_dr");
    o.idle_entries = t.board.log().count("scx_run_test_idle");
    return o;
}

class ScxWordsStep : public testing::TestWithParam<WORDS_CASE> {};

}  // namespace

TEST_P(ScxWordsStep, APageReachesTheBoardAsItsCalls)
{
    const WORDS_CASE& c = GetParam();
    const OUTCOME quiet = run(c, RUN::LIST_QUIET);
    for (const RUN how : {RUN::CALLS, RUN::LIST_LOGGED}) {
        SCOPED_TRACE(list_run_name(how));
        const OUTCOME watched = run(c, how);
        EXPECT_EQ(quiet.result, watched.result);
        EXPECT_EQ(quiet.done, how == RUN::CALLS ? 6u : watched.done);
        expect_same_traffic(quiet.counters, watched.counters);
        EXPECT_EQ(quiet.now_ns, watched.now_ns);
        EXPECT_EQ(quiet.updates, watched.updates);
        EXPECT_EQ(quiet.idle_batches, watched.idle_batches);
        EXPECT_EQ(quiet.scans_on_unlocked_handles, watched.scans_on_unlocked_handles);
    }
    // The log names every call the pages stand for.
    const OUTCOME logged = run(c, RUN::LIST_LOGGED);
    EXPECT_EQ(logged.dr_entries, 3u * c.words + 1u);
    EXPECT_EQ(logged.idle_entries, (c.idle != 0 ? 3u * c.words : 0u) + 1u);
}

// What the device got, worked out from the sources: each page's words in order, the lone
// scan's between the first two pages; zeros where a page writes none.
TEST_P(ScxWordsStep, TheDeviceGetsEveryWordOfThePagesInOrder)
{
    const WORDS_CASE& c = GetParam();
    const OUTCOME quiet = run(c, RUN::LIST_QUIET);
    EXPECT_EQ(quiet.result, SCX_OK);
    EXPECT_EQ(quiet.done, 6u);
    const u32 bytes = vb_bytes_for_bits(c.length);
    std::vector<std::vector<u8>> expected;
    const auto add_page = [&](const std::vector<u8>& source) {
        for (u32 k = 0; k < c.words; ++k) {
            std::vector<u8> word(bytes, 0);
            if (c.written) vb_copy_bits(word.data(), 0, source.data() + u64{k} * bytes, 0, c.length);
            expected.push_back(word);
        }
    };
    add_page(source_of(c, 0));
    expected.push_back(std::vector<u8>(bytes, 0x3C));
    if (c.length % 8 != 0) expected.back().back() &= static_cast<u8>((1u << (c.length % 8)) - 1);
    add_page(source_of(c, 1));
    add_page(source_of(c, 1));
    std::vector<std::vector<u8>> got;
    for (const WORD_SINK::UPDATE& u : quiet.updates) got.push_back(u.bits);
    EXPECT_EQ(got, expected);
}

// A byte with an idle clock (NAND data), words back to back (a stream), zeros with two
// idle clocks, scans between other devices, the longest and a longer scan than one word
// of the sequence holds, a scan longer than a sequence takes, a page longer than a
// sequence holds, idle clocks longer than a sequence takes.
INSTANTIATE_TEST_SUITE_P(
    Pages, ScxWordsStep,
    testing::Values(WORDS_CASE{"BytesWithAnIdleClock", 8, 1, 700, true, false},
                    WORDS_CASE{"SixteenBitWordsBackToBack", 16, 0, 900, true, false},
                    WORDS_CASE{"ZerosWithTwoIdleClocks", 16, 2, 300, false, false},
                    WORDS_CASE{"OddWordsBetweenOtherDevices", 13, 1, 500, true, true},
                    WORDS_CASE{"LongestWordScan", 51, 1, 200, true, true},
                    WORDS_CASE{"LongerThanAWordScan", 60, 3, 200, true, false},
                    WORDS_CASE{"LongerThanASequenceScan", 600, 1, 5, true, false},
                    WORDS_CASE{"MoreThanASequenceHolds", 8, 1, 6000, true, false},
                    WORDS_CASE{"IdleLongerThanASequenceTakes", 8, 5000, 4, true, false}),
    [](const testing::TestParamInfo<WORDS_CASE>& info) { return std::string(info.param.name); });

// A page of no words, or of words of no bits, is refused before any step reaches the board.
namespace {
// A board of one byte sink, its register's instruction loaded.
struct BYTE_SINK_BOARD {
    WORD_SINK sink{8};
    SCX_TEST_BOARD t;
    SCX_HANDLE_CLOSER h{nullptr};
    BYTE_SINK_BOARD()
    {
        t.board.add_device(sink);
        h.h = t.open(0);
        EXPECT_EQ(scx_access_ir(h.h, WORD_SINK::WORDS, nullptr, 0), SCX_OK);
    }
};
}  // namespace

TEST(ScxWordsStepErrors, APageOfNoWordsOrNoBitsIsRefusedBeforeAnyStep)
{
    BYTE_SINK_BOARD b;
    auto& [sink, t, h] = b;
    const u8 byte = 0x5A;
    struct CASE {
        const char* name;
        u32 count, bits;
    };
    for (const CASE& k : {CASE{"no words", 0, 8}, CASE{"no bits", 4, 0}}) {
        SCOPED_TRACE(k.name);
        const SCX_SCAN_STEP steps[] = {
            {.kind = SCX_SCAN_STEP::DR, .value = 8, .write_bits = 8, .write_data = &byte},
            {.kind = SCX_SCAN_STEP::DR_WORDS, .value = 1, .write_bits = k.bits, .count = k.count, .write_data = &byte}};
        const VB_COUNTERS before = t.board.counters();
        u32 done = 99;
        EXPECT_EQ(scx_access_scans(h.h, steps, 2, &done), SCX_ERR_INVALID_ARGUMENT);
        EXPECT_STREQ(scx_get_error_info(), "a page of words names no words or no bits");
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(t.board.counters().tck_cycles, before.tck_cycles);
        EXPECT_TRUE(sink.updates.empty());
    }
}

// An error armed for the third scan of the page answers the list at the page: the scan
// before the page and the page's first two words reached the device, nothing after.
TEST(ScxWordsStepErrors, AnErrorAtOneOfThePagesCallsStopsTheListAtThePage)
{
    BYTE_SINK_BOARD b;
    auto& [sink, t, h] = b;
    t.board.log().set_enabled(false);
    const u8 words[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const SCX_SCAN_STEP steps[] = {
        {.kind = SCX_SCAN_STEP::DR, .value = 8, .write_bits = 8, .write_data = words + 5},
        {.kind = SCX_SCAN_STEP::DR_WORDS, .value = 1, .write_bits = 8, .count = 5, .write_data = words},
        {.kind = SCX_SCAN_STEP::IDLE, .value = 2}};
    t.board.faults().fail_call("scx_access_dr", SCX_ERR_NET_DOWN, 4, "injected");
    u32 done = 99;
    EXPECT_EQ(scx_access_scans(h.h, steps, 3, &done), SCX_ERR_NET_DOWN);
    EXPECT_EQ(done, 1u);
    std::vector<u8> got;
    for (const WORD_SINK::UPDATE& u : sink.updates) got.push_back(u.bits[0]);
    EXPECT_EQ(got, (std::vector<u8>{0x66, 0x11, 0x22}));
}
