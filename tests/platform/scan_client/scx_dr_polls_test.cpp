// A status read again until the caller's test says stop, on a whole chain's handle: with
// nothing watching, in one call's frame; with the log on, as a call per read. Both reach
// the board alike: the same TAP traffic, bits and round trips at the same moments, the
// same number of reads, at most the number asked for.
#include "scx_test_board.h"
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"

#include <vector>

namespace {

// A device whose status register counts its own reads (8 bits) and keeps when each ran.
class COUNTING_STATUS : public VB_DEVICE_MODEL {
public:
    static constexpr u64 STATUS = 0x5;
    static constexpr u32 STATUS_BITS = 8;
    std::vector<u64> read_times;

    u32 ir_length() const override { return 4; }
    std::optional<u32> idcode() const override { return 0x0E000EFFu; }
    u64 idcode_instruction() const override { return 0x1; }
    const char* part_name() const override { return "COUNTING"; }
    VB_DR_SELECTION decode(u64 instruction) const override
    {
        return instruction == STATUS ? VB_DR_SELECTION::reg(1, STATUS_BITS) : VB_DEVICE_MODEL::decode(instruction);
    }
    void capture_dr(u32 id, u8* bits, u32) override
    {
        if (id != 1)
            return;
        read_times.push_back(now_ns());
        vb_set_bits(bits, 0, STATUS_BITS, read_times.size());
    }
};

struct POLLS {
    SCX_ERROR error = SCX_OK;
    u32 done = 0;
    u8 last = 0;  // what the last read brought
    VB_COUNTERS traffic;
    u64 now_ns = 0;
    std::vector<u64> read_times;
};

// Polls the status until it reads `stop_at` or `most` reads ran.
POLLS poll(bool logged, u32 stop_at, u32 most)
{
    COUNTING_STATUS device;
    SCX_TEST_BOARD t;
    t.board.add_device(device);
    t.board.set_round_trip_latency_ns(125000);
    {
        SCX_HANDLE_CLOSER h{t.open(0)};
        EXPECT_EQ(scx_access_ir(h.h, COUNTING_STATUS::STATUS, nullptr, 0), SCX_OK);
    }
    SCX_HANDLE_CLOSER chain{t.open_chain()};
    t.board.log().set_enabled(logged);
    struct TEST {
        u8 status = 0;
        u32 stop_at;
    } test{0, stop_at};
    SCX_SCAN_STEP read;
    read.kind = SCX_SCAN_STEP::DR;
    read.value = COUNTING_STATUS::STATUS_BITS;
    read.flags = 0x10;
    read.read_bits = COUNTING_STATUS::STATUS_BITS;
    read.read_data = &test.status;
    const VB_COUNTERS before = t.board.counters();
    const u64 start = t.board.now_ns();
    POLLS p;
    p.error = scx_access_dr_polls(
        chain.h, read, most, [](void* c) { return static_cast<TEST*>(c)->status < static_cast<TEST*>(c)->stop_at; },
        &test, &p.done);
    p.last = test.status;
    p.traffic = counters_since(t.board.counters(), before);
    p.now_ns = t.board.now_ns() - start;
    for (u64 at : device.read_times)
        p.read_times.push_back(at - start);
    return p;
}

TEST(ScxDrPolls, ReadsUntilTheTestSaysStopOrTheMostAskedForRan)
{
    struct CASE {
        u32 stop_at, most, reads;
    };
    for (const CASE c : {CASE{5, 100, 5}, CASE{200, 7, 7}, CASE{1, 100, 1}}) {
        SCOPED_TRACE(testing::Message() << "stop at " << c.stop_at << ", most " << c.most);
        const POLLS quiet = poll(false, c.stop_at, c.most), logged = poll(true, c.stop_at, c.most);
        for (const POLLS& p : {quiet, logged}) {
            EXPECT_EQ(p.error, SCX_OK);
            EXPECT_EQ(p.done, c.reads);
            EXPECT_EQ(p.last, c.reads);
            EXPECT_EQ(p.read_times.size(), c.reads);
            EXPECT_EQ(p.traffic.round_trips, c.reads);
            EXPECT_EQ(p.traffic.bits_shifted, c.reads * COUNTING_STATUS::STATUS_BITS);
        }
        expect_same_traffic(quiet.traffic, logged.traffic);
        EXPECT_EQ(quiet.now_ns, logged.now_ns);
        EXPECT_EQ(quiet.read_times, logged.read_times);
        EXPECT_EQ(quiet.traffic.client_calls, 1u);
        EXPECT_EQ(logged.traffic.client_calls, c.reads);
    }
}

// Only a read that comes back at once is polled, and only with a test: anything else is
// refused before a bit moves.
TEST(ScxDrPolls, AStepThatIsNoReadAtOnceIsRefused)
{
    COUNTING_STATUS device;
    SCX_TEST_BOARD t;
    t.board.add_device(device);
    SCX_HANDLE_CLOSER chain{t.open_chain()};
    u8 status = 0;
    SCX_SCAN_STEP deferred;
    deferred.kind = SCX_SCAN_STEP::DR;
    deferred.value = 8;
    deferred.flags = SCX_DR_DEFERRED_READ;
    deferred.read_bits = 8;
    deferred.read_data = &status;
    SCX_SCAN_STEP write_only = deferred;
    write_only.flags = 0;
    write_only.read_bits = 0;
    write_only.read_data = nullptr;
    write_only.write_bits = 8;
    write_only.write_data = &status;
    SCX_SCAN_STEP idle;
    idle.kind = SCX_SCAN_STEP::IDLE;
    idle.value = 3;
    SCX_SCAN_STEP good = deferred;
    good.flags = 0;
    auto always = [](void*) { return true; };
    const VB_COUNTERS before = t.board.counters();
    u32 done = 9;
    for (const SCX_SCAN_STEP* step : {&deferred, &write_only, &idle}) {
        EXPECT_EQ(scx_access_dr_polls(chain.h, *step, 3, always, nullptr, &done), SCX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(done, 0u);
    }
    EXPECT_EQ(scx_access_dr_polls(chain.h, good, 3, nullptr, nullptr, &done), SCX_ERR_INVALID_ARGUMENT);
    const VB_COUNTERS after = counters_since(t.board.counters(), before);
    EXPECT_EQ(after.tck_cycles, 0u);
    EXPECT_EQ(after.client_calls, 0u);
    EXPECT_TRUE(device.read_times.empty());
}

}  // namespace
