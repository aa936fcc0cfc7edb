// A list of scans run in one client call against the same scans as calls of their own:
// the board sees the same clocks, round trips and time, the reads bring the same bits,
// the log holds the same entries, and a failing step stops the list as its call would.
#include "scx_steps_as_calls.h"
#include "scx_test_board.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"

#include <random>
#include <string>
#include <vector>

namespace {

// Three TAPs with 4, 6 and 8 instruction bits. B sits in the middle, so its scans have a neighbour
// on both sides. The pointers refer to devices added to t.board, so they must not be used after t
// is gone.
struct LIST_BOARD {
    SCX_TEST_BOARD t;
    VB_BASIC_DEVICE* a;
    VB_BASIC_DEVICE* b;
    LIST_BOARD()
    {
        a = &t.board.add_basic_device("A", 4, 0x0A000EFFu);
        b = &t.board.add_basic_device("B", 6, 0x0B000EFFu);
        t.board.add_basic_device("C", 8, 0x0C000EFFu);
        b->add_register(0x21, 37, vb_bits_of(0x1234567ull, 37));
        b->add_register(0x22, 13, vb_bits_of(0x5A5, 13));
        // With a cost of 125000 ns per round trip, one trip more or less shows up in the elapsed
        // time as well as in the counters.
        t.board.set_round_trip_latency_ns(125000);
    }
};

// Everything one run leaves behind. The steps hold raw pointers into reads and ir_captures, so
// these two must not be resized between script() and the last flush.
struct OUTCOME {
    VB_COUNTERS counters;
    u64 now_ns = 0;
    std::vector<std::vector<u8>> reads;
    std::vector<u32> ir_captures;
    std::vector<u8> register_21, register_22;
    std::vector<std::string> functions;
    std::vector<std::vector<u64>> args;
    std::vector<std::vector<u8>> data, capture;
};

// A node-traffic-like script: IR loads (one captured), short writes, deferred and
// immediate reads with offsets, idle clocks and a wait.
std::vector<SCX_SCAN_STEP> script(std::vector<std::vector<u8>>& writes, std::vector<std::vector<u8>>& reads,
                                  std::vector<u32>& ir_captures)
{
    // The fixed seed gives both runs the same write data, so a difference in the outcome can't
    // come from the input.
    std::mt19937 random(11);
    // Each buffer has 64 bits. The furthest write ends at bit 40 (offset 3 plus 37 bits) and the
    // furthest read at bit 37. The outer vectors get their full size here because the steps keep
    // pointers into them.
    writes.assign(24, std::vector<u8>(8, 0));
    for (auto& w : writes)
        for (auto& x : w) x = static_cast<u8>(random());
    reads.assign(24, std::vector<u8>(8, 0));
    ir_captures.assign(2, 0xFFFF);
    std::vector<SCX_SCAN_STEP> steps;
    auto ir = [&](u32 value, u32* capture) {
        SCX_SCAN_STEP s;
        s.kind = SCX_SCAN_STEP::IR;
        s.value = value;
        s.ir_capture = capture;
        steps.push_back(s);
    };
    // n is the scan length, while i picks the write and the read buffer of the same index, so no
    // two DR steps share memory.
    auto dr = [&](u32 n, u32 flags, u32 i, u32 write_offset, u32 read_offset, u32 read_bits) {
        SCX_SCAN_STEP s;
        s.kind = SCX_SCAN_STEP::DR;
        s.value = n;
        s.flags = flags;
        s.write_offset = write_offset;
        // Mixes full and partial writes: with n = 37, offsets 0 and 3 write all 37 bits, offset 1
        // writes 36 and offset 2 writes 35. The scan length stays n.
        s.write_bits = n - write_offset % 3;
        s.write_data = writes[i].data();
        s.read_offset = read_offset;
        s.read_bits = read_bits;
        // A step that reads nothing carries a null pointer along with its zero bit count.
        s.read_data = read_bits ? reads[i].data() : nullptr;
        steps.push_back(s);
    };
    auto plain = [&](SCX_SCAN_STEP::KIND kind, u32 value) {
        SCX_SCAN_STEP s;
        s.kind = kind;
        s.value = value;
        steps.push_back(s);
    };
    ir(0x21, &ir_captures[0]);
    for (u32 i = 0; i < 8; ++i) {
        // Even steps only write and odd ones also read 30 bits. Step 7, for example, writes 37
        // bits from offset 3 and reads 30 bits to offset 1.
        dr(37, SCX_DR_DEFERRED_READ, i, i % 4, i % 3, i % 2 ? 30 : 0);
        plain(SCX_SCAN_STEP::IDLE, 3 + i);
    }
    ir(0x22, nullptr);
    // Even steps defer their read and odd ones want it at once, so immediate reads arrive while an
    // earlier deferred one may still be pending. Two bits of offset plus 11 read bits stay inside
    // the buffer.
    for (u32 i = 8; i < 16; ++i) dr(13, i % 2 ? 0u : u32{SCX_DR_DEFERRED_READ}, i, 0, 2, 11);
    plain(SCX_SCAN_STEP::DELAY, 40);
    ir(0x21, &ir_captures[1]);
    // These eight reads are all deferred and nothing after them in the script asks for data, so
    // the caller has to flush before it looks at the buffers.
    for (u32 i = 16; i < 24; ++i) dr(37, SCX_DR_DEFERRED_READ, i, 1, 0, 37);
    return steps;
}

// Plays the script on a fresh board through a handle on device B, either as one list or as single
// calls, and collects what the board, the log and the buffers show afterwards.
OUTCOME run(bool as_list)
{
    LIST_BOARD lb;
    OUTCOME o;
    // The steps point into this vector, so it has to live until the flush below has finished.
    std::vector<std::vector<u8>> writes;
    const std::vector<SCX_SCAN_STEP> steps = script(writes, o.reads, o.ir_captures);
    SCX_HANDLE_CLOSER h{lb.t.open(1)};
    EXPECT_EQ(scx_lock(h.h, 1000), SCX_OK);
    // The log is cleared and the counters and clock are sampled only after the open and the lock,
    // which keeps the setup out of the comparison.
    lb.t.board.log().clear();
    const VB_COUNTERS before = lb.t.board.counters();
    const u64 start = lb.t.board.now_ns();
    if (as_list) {
        u32 done = 0;
        EXPECT_EQ(scx_access_scans(h.h, steps.data(), static_cast<u32>(steps.size()), &done), SCX_OK);
        EXPECT_EQ(done, steps.size());
    } else {
        EXPECT_EQ(scx_steps_as_calls(h.h, steps), SCX_OK);
    }
    // Brings in the deferred reads. It also counts as a client call and belongs to both runs
    // alike.
    EXPECT_EQ(scx_flush(h.h), SCX_OK);
    // Counters, time and log are taken before the unlock, so that call stays out of the outcome.
    o.counters = counters_since(lb.t.board.counters(), before);
    o.now_ns = lb.t.board.now_ns() - start;
    o.register_21 = lb.b->register_bits(0x21);
    o.register_22 = lb.b->register_bits(0x22);
    // The entries are split into parallel vectors, where one index means one log entry. A failed
    // comparison then tells which part of the entries differs.
    for (const auto& e : lb.t.board.log().entries()) {
        o.functions.push_back(e.function);
        o.args.push_back(e.args);
        o.data.push_back(e.data);
        o.capture.push_back(e.capture);
    }
    EXPECT_EQ(scx_unlock(h.h), SCX_OK);
    return o;
}

}  // namespace

TEST(ScxScanList, AListReachesTheBoardAsItsCallsOneByOne)
{
    const OUTCOME calls = run(false);
    const OUTCOME list = run(true);
    // Client calls can't be part of this comparison: they differ between the two runs, as the
    // checks at the end show.
    expect_same_traffic(list.counters, calls.counters);
    EXPECT_EQ(list.now_ns, calls.now_ns);
    EXPECT_EQ(list.reads, calls.reads);
    EXPECT_EQ(list.ir_captures, calls.ir_captures);
    EXPECT_EQ(list.register_21, calls.register_21);
    EXPECT_EQ(list.register_22, calls.register_22);
    EXPECT_EQ(list.functions, calls.functions);
    EXPECT_EQ(list.args, calls.args);
    EXPECT_EQ(list.data, calls.data);
    EXPECT_EQ(list.capture, calls.capture);
    // The list and the flush are two calls; the calls one by one were one per step.
    EXPECT_EQ(list.counters.client_calls, 2u);
    // The script has 36 steps (1 + 16 + 1 + 8 + 1 + 1 + 8). With the flush that makes 37 calls and
    // as many log entries, and the list logs the same entries although it made only two calls.
    EXPECT_EQ(calls.counters.client_calls, calls.functions.size());
}

TEST(ScxScanList, AFailingStepEndsTheListAndDropsThePendingReads)
{
    LIST_BOARD lb;
    SCX_HANDLE_CLOSER h{lb.t.open(1)};
    ASSERT_EQ(scx_access_ir(h.h, 0x22, nullptr, 0), SCX_OK);
    const std::vector<u8> word = vb_bits_of(0x1FFF, 13);
    // 0xEE marks a buffer nobody wrote. Register 0x22 starts as 0x5A5, so a delivered first read
    // would turn the low byte into 0xA5.
    std::vector<u8> first(2, 0xEE), second(2, 0xEE);
    std::vector<SCX_SCAN_STEP> steps(3);
    for (u32 i = 0; i < 2; ++i) {
        steps[i].kind = SCX_SCAN_STEP::DR;
        steps[i].value = 13;
        steps[i].flags = SCX_DR_DEFERRED_READ;
        steps[i].write_bits = 13;
        steps[i].write_data = word.data();
        steps[i].read_bits = 13;
        steps[i].read_data = i == 0 ? first.data() : second.data();
    }
    steps[2].kind = SCX_SCAN_STEP::IDLE;
    steps[2].value = 100;
    // The fault goes by function name and hits the second call of it, so the first DR step passes
    // and the second fails, although both run inside one list.
    lb.t.board.faults().fail_call("scx_access_dr", SCX_ERR_NET_DOWN, 2, "injected");
    lb.t.board.log().clear();
    const u64 rti_before = lb.t.board.counters().rti_cycles;
    u32 done = 99;
    EXPECT_EQ(scx_access_scans(h.h, steps.data(), 3, &done), SCX_ERR_NET_DOWN);
    // done counts the completed steps, which makes it the index of the step that failed.
    EXPECT_EQ(done, 1u);
    EXPECT_STREQ(scx_get_error_info(), "injected");
    // The limit is 100 and not 0, so idle clocks spent by the scans themselves would not fail the
    // check, while the idle step would.
    EXPECT_LT(lb.t.board.counters().rti_cycles - rti_before, 100u) << "the step after the failure never ran";
    const auto drs = lb.t.board.log().calls("scx_access_dr");
    ASSERT_EQ(drs.size(), 2u);
    EXPECT_EQ(drs[0]->result, SCX_OK);
    EXPECT_EQ(drs[1]->result, SCX_ERR_NET_DOWN);
    EXPECT_EQ(lb.t.board.log().count("scx_run_test_idle"), 0u);
    // The first scan's capture was pending when the second failed: no flush delivers it.
    ASSERT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(first, std::vector<u8>(2, 0xEE));
    EXPECT_EQ(second, std::vector<u8>(2, 0xEE));
}

TEST(ScxScanList, AListTakesADeviceOrAJtagChainHandle)
{
    LIST_BOARD lb;
    SCX_SCAN_STEP idle;
    idle.kind = SCX_SCAN_STEP::IDLE;
    idle.value = 5;
    SCX_SCAN_STEP ir;
    ir.kind = SCX_SCAN_STEP::IR;
    ir.value = 0x3;
    const SCX_SCAN_STEP idle_then_ir[2] = {idle, ir};
    // Starts at a value no call here returns, so the zero below proves that a refused list still
    // writes the count.
    u32 done = 7;
    EXPECT_EQ(scx_access_scans(nullptr, &idle, 1, &done), SCX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(done, 0u);
    {
        // A whole chain's instruction is no step's number: refused before any step.
        SCX_HANDLE_CLOSER chain{lb.t.open_chain()};
        // The idle step comes first and is valid by itself. Had the list run up to the bad step,
        // the counter would show 5 clocks instead of 0.
        EXPECT_EQ(scx_access_scans(chain.h, idle_then_ir, 2, &done), SCX_ERR_INVALID_ARGUMENT);
        EXPECT_STREQ(scx_get_error_info(), "an IR step takes a device handle");
        EXPECT_EQ(lb.t.board.counters().rti_cycles, 0u);
        EXPECT_EQ(scx_access_scans(chain.h, &idle, 1, &done), SCX_OK);
        EXPECT_EQ(done, 1u);
        // These 5 clocks are the baseline for the rest of the test: each later refusal must leave
        // the counter there.
        EXPECT_EQ(lb.t.board.counters().rti_cycles, 5u);
    }
    {
        // A scan of several devices starts with the list's own handle and names at least one.
        SCX_HANDLE_CLOSER device{lb.t.open(0)}, chain{lb.t.open_chain()};
        const SCX_SCAN_TARGET targets[1] = {{device.h, 8}};
        SCX_SCAN_STEP devices;
        devices.kind = SCX_SCAN_STEP::DR_DEVICES;
        devices.value = 1;
        devices.targets = targets;
        // Keeps the valid target pointer and changes only the count, so the zero alone is the
        // reason for the refusal.
        SCX_SCAN_STEP none = devices;
        none.value = 0;
        // The third case opens device 0 a second time. Its target names the same device through
        // another handle, which shows that the handles are compared and not the chain positions.
        const struct {
            SCX_OPEN* list;
            SCX_SCAN_STEP step;
            const char* why;
        } refused[] = {
            {chain.h, devices, "a device-list step takes a device handle"},
            {device.h, none, "a device-list step names no targets"},
            {lb.t.open(0), devices, "a device-list step starts with the list's own handle"},
        };
        for (const auto& r : refused) {
            const SCX_SCAN_STEP steps[2] = {idle, r.step};
            EXPECT_EQ(scx_access_scans(r.list, steps, 2, &done), SCX_ERR_INVALID_ARGUMENT);
            EXPECT_STREQ(scx_get_error_info(), r.why);
            EXPECT_EQ(done, 0u);
            EXPECT_EQ(lb.t.board.counters().rti_cycles, 5u);
        }
        // This handle was opened inside the table without a closer, so it is closed by hand.
        scx_close_device(refused[2].list);
    }
    {
        SCX_HANDLE_CLOSER serial{lb.t.open_chain(SCX_CHAIN_PASSIVE_SERIAL)};
        EXPECT_EQ(scx_access_scans(serial.h, &idle, 1, &done), SCX_ERR_INVALID_ARGUMENT);
    }
    SCX_OPEN* closed = lb.t.open(0);
    scx_close_device(closed);
    EXPECT_EQ(scx_access_scans(closed, &idle, 1, &done), SCX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(lb.t.board.counters().rti_cycles, 5u);
}
