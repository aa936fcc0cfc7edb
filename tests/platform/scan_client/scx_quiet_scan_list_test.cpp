// A scan list run with nothing watching its calls (log off, no listener, no armed error)
// against the same list watched, and the same scans as calls of their own: the board sees
// the same TAP traffic at the same moments of its time, the reads bring the same bits, the
// device gets the same commands at the same times and its idle clocks in the same batches,
// the ledger counts the same scans, and every TAP takes the same instructions (the device's
// own, BYPASS in the others) with the same IR captures.
#include "scx_steps_as_calls.h"
#include "scx_test_board.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr u64 BUSY_NS = 100000;  // less than a round trip's latency

// A device busy for a while after each command, as a flash is: its status says ready or
// busy and the board's time in ns, so that a read shows when its scan ran. An echo register
// gives back what was last written to it. It keeps each command with its time and each
// batch of idle clocks. Its IR capture says ready or busy too.
class TIMED_DEVICE : public VB_DEVICE_MODEL {
public:
    static constexpr u64 COMMAND = 0x3, STATUS = 0x5, ECHO = 0x6;
    static constexpr u32 ECHO_BITS = 80;

    struct COMMAND_SEEN {
        u64 value;
        u64 at_ns;
        bool operator==(const COMMAND_SEEN&) const = default;
    };
    std::vector<COMMAND_SEEN> commands;
    std::vector<u64> idle_batches;

    u32 ir_length() const override { return 4; }
    std::optional<u32> idcode() const override { return 0x0D000EFFu; }
    u64 idcode_instruction() const override { return 0x1; }
    const char* part_name() const override { return "TIMED"; }
    VB_DR_SELECTION decode(u64 instruction) const override
    {
        if (instruction == COMMAND) return VB_DR_SELECTION::reg(1, 16);
        if (instruction == STATUS) return VB_DR_SELECTION::reg(2, 32);
        if (instruction == ECHO) return VB_DR_SELECTION::reg(3, ECHO_BITS);
        return VB_DEVICE_MODEL::decode(instruction);
    }
    void capture_dr(u32 id, u8* bits, u32 length) override
    {
        if (id == 2) vb_set_bits(bits, 0, 32, (now_ns() >= m_ready_ns ? 1u : 0u) | ((now_ns() & 0x7FFFFFFFu) << 1));
        if (id == 3) vb_copy_bits(bits, 0, m_echo.data(), 0, length);
    }
    void update_dr(u32 id, const u8* bits, u32 length) override
    {
        if (id == 3) vb_copy_bits(m_echo.data(), 0, bits, 0, length);
        if (id != 1) return;
        commands.push_back({vb_get_bits(bits, 0, 16), now_ns()});
        m_ready_ns = now_ns() + BUSY_NS;
    }
    void run_test_idle(u64 clocks) override { idle_batches.push_back(clocks); }
    u64 capture_ir() override { return now_ns() >= m_ready_ns ? 0x5 : 0x1; }

private:
    u64 m_ready_ns = 0;
    std::vector<u8> m_echo = std::vector<u8>(vb_bytes_for_bits(ECHO_BITS), 0);
};

// How the list runs: as calls one by one, or as one list watched by the log, by a call
// listener, or by nothing.
enum class RUN { CALLS, LIST_LOGGED, LIST_LISTENED, LIST_QUIET };

struct OUTCOME {
    VB_COUNTERS counters;
    u64 now_ns = 0;
    std::vector<std::vector<u8>> reads;
    std::vector<TIMED_DEVICE::COMMAND_SEEN> commands;
    std::vector<u64> idle_batches;
    u32 scans_on_unlocked_handles = 0;
    std::vector<u32> ir_captures;
    // Instructions each TAP took, in order, from the one next to TDI.
    std::vector<std::vector<u64>> instructions;
};

// What the board and the device saw of a run that started at `before` and `start`.
void take_device_view(OUTCOME& o, const VB_BOARD& board, const TIMED_DEVICE& timed, const VB_COUNTERS& before,
                      u64 start)
{
    o.counters = counters_since(board.counters(), before);
    o.now_ns = board.now_ns() - start;
    o.commands = timed.commands;
    o.idle_batches = timed.idle_batches;
}

// The same traffic at the same moments: counters, time, reads, commands with their times
// and idle batches.
void expect_same_device_view(const OUTCOME& a, const OUTCOME& b)
{
    expect_same_traffic(a.counters, b.counters);
    EXPECT_EQ(a.now_ns, b.now_ns);
    EXPECT_EQ(a.reads, b.reads);
    EXPECT_EQ(a.commands, b.commands);
    EXPECT_EQ(a.idle_batches, b.idle_batches);
}

// A scan's write buffer holding `value` from bit `write_offset` (none when no bits are
// written) and its read buffer, filled with a pattern the capture overwrites (none when
// nothing is read).
struct SCAN_BUFFERS {
    const u8* write;
    u8* read;
};
SCAN_BUFFERS scan_buffers(std::vector<std::vector<u8>>& writes, std::vector<std::vector<u8>>& reads, u64 value,
                          u32 write_offset, u32 write_bits, u32 read_bits)
{
    writes.push_back(std::vector<u8>(12, 0));
    vb_set_bits(writes.back().data(), write_offset, std::min(write_bits, 64u), value);
    reads.push_back(std::vector<u8>(12, 0xA5));
    return {write_bits ? writes.back().data() : nullptr, read_bits ? reads.back().data() : nullptr};
}

// A list of scans of several devices as it is built: its steps, their targets and the
// targets' buffers, which stay in place while the list lives (room for `most` targets).
struct DEVICE_STEPS {
    std::vector<std::vector<u8>> writes, reads;
    std::vector<SCX_SCAN_TARGET> targets;
    std::vector<SCX_SCAN_STEP> steps;

    explicit DEVICE_STEPS(size_t most)
    {
        writes.reserve(2 * most);
        reads.reserve(2 * most);
        targets.reserve(most);
    }
    void add(SCX_SCAN_STEP::KIND kind, u32 value, u32 flags = 0)
    {
        SCX_SCAN_STEP s;
        s.kind = kind;
        s.value = value;
        s.flags = flags;
        steps.push_back(s);
    }
    // A target writing `value` from bit `w_off` of its buffer, reading `r_bits` to bit `r_off`.
    void target(SCX_OPEN* open, u32 length, u64 value, u32 w_off, u32 w_bits, u32 r_off, u32 r_bits)
    {
        SCX_SCAN_TARGET x;
        x.open = open;
        x.length = length;
        const SCAN_BUFFERS b = scan_buffers(writes, reads, value, w_off, w_bits, r_bits);
        x.write_offset = w_off;
        x.write_bits = w_bits;
        x.write_data = b.write;
        x.read_offset = r_off;
        x.read_bits = r_bits;
        x.read_data = b.read;
        targets.push_back(x);
    }
    // A scan of the last `count` targets.
    void devices(u32 flags, u32 count)
    {
        SCX_SCAN_STEP s;
        s.kind = SCX_SCAN_STEP::DR_DEVICES;
        s.value = count;
        s.flags = flags;
        s.targets = &targets[targets.size() - count];
        steps.push_back(s);
    }
};

// Commands, each followed by status reads: deferred ones, one that waits for its answer
// (a round trip: the device's busy time passes meanwhile), a delay; idles alone and back
// to back; long echo reads; delays among plain steps; runs of plain scans long enough to
// fill several sequences; instructions loaded between the scans of a run, some with their
// capture read.
std::vector<SCX_SCAN_STEP> script(std::vector<std::vector<u8>>& writes, std::vector<std::vector<u8>>& reads,
                                  std::vector<u32>& ir_captures)
{
    std::vector<SCX_SCAN_STEP> steps;
    writes.clear();
    reads.clear();
    writes.reserve(4096);
    reads.reserve(4096);
    ir_captures.assign(64, 0xFFFFFFFFu);
    u32 captures = 0;
    auto ir = [&](u32 value, bool capture = false) {
        SCX_SCAN_STEP s;
        s.kind = SCX_SCAN_STEP::IR;
        s.value = value;
        if (capture) s.ir_capture = &ir_captures.at(captures++);
        steps.push_back(s);
    };
    auto dr = [&](u32 n, u32 flags, u64 value, u32 write_offset, u32 write_bits, u32 read_offset, u32 read_bits) {
        SCX_SCAN_STEP s;
        s.kind = SCX_SCAN_STEP::DR;
        s.value = n;
        s.flags = flags;
        const SCAN_BUFFERS b = scan_buffers(writes, reads, value, write_offset, write_bits, read_bits);
        s.write_offset = write_offset;
        s.write_bits = write_bits;
        s.write_data = b.write;
        s.read_offset = read_offset;
        s.read_bits = read_bits;
        s.read_data = b.read;
        steps.push_back(s);
    };
    auto plain = [&](SCX_SCAN_STEP::KIND kind, u32 value) {
        SCX_SCAN_STEP s;
        s.kind = kind;
        s.value = value;
        steps.push_back(s);
    };
    for (u32 k = 0; k < 3; ++k) {
        ir(TIMED_DEVICE::COMMAND);
        dr(16, 0, 0x100 + k, 0, 16, 0, 0);
        plain(SCX_SCAN_STEP::IDLE, 7 + k);
        ir(TIMED_DEVICE::STATUS);
        dr(32, SCX_DR_DEFERRED_READ, 0, 0, 0, 1, 32);
        plain(SCX_SCAN_STEP::IDLE, 20);
        dr(32, SCX_DR_DEFERRED_READ, 0, 0, 0, 3, 29);
        dr(32, 0, 0, 0, 0, 2, 32);  // waits: the busy time passes in the round trip
        dr(32, SCX_DR_DEFERRED_READ, 0, 0, 0, 0, 32);
        plain(SCX_SCAN_STEP::IDLE, 3);
        plain(SCX_SCAN_STEP::IDLE, 4);
        dr(32, SCX_DR_DEFERRED_READ, 0, 0, 0, 0, 32);
        plain(SCX_SCAN_STEP::DELAY, 30 + k);
        dr(32, SCX_DR_DEFERRED_READ, 0, 0, 0, 0, 32);
    }
    ir(TIMED_DEVICE::ECHO);
    for (u32 i = 0; i < 24; ++i) {
        dr(TIMED_DEVICE::ECHO_BITS, SCX_DR_DEFERRED_READ, 0x9E3779B97F4A7C15ull * (i + 1), i % 5, 64, i % 3,
           TIMED_DEVICE::ECHO_BITS - i % 4);
        plain(SCX_SCAN_STEP::IDLE, 1 + i % 3);
    }
    // Delays among plain steps: back to back, of no time, between two idles (the device
    // gets two batches), before a read that waits, and after every command of a long run
    // of them, as a flash loader sends them.
    ir(TIMED_DEVICE::COMMAND);
    plain(SCX_SCAN_STEP::DELAY, 0);
    plain(SCX_SCAN_STEP::DELAY, 40);
    plain(SCX_SCAN_STEP::IDLE, 5);
    plain(SCX_SCAN_STEP::DELAY, 10);
    plain(SCX_SCAN_STEP::IDLE, 6);
    for (u32 i = 0; i < 600; ++i) {
        dr(16, 0, 0x200 + i, 0, 16, 0, 0);
        plain(SCX_SCAN_STEP::IDLE, 2);
        plain(SCX_SCAN_STEP::DELAY, 1 + i % 90);
        if (i % 100 == 99) {
            ir(TIMED_DEVICE::STATUS);
            plain(SCX_SCAN_STEP::DELAY, 3);
            dr(32, 0, 0, 0, 0, 0, 32);
            ir(TIMED_DEVICE::COMMAND);
        }
    }
    // Enough plain steps for more than one sequence, then a wait at the end.
    ir(TIMED_DEVICE::STATUS);
    for (u32 i = 0; i < 1500; ++i) {
        dr(32, SCX_DR_DEFERRED_READ, 0, 0, 0, 0, i % 7 == 0 ? 32 : 0);
        plain(SCX_SCAN_STEP::IDLE, 40);
    }
    // Pages of node words back to back: a run of scans of one shape longer than a
    // sequence holds, shapes that change midway or at every word, words without data, and
    // words longer than a machine word.
    ir(TIMED_DEVICE::COMMAND);
    for (u32 i = 0; i < 3500; ++i) dr(16, 0, 0x3000 + i, 0, 16, 0, 0);
    for (u32 i = 0; i < 40; ++i) dr(16, 0, 0x1F0 + i, 3, 13, 0, 0);
    for (u32 i = 0; i < 40; ++i) dr(16, i % 2 == 0 ? u32{SCX_DR_DEFERRED_READ} : 0u, 0x70 + i, 5, 11, 0, 0);
    for (u32 i = 0; i < 30; ++i) dr(16, 0, 0, 0, 0, 0, 0);
    ir(TIMED_DEVICE::ECHO);
    for (u32 i = 0; i < 50; ++i) dr(TIMED_DEVICE::ECHO_BITS, 0, 0x9E3779B97F4A7C15ull * (i + 7), 16, 57, 0, 0);
    // Pages of node words with an idle clock after each, as a NAND loader sends them: an
    // idle of no clocks first, more words than a sequence holds, the shape changing midway,
    // scans of the longest length written as one word and of one bit more, deferred reads of
    // one shape with a read length that changes, and a command word, a data word and a wait
    // per word, as a flash loader's word mode sends them.
    ir(TIMED_DEVICE::COMMAND);
    plain(SCX_SCAN_STEP::IDLE, 0);
    for (u32 i = 0; i < 4000; ++i) {
        const bool second = i >= 2500;
        dr(16, 0, 0x4000 + i, second ? 3 : 0, second ? 13 : 16, 0, 0);
        plain(SCX_SCAN_STEP::IDLE, 1);
    }
    for (u32 i = 0; i < 400; ++i) {
        const u32 n = i < 200 ? 51 : 52;  // with the two other TAPs' bits: 53 and 54
        dr(n, 0, 0x1234567890ABull * (i + 1), 1, n - 1, 0, 0);
        plain(SCX_SCAN_STEP::IDLE, 1);
    }
    ir(TIMED_DEVICE::STATUS);
    for (u32 i = 0; i < 3000; ++i) {
        dr(32, SCX_DR_DEFERRED_READ, i, 0, i % 1000 < 500 ? 8 : 0, i % 3, 32 - (i / 1000) * 4);
        plain(SCX_SCAN_STEP::IDLE, 1);
    }
    ir(TIMED_DEVICE::COMMAND);
    for (u32 i = 0; i < 300; ++i) {
        dr(16, 0, 0xA0, 0, 16, 0, 0);
        dr(16, 0, 0x5000 + i, 0, 16, 0, 0);
        plain(SCX_SCAN_STEP::DELAY, 1 + i % 5);
    }
    // Node traffic: an instruction per word, alternating registers, the device busy in
    // between; an instruction past the IR length keeps its low bits.
    for (u32 k = 0; k < 4; ++k) {
        ir(TIMED_DEVICE::COMMAND);
        dr(16, 0, 0x200 + k, 0, 16, 0, 0);
        ir(TIMED_DEVICE::ECHO | 0x30);
        dr(TIMED_DEVICE::ECHO_BITS, SCX_DR_DEFERRED_READ, 0x5A5A0000u + k, 8, 32, 0, 40);
        ir(TIMED_DEVICE::STATUS, k % 2 == 0);  // the capture waits for its answer
        dr(32, SCX_DR_DEFERRED_READ, 0, 0, 0, 0, 32);
        plain(SCX_SCAN_STEP::IDLE, 5);
        ir(TIMED_DEVICE::STATUS, true);
    }
    dr(32, 0, 0, 0, 0, 0, 32);
    return steps;
}

// The steps as calls one by one, or as one list that must run whole.
void run_steps(RUN how, SCX_OPEN* h, const std::vector<SCX_SCAN_STEP>& steps)
{
    if (how == RUN::CALLS) {
        EXPECT_EQ(scx_steps_as_calls(h, steps), SCX_OK);
        return;
    }
    u32 done = 0;
    EXPECT_EQ(scx_access_scans(h, steps.data(), static_cast<u32>(steps.size()), &done), SCX_OK);
    EXPECT_EQ(done, steps.size());
}

OUTCOME run(RUN how)
{
    TIMED_DEVICE timed;
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 5, 0x0A000EFFu);
    t.board.add_device(timed);
    t.board.add_basic_device("C", 8, 0x0C000EFFu);
    t.board.set_round_trip_latency_ns(125000);
    t.board.expect_lock_misuse();
    OUTCOME o;
    std::vector<std::vector<u8>> writes;
    const std::vector<SCX_SCAN_STEP> steps = script(writes, o.reads, o.ir_captures);
    SCX_HANDLE_CLOSER h{t.open(1)};
    // A lock taken and let go: every scan after it is counted by the ledger.
    EXPECT_EQ(scx_lock(h.h, 1000), SCX_OK);
    EXPECT_EQ(scx_unlock(h.h), SCX_OK);
    // The handle knows an instruction before the list: its scans after the list must
    // find it replaced by the one the list loaded last.
    EXPECT_EQ(scx_access_ir(h.h, TIMED_DEVICE::ECHO, nullptr, 0), SCX_OK);
    t.board.log().set_enabled(how == RUN::LIST_LOGGED);
    u32 heard = 0;
    if (how == RUN::LIST_LISTENED) t.board.set_call_listener([&](const std::string&) { ++heard; });
    const VB_COUNTERS before = t.board.counters();
    const u64 start = t.board.now_ns();
    run_steps(how, h.h, steps);
    // The next call finds the instruction the list loaded last (no reload before it).
    o.reads.push_back(std::vector<u8>(4, 0));
    EXPECT_EQ(scx_access_dr(h.h, 32, 0, 0, 0, nullptr, 0, 32, o.reads.back().data()), SCX_OK);
    EXPECT_EQ(scx_flush(h.h), SCX_OK);
    if (how == RUN::LIST_LISTENED) {
        EXPECT_GT(heard, steps.size());
    }
    take_device_view(o, t.board, timed, before, start);
    o.scans_on_unlocked_handles = t.board.sessions().scans_on_unlocked_handles();
    for (u32 tap = 0; tap < 3; ++tap) o.instructions.push_back(t.board.tap(tap).instruction_history());
    t.board.set_call_listener(nullptr);
    return o;
}

std::string name_of(RUN how)
{
    switch (how) {
    case RUN::CALLS: return "CallsOneByOne";
    case RUN::LIST_LOGGED: return "ListWithTheLogOn";
    case RUN::LIST_LISTENED: return "ListWithACallListener";
    case RUN::LIST_QUIET: break;
    }
    return "QuietList";
}

void PrintTo(RUN how, std::ostream* os) { *os << name_of(how); }

class ScxQuietScanList : public testing::TestWithParam<RUN> {};

}  // namespace

TEST_P(ScxQuietScanList, AnUnwatchedListReachesTheBoardAsTheWatchedOne)
{
    const OUTCOME quiet = run(RUN::LIST_QUIET);
    const OUTCOME watched = run(GetParam());
    expect_same_device_view(quiet, watched);
    EXPECT_EQ(quiet.scans_on_unlocked_handles, watched.scans_on_unlocked_handles);
    EXPECT_EQ(quiet.ir_captures, watched.ir_captures);
    EXPECT_EQ(quiet.instructions, watched.instructions);
}

INSTANTIATE_TEST_SUITE_P(Runs, ScxQuietScanList,
                         testing::Values(RUN::CALLS, RUN::LIST_LOGGED, RUN::LIST_LISTENED),
                         [](const testing::TestParamInfo<RUN>& info) { return name_of(info.param); });

// What the script relies on: the status read that waits for its answer saw the device
// busy, and the one after it saw the busy time over; likewise the IR captures.
TEST(ScxQuietScanListScript, TheWaitedReadSeesTheDeviceBusyAndTheNextOneReady)
{
    const OUTCOME quiet = run(RUN::LIST_QUIET);
    // Reads 1-3 of the first command: deferred, deferred, waited, then deferred.
    ASSERT_GE(quiet.reads.size(), 6u);
    EXPECT_EQ(quiet.reads[3][0] & 0x04, 0) << "bit 0 of the status lands at bit 2 of the waited read";
    EXPECT_EQ(quiet.reads[4][0] & 0x01, 1);
    EXPECT_EQ(quiet.commands.size(), 3u + 600u + 3610u + 4000u + 400u + 600u + 4u);
    // The node traffic's status captures: busy after a command; ready after the round trip
    // of a capture (the low two bits are the fixed 01).
    EXPECT_EQ(std::vector<u32>(quiet.ir_captures.begin(), quiet.ir_captures.begin() + 7),
              (std::vector<u32>{0x1, 0x5, 0x1, 0x1, 0x5, 0x1, 0xFFFFFFFFu}));
}

// An armed error answers its call with the log off too: the list stops at that step.
TEST(ScxQuietScanListScript, AnArmedErrorStopsAnUnloggedListAtItsStep)
{
    TIMED_DEVICE timed;
    SCX_TEST_BOARD t;
    t.board.add_device(timed);
    SCX_HANDLE_CLOSER h{t.open(0)};
    ASSERT_EQ(scx_access_ir(h.h, TIMED_DEVICE::COMMAND, nullptr, 0), SCX_OK);
    t.board.log().set_enabled(false);
    const std::vector<u8> word = vb_bits_of(0x1234, 16);
    std::vector<SCX_SCAN_STEP> steps(4);
    for (SCX_SCAN_STEP& s : steps) {
        s.kind = SCX_SCAN_STEP::DR;
        s.value = 16;
        s.write_bits = 16;
        s.write_data = word.data();
    }
    t.board.faults().fail_call("scx_access_dr", SCX_ERR_NET_DOWN, 3, "injected");
    u32 done = 99;
    EXPECT_EQ(scx_access_scans(h.h, steps.data(), 4, &done), SCX_ERR_NET_DOWN);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(timed.commands.size(), 2u);
}

// A list on a whole JTAG chain's handle: the scans take the chain's bits as they stand
// (the device's command register between two BYPASS bits), with their idle clocks and
// waits; unwatched, watched and as calls, the device gets the same commands at the same
// times and the reads the same bits.
TEST(ScxQuietScanList, AWholeChainListReachesTheBoardAsItsCalls)
{
    constexpr u32 CHAIN_BITS = 1 + 16 + 1;
    auto run_on_chain = [](RUN how) {
        TIMED_DEVICE timed;
        SCX_TEST_BOARD t;
        t.board.add_basic_device("A", 5, 0x0A000EFFu);
        t.board.add_device(timed);
        t.board.add_basic_device("C", 8, 0x0C000EFFu);
        t.board.set_round_trip_latency_ns(125000);
        {
            SCX_HANDLE_CLOSER device{t.open(1)};
            EXPECT_EQ(scx_access_ir(device.h, TIMED_DEVICE::COMMAND, nullptr, 0), SCX_OK);
        }
        SCX_HANDLE_CLOSER chain{t.open_chain()};
        std::vector<std::vector<u8>> writes(300), reads;
        reads.reserve(300);
        std::vector<SCX_SCAN_STEP> steps;
        for (u32 k = 0; k < 300; ++k) {
            writes[k] = vb_bits_of(u64{0x3000u + k} << 1 | (k & 1) | u64{k & 2} << 16, CHAIN_BITS);
            SCX_SCAN_STEP dr;
            dr.kind = SCX_SCAN_STEP::DR;
            dr.value = CHAIN_BITS;
            dr.flags = 0x10;
            dr.write_bits = CHAIN_BITS;
            dr.write_data = writes[k].data();
            if (k % 40 == 39) {
                reads.push_back(std::vector<u8>(4, 0xA5));
                dr.read_bits = CHAIN_BITS;
                dr.read_data = reads.back().data();
                dr.flags |= k % 80 == 79 ? u32{SCX_DR_DEFERRED_READ} : 0u;
            }
            steps.push_back(dr);
            SCX_SCAN_STEP idle;
            idle.kind = SCX_SCAN_STEP::IDLE;
            idle.value = 3;
            steps.push_back(idle);
            SCX_SCAN_STEP delay;
            delay.kind = SCX_SCAN_STEP::DELAY;
            delay.value = 1 + k % 50;
            steps.push_back(delay);
        }
        t.board.log().set_enabled(how == RUN::LIST_LOGGED);
        const VB_COUNTERS before = t.board.counters();
        const u64 start = t.board.now_ns();
        run_steps(how, chain.h, steps);
        EXPECT_EQ(scx_flush(chain.h), SCX_OK);
        OUTCOME o;
        o.reads = reads;
        take_device_view(o, t.board, timed, before, start);
        return o;
    };
    const OUTCOME quiet = run_on_chain(RUN::LIST_QUIET);
    ASSERT_EQ(quiet.commands.size(), 300u);
    EXPECT_EQ(quiet.commands[7].value, 0x3007u);
    for (const RUN how : {RUN::CALLS, RUN::LIST_LOGGED}) {
        SCOPED_TRACE(name_of(how));
        expect_same_device_view(quiet, run_on_chain(how));
    }
}

// Scans over two devices at once in a list, among single-device scans, IR loads, idles
// and delays: unwatched, watched and as calls, both devices get the same commands at the
// same times and the reads the same bits; every TAP takes the same instructions (a scan
// whose instructions are not in place goes with its reload).
TEST(ScxQuietScanList, ScansOfSeveralDevicesReachTheBoardAsTheirCalls)
{
    struct TWO_DEVICES {
        OUTCOME first;
        std::vector<TIMED_DEVICE::COMMAND_SEEN> second_commands;
        std::vector<u64> second_idle_batches;
    };
    auto run_two = [](RUN how) {
        TIMED_DEVICE timed, other;
        SCX_TEST_BOARD t;
        t.board.add_basic_device("A", 5, 0x0A000EFFu);
        t.board.add_device(timed);
        t.board.add_basic_device("C", 8, 0x0C000EFFu);
        t.board.add_device(other);
        t.board.set_round_trip_latency_ns(125000);
        SCX_HANDLE_CLOSER h{t.open(1)}, g{t.open(3)};
        SCX_OPEN* const both[2] = {h.h, g.h};
        const u32 command[2] = {TIMED_DEVICE::COMMAND, TIMED_DEVICE::COMMAND};
        EXPECT_EQ(scx_access_ir_multiple(2, both, command, nullptr), SCX_OK);
        DEVICE_STEPS list(1024);
        auto add = [&](SCX_SCAN_STEP::KIND kind, u32 value) { list.add(kind, value); };
        auto target = [&](SCX_OPEN* open, u32 length, u64 value, u32 w_off, u32 w_bits, u32 r_off, u32 r_bits) {
            list.target(open, length, value, w_off, w_bits, r_off, r_bits);
        };
        auto devices = [&](u32 flags, u32 count) { list.devices(flags, count); };
        // Each device's command register: the two commands go in one scan, then each is
        // busy; a single-device scan between them wants a reload, and so does the next
        // scan of both.
        for (u32 k = 0; k < 40; ++k) {
            target(h.h, 16, 0x500 + k, 0, 16, 0, 0);
            target(g.h, 16, 0x600 + k, k % 3, 16, 0, k % 2 ? 16 : 0);
            devices(SCX_DR_DEFERRED_READ, 2);
            add(SCX_SCAN_STEP::IDLE, 4);
            add(SCX_SCAN_STEP::DELAY, 20 + k);
            if (k % 8 == 3) {
                target(h.h, 16, 0x700 + k, 0, 16, 0, 0);
                devices(0, 1);  // the other device in BYPASS
            }
        }
        // The first device's echo (loaded by the list, which puts the second in BYPASS: the
        // next scan of both wants a reload) beside the second's commands: reads deferred
        // and waited, at offsets, of part of the register.
        add(SCX_SCAN_STEP::IR, TIMED_DEVICE::ECHO);
        constexpr u32 E = TIMED_DEVICE::ECHO_BITS;
        for (u32 k = 0; k < 300; ++k) {
            const u32 flags = k % 3 == 2 ? 0u : u32{SCX_DR_DEFERRED_READ};  // every third waits for its answer
            target(h.h, E, 0x1111000000000000ull + k * 0x01010101ull, k % 5, 64, k % 3, E - k % 4);
            target(g.h, 16, 0x800 + k, k % 7, 16, 1, k % 4 == 0 ? 0 : 15);
            devices(flags, 2);
            add(SCX_SCAN_STEP::IDLE, 1 + k % 3);
            if (k % 10 == 9) add(SCX_SCAN_STEP::DELAY, 5 + k % 20);
        }
        t.board.log().set_enabled(how == RUN::LIST_LOGGED);
        if (how == RUN::LIST_LISTENED) t.board.set_call_listener([](const std::string&) {});
        const VB_COUNTERS before = t.board.counters();
        const u64 start = t.board.now_ns();
        run_steps(how, h.h, list.steps);
        EXPECT_EQ(scx_flush(h.h), SCX_OK);
        t.board.set_call_listener(nullptr);
        TWO_DEVICES o;
        o.first.reads = list.reads;
        take_device_view(o.first, t.board, timed, before, start);
        o.second_commands = other.commands;
        o.second_idle_batches = other.idle_batches;
        for (u32 tap = 0; tap < 4; ++tap) o.first.instructions.push_back(t.board.tap(tap).instruction_history());
        return o;
    };
    const TWO_DEVICES quiet = run_two(RUN::LIST_QUIET);
    ASSERT_EQ(quiet.first.commands.size(), 40u + 5u);
    EXPECT_EQ(quiet.first.commands[4].value, 0x703u);
    EXPECT_EQ(quiet.first.commands[7].value, 0x506u);
    ASSERT_EQ(quiet.second_commands.size(), 40u + 300u);
    EXPECT_EQ(quiet.second_commands[6].value, 0x606u);
    EXPECT_EQ(quiet.second_commands[40 + 17].value, 0x800u + 17);
    // The echo gives back what was written to it one scan before, in the reader's place.
    const std::vector<std::vector<u8>>& r = quiet.first.reads;
    const size_t echo_reads = 2 * 40 + 5;
    ASSERT_EQ(r.size(), echo_reads + 2 * 300);
    EXPECT_EQ(vb_get_bits(r[echo_reads + 2 * 3].data(), 0, 64), 0x1111000000000000ull + 2 * 0x01010101ull);
    EXPECT_EQ(vb_get_bits(r[echo_reads + 2 * 4].data(), 1, 64), 0x1111000000000000ull + 3 * 0x01010101ull);
    for (const RUN how : {RUN::CALLS, RUN::LIST_LOGGED, RUN::LIST_LISTENED}) {
        SCOPED_TRACE(name_of(how));
        const TWO_DEVICES watched = run_two(how);
        expect_same_device_view(quiet.first, watched.first);
        EXPECT_EQ(quiet.second_commands, watched.second_commands);
        EXPECT_EQ(quiet.second_idle_batches, watched.second_idle_batches);
        EXPECT_EQ(quiet.first.instructions, watched.first.instructions);
    }
}

// Long lists of scans of two devices, as a word loop of two devices sends them: a quiet
// list writes a scan of the same handles, lengths and sides as the last one it looked at
// with only its buffers and room looked at. Each case runs as calls one by one, as a
// logged list and as a quiet one: the same bits reach both devices at the same moments, the
// reads bring the same bits, the ledger counts the same scans, and a step the call refuses
// stops every run at that step with the same error and text.
namespace {

struct DEVICES_CASE {
    const char* name;
    // Scans before the shape changes, and what changes then.
    u32 scans;
    enum CHANGE { NONE, WRITE_SIDE, READ_SIDE, LENGTH, ONE_DEVICE, WAITED_READ, TOO_LONG_WRITE } change;
    bool relocks;  // a relock before every word, as a loop that gives its lock back
};

void PrintTo(const DEVICES_CASE& c, std::ostream* os) { *os << c.name; }

struct DEVICES_OUTCOME {
    OUTCOME first;
    std::vector<TIMED_DEVICE::COMMAND_SEEN> second_commands;
    std::vector<u64> second_idle_batches;
    SCX_ERROR error = SCX_OK;
    u32 done = 0;
    std::string error_text;
};

DEVICES_OUTCOME run_devices_case(const DEVICES_CASE& c, RUN how)
{
    TIMED_DEVICE timed, other;
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 5, 0x0A000EFFu);
    t.board.add_device(timed);
    t.board.add_device(other);
    t.board.set_round_trip_latency_ns(125000);
    SCX_HANDLE_CLOSER h{t.open(1)}, g{t.open(2)};
    SCX_OPEN* const both[2] = {h.h, g.h};
    const u32 command[2] = {TIMED_DEVICE::COMMAND, TIMED_DEVICE::COMMAND};
    EXPECT_EQ(scx_access_ir_multiple(2, both, command, nullptr), SCX_OK);
    if (c.relocks) {
        EXPECT_EQ(scx_lock(h.h, 1000, 2), SCX_OK);
    }
    const u32 words = c.scans + 400;
    DEVICE_STEPS list(2 * words);
    auto add = [&](SCX_SCAN_STEP::KIND kind, u32 value, u32 flags = 0) { list.add(kind, value, flags); };
    auto target = [&](SCX_OPEN* open, u32 length, u64 value, u32 w_off, u32 w_bits, u32 r_off, u32 r_bits) {
        list.target(open, length, value, w_off, w_bits, r_off, r_bits);
    };
    for (u32 k = 0; k < words; ++k) {
        const bool changed = k >= c.scans;
        if (c.relocks) add(SCX_SCAN_STEP::RELOCK, 1000, 2);
        u32 count = 2, flags = SCX_DR_DEFERRED_READ;
        u32 first_length = 16, first_write = 16, second_write = 16, second_read = 16;
        if (changed) {
            switch (c.change) {
            case DEVICES_CASE::NONE: break;
            case DEVICES_CASE::WRITE_SIDE: second_write = 11; break;
            case DEVICES_CASE::READ_SIDE: second_read = k % 3 == 0 ? 0 : 9; break;
            case DEVICES_CASE::LENGTH: first_length = first_write = 12; break;
            case DEVICES_CASE::ONE_DEVICE: count = k % 2 ? 1 : 2; break;
            case DEVICES_CASE::WAITED_READ: flags = k % 50 == 0 ? 0u : flags; break;
            case DEVICES_CASE::TOO_LONG_WRITE: second_write = k == c.scans + 7 ? 17 : 16; break;
            }
        }
        target(h.h, first_length, 0x500 + k, k % 3, first_write, 0, 0);
        if (count == 2) target(g.h, 16, 0x6000 + k, k % 5, second_write, k % 4, second_read);
        list.devices(flags, count);
        if (c.relocks)
            add(SCX_SCAN_STEP::DELAY, 7 + k % 3);
        else
            add(SCX_SCAN_STEP::IDLE, 1);
    }
    t.board.log().set_enabled(how == RUN::LIST_LOGGED);
    const VB_COUNTERS before = t.board.counters();
    const u64 start = t.board.now_ns();
    DEVICES_OUTCOME o;
    if (how == RUN::CALLS)
        o.error = scx_steps_as_calls(h.h, list.steps, &o.done);
    else
        o.error = scx_access_scans(h.h, list.steps.data(), static_cast<u32>(list.steps.size()), &o.done);
    o.error_text = o.error != SCX_OK ? scx_get_error_info() : "";
    EXPECT_EQ(scx_flush(h.h), SCX_OK);
    if (c.relocks) {
        EXPECT_EQ(scx_unlock(h.h), SCX_OK);
    }
    o.first.reads = list.reads;
    take_device_view(o.first, t.board, timed, before, start);
    o.first.scans_on_unlocked_handles = t.board.sessions().scans_on_unlocked_handles();
    o.second_commands = other.commands;
    o.second_idle_batches = other.idle_batches;
    return o;
}

class ScxQuietDeviceScans : public testing::TestWithParam<DEVICES_CASE> {};

}  // namespace

TEST_P(ScxQuietDeviceScans, AScanOfTheShapeLookedAtLastReachesTheBoardAsItsCall)
{
    const DEVICES_CASE& c = GetParam();
    const DEVICES_OUTCOME quiet = run_devices_case(c, RUN::LIST_QUIET);
    // Both devices took their words: the first's from its buffers, the second's read back.
    ASSERT_FALSE(quiet.first.commands.empty());
    EXPECT_EQ(quiet.first.commands[3].value, 0x503u);
    ASSERT_GT(quiet.second_commands.size(), 3u);
    EXPECT_EQ(quiet.second_commands[3].value, 0x6003u);
    if (c.change == DEVICES_CASE::TOO_LONG_WRITE) {
        EXPECT_EQ(quiet.error, SCX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(quiet.error_text, "write or read longer than the scan");
    } else {
        EXPECT_EQ(quiet.error, SCX_OK);
    }
    for (const RUN how : {RUN::CALLS, RUN::LIST_LOGGED}) {
        SCOPED_TRACE(name_of(how));
        const DEVICES_OUTCOME watched = run_devices_case(c, how);
        expect_same_device_view(quiet.first, watched.first);
        EXPECT_EQ(quiet.first.scans_on_unlocked_handles, watched.first.scans_on_unlocked_handles);
        EXPECT_EQ(quiet.second_commands, watched.second_commands);
        EXPECT_EQ(quiet.second_idle_batches, watched.second_idle_batches);
        EXPECT_EQ(quiet.error, watched.error);
        EXPECT_EQ(quiet.done, watched.done);
        EXPECT_EQ(quiet.error_text, watched.error_text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScxQuietDeviceScans,
    testing::Values(DEVICES_CASE{"SameShapeLongerThanASequence", 3000, DEVICES_CASE::NONE, false},
                    DEVICES_CASE{"RelockedWordsWithTheirWaits", 1500, DEVICES_CASE::NONE, true},
                    DEVICES_CASE{"FewerBitsWrittenMidway", 700, DEVICES_CASE::WRITE_SIDE, false},
                    DEVICES_CASE{"ReadsChangeMidway", 700, DEVICES_CASE::READ_SIDE, false},
                    DEVICES_CASE{"ADeviceLengthChangesMidway", 700, DEVICES_CASE::LENGTH, true},
                    DEVICES_CASE{"OneDeviceAtEveryOtherScan", 300, DEVICES_CASE::ONE_DEVICE, false},
                    DEVICES_CASE{"AReadThatWaitsNowAndThen", 300, DEVICES_CASE::WAITED_READ, false},
                    DEVICES_CASE{"AWriteLongerThanItsScan", 900, DEVICES_CASE::TOO_LONG_WRITE, false}),
    [](const testing::TestParamInfo<DEVICES_CASE>& info) { return std::string(info.param.name); });
