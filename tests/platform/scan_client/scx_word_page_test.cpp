// Pages of node words in a scan list: runs of DR scans of one shape, each alone or with
// idle clocks or a wait after it, with deferred reads into records packed side by side
// (a word a few bits longer than its bytes, as a flash's status and data, at any bit of
// its record). Unwatched, watched and as calls, the board sees the same traffic, each
// record gets the bits the device gave back and the bits between records stay as they
// were; a step with a missing buffer stops the list at that step as its call would.
#include "scx_steps_as_calls.h"
#include "scx_test_board.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

// A register that gives back, at its next capture, what its last update left in it.
class ECHO_DEVICE : public VB_DEVICE_MODEL {
public:
    static constexpr u64 ECHO = 0x6;
    explicit ECHO_DEVICE(u32 length) : m_echo(vb_bytes_for_bits(length), 0), m_length(length) {}

    std::vector<u64> idle_batches;

    u32 ir_length() const override { return 4; }
    std::optional<u32> idcode() const override { return 0x0E000EFFu; }
    u64 idcode_instruction() const override { return 0x1; }
    const char* part_name() const override { return "ECHO"; }
    VB_DR_SELECTION decode(u64 instruction) const override
    {
        if (instruction == ECHO) return VB_DR_SELECTION::reg(1, m_length);
        return VB_DEVICE_MODEL::decode(instruction);
    }
    void capture_dr(u32 id, u8* bits, u32 length) override
    {
        if (id == 1) vb_copy_bits(bits, 0, m_echo.data(), 0, length);
    }
    void update_dr(u32 id, const u8* bits, u32 length) override
    {
        if (id == 1) vb_copy_bits(m_echo.data(), 0, bits, 0, length);
    }
    void run_test_idle(u64 clocks) override { idle_batches.push_back(clocks); }

private:
    std::vector<u8> m_echo;
    u32 m_length;
};

using RUN = LIST_RUN;

// A page: `words` scans of the echo register of `length` bits, writing `write_bits` from
// bit `write_offset` of the word's source and reading `read_bits` (deferred) into a record
// `record_bits` long from bit `read_offset` of it; `idle` clocks and a wait of `delay` us
// after each word (0: none). `broken` (when not ~0): the word whose step lacks the buffer
// its counts need.
struct PAGE_CASE {
    const char* name;
    u32 length;
    u32 write_offset, write_bits;
    u32 read_offset, read_bits;
    u32 record_bits;
    u32 idle, delay;
    u32 words;
    u32 broken = ~0u;
};

void PrintTo(const PAGE_CASE& c, std::ostream* os) { *os << c.name; }

constexpr u8 PATTERN = 0xA5;  // what a record holds before its read

// The word the scan of word i writes.
u64 word_value(u32 i) { return 0x9E3779B97F4A7C15ull * (i + 3); }

struct PAGE_OUTCOME {
    SCX_ERROR result = SCX_OK;
    std::string error;
    u32 done = 0;
    VB_COUNTERS counters;
    u64 now_ns = 0;
    std::vector<u64> idle_batches;
    std::vector<u8> records;
};

PAGE_OUTCOME run_page(const PAGE_CASE& c, RUN how)
{
    ECHO_DEVICE echo(c.length);
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 5, 0x0A000EFFu);
    t.board.add_device(echo);
    t.board.add_basic_device("C", 8, 0x0C000EFFu);
    SCX_HANDLE_CLOSER h{t.open(1)};
    EXPECT_EQ(scx_access_ir(h.h, ECHO_DEVICE::ECHO, nullptr, 0), SCX_OK);
    PAGE_OUTCOME o;
    o.records.assign(vb_bytes_for_bits(u64{c.words} * c.record_bits) + 1, PATTERN);
    std::vector<std::vector<u8>> sources(c.words);
    std::vector<SCX_SCAN_STEP> steps;
    for (u32 i = 0; i < c.words; ++i) {
        sources[i].assign(10, 0);
        vb_set_bits(sources[i].data(), c.write_offset, std::min(c.write_bits, 64u), word_value(i));
        SCX_SCAN_STEP dr;
        dr.kind = SCX_SCAN_STEP::DR;
        dr.value = c.length;
        dr.flags = c.read_bits ? u32{SCX_DR_DEFERRED_READ} : 0u;
        dr.write_offset = c.write_offset;
        dr.write_bits = c.write_bits;
        dr.write_data = c.write_bits ? sources[i].data() : nullptr;
        dr.read_offset = i * c.record_bits + c.read_offset;
        dr.read_bits = c.read_bits;
        dr.read_data = c.read_bits ? o.records.data() : nullptr;
        if (i == c.broken) {
            if (c.read_bits)
                dr.read_data = nullptr;
            else
                dr.write_data = nullptr;
        }
        steps.push_back(dr);
        if (c.idle) {
            SCX_SCAN_STEP idle;
            idle.kind = SCX_SCAN_STEP::IDLE;
            idle.value = c.idle;
            steps.push_back(idle);
        }
        if (c.delay) {
            SCX_SCAN_STEP delay;
            delay.kind = SCX_SCAN_STEP::DELAY;
            delay.value = c.delay;
            steps.push_back(delay);
        }
    }
    t.board.log().set_enabled(how == RUN::LIST_LOGGED);
    const VB_COUNTERS before = t.board.counters();
    const u64 start = t.board.now_ns();
    if (how == RUN::CALLS) {
        o.result = scx_steps_as_calls(h.h, steps, &o.done);
    } else {
        o.done = 99;
        o.result = scx_access_scans(h.h, steps.data(), static_cast<u32>(steps.size()), &o.done);
    }
    if (o.result != SCX_OK) o.error = scx_get_error_info();
    EXPECT_EQ(scx_flush(h.h), SCX_OK);
    o.counters = counters_since(t.board.counters(), before);
    o.now_ns = t.board.now_ns() - start;
    o.idle_batches = echo.idle_batches;
    return o;
}

class ScxWordPage : public testing::TestWithParam<PAGE_CASE> {};

}  // namespace

TEST_P(ScxWordPage, AnUnwatchedPageReachesTheBoardAndTheRecordsAsTheWatchedOne)
{
    const PAGE_CASE& c = GetParam();
    const PAGE_OUTCOME quiet = run_page(c, RUN::LIST_QUIET);
    for (const RUN how : {RUN::CALLS, RUN::LIST_LOGGED}) {
        SCOPED_TRACE(list_run_name(how));
        const PAGE_OUTCOME watched = run_page(c, how);
        EXPECT_EQ(quiet.result, watched.result);
        EXPECT_EQ(quiet.error, watched.error);
        EXPECT_EQ(quiet.done, watched.done);
        expect_same_traffic(quiet.counters, watched.counters);
        EXPECT_EQ(quiet.now_ns, watched.now_ns);
        EXPECT_EQ(quiet.idle_batches, watched.idle_batches);
        EXPECT_EQ(quiet.records, watched.records);
    }
}

// What each record holds after the flush, worked out from the register: a read gives
// back the bits the word before it wrote (none written: zeros); the bits around the reads
// keep the pattern. A page that broke off delivers nothing (its reads are dropped).
TEST_P(ScxWordPage, EachRecordHoldsTheWordBeforeItAndTheBitsAroundItStay)
{
    const PAGE_CASE& c = GetParam();
    const PAGE_OUTCOME quiet = run_page(c, RUN::LIST_QUIET);
    std::vector<u8> expected(quiet.records.size(), PATTERN);
    const u64 steps_per_word = 1 + (c.idle != 0) + (c.delay != 0);
    if (c.broken == ~0u) {
        EXPECT_EQ(quiet.result, SCX_OK);
        EXPECT_EQ(quiet.done, c.words * steps_per_word);
        for (u32 i = 0; i < c.words && c.read_bits; ++i) {
            const u64 held = i == 0 ? 0 : word_value(i - 1) & vb_ones(std::min(c.write_bits, 64u));
            vb_set_bits(expected.data(), u64{i} * c.record_bits + c.read_offset, c.read_bits,
                        held & vb_ones(c.read_bits));
        }
    } else {
        EXPECT_EQ(quiet.result, SCX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(quiet.error, "null data buffer");
        EXPECT_EQ(quiet.done, c.broken * steps_per_word);
    }
    EXPECT_EQ(quiet.records, expected);
}

// Registers of the device between the two BYPASS bits of the other TAPs: 16 bits (a node
// word), 18 (a word and two status bits in a three-byte record), 51 (the longest scan
// written as one word) and 52, 57 (longer, taken apart); reads at every bit of a byte,
// records that share a byte, a read of 57 bits across eight bytes.
INSTANTIATE_TEST_SUITE_P(
    Pages, ScxWordPage,
    testing::Values(PAGE_CASE{"ReadRecordsOfEighteenBitsWithAnIdleClock", 18, 0, 18, 0, 18, 24, 1, 0, 900},
                    PAGE_CASE{"WrittenAndReadWithIdleAndWait", 18, 3, 18, 0, 18, 24, 3, 2, 700},
                    PAGE_CASE{"ReadsPackedBitAfterBit", 16, 0, 16, 0, 13, 13, 1, 0, 1200},
                    PAGE_CASE{"ReadsFromOddBitsOfTheirRecords", 16, 5, 11, 5, 16, 21, 0, 0, 1500},
                    PAGE_CASE{"WordsWrittenOnlyWithAnIdleClock", 16, 0, 16, 0, 0, 8, 1, 0, 5000},
                    PAGE_CASE{"WordsNeitherWrittenNorRead", 16, 0, 0, 0, 0, 8, 2, 1, 400},
                    PAGE_CASE{"ReadOnlyWordsMoreThanASequenceHolds", 18, 0, 0, 0, 18, 24, 1, 0, 6000},
                    PAGE_CASE{"LongestWordScan", 51, 1, 50, 7, 50, 57, 1, 0, 600},
                    PAGE_CASE{"OneBitLongerThanAWordScan", 52, 1, 51, 7, 50, 57, 1, 0, 300},
                    PAGE_CASE{"ReadsOfFiftySevenBitsAcrossEightBytes", 57, 0, 57, 7, 57, 64, 1, 0, 300},
                    PAGE_CASE{"AMissingReadBufferMidway", 18, 0, 18, 0, 18, 24, 1, 0, 800, 517},
                    PAGE_CASE{"AMissingWriteBufferMidway", 16, 0, 16, 0, 0, 16, 1, 1, 800, 333}),
    [](const testing::TestParamInfo<PAGE_CASE>& info) { return std::string(info.param.name); });
