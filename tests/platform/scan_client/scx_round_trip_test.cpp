// Round trips: the board's round-trip latency passing while a busy device is polled,
// deferred reads handed over at the flush, and long scans through the client's
// bounded windows.
#include "scx_test_board.h"

#include "virtual_board/models/vb_memory_device.h"
#include "virtual_board/vb_bits.h"

#include <random>

namespace {

constexpr u32 MEMORY_ID = 0x0D000EFFu;

// A memory on the board written once (8 bits), so that it is busy for `busy_ns`.
struct BUSY_MEMORY {
    SCX_TEST_BOARD t;
    VB_MEMORY_DEVICE& mem;
    SCX_HANDLE_CLOSER h;

    BUSY_MEMORY(u64 busy_ns, u64 latency_ns)
        : mem(t.board.emplace_device<VB_MEMORY_DEVICE>("MEM", MEMORY_ID, 64)), h{t.open(0)}
    {
        mem.set_write_busy_ns(busy_ns);
        t.board.set_round_trip_latency_ns(latency_ns);
        const u8 byte = 0xA5;
        EXPECT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_WRITE, nullptr, 0), SCX_OK);
        EXPECT_EQ(scx_access_dr(h.h, 8, 0, 0, 8, &byte, 0, 0, nullptr), SCX_OK);
        EXPECT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_STATUS, nullptr, 0), SCX_OK);
    }

    // Status reads (each its own round trip) until the busy bit clears; the busy answers.
    u32 busy_polls(u32 bound)
    {
        for (u32 polls = 0; polls < bound; ++polls) {
            u8 status = 0xFF;
            EXPECT_EQ(scx_access_dr(h.h, 8, 0, 0, 0, nullptr, 0, 8, &status), SCX_OK);
            if ((status & 1) == 0) return polls;
        }
        return bound;
    }
};

// Points the memory's address register at bit `address`.
void set_address(SCX_OPEN* h, u32 address)
{
    const std::vector<u8> bits = vb_bits_of(address, 32);
    ASSERT_EQ(scx_access_ir(h, VB_MEMORY_DEVICE::IR_ADDRESS, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(h, 32, 0, 0, 32, bits.data(), 0, 0, nullptr), SCX_OK);
}

}  // namespace

TEST(ScxRoundTripLatency, ABusyDeviceReadsReadyAfterItsBusyTimeInRoundTrips)
{
    // A 1 ms write polled through a cable of 100 us or 250 us a round trip: the polls
    // that still see it busy are the busy time over the latency.
    struct CASE {
        u64 latency_ns;
        u32 busy_polls;
    };
    for (const CASE c : {CASE{100000, 10}, CASE{250000, 4}, CASE{1000000, 1}}) {
        BUSY_MEMORY m(1000000, c.latency_ns);
        const u64 trips = m.t.board.counters().round_trips;
        const u64 start = m.t.board.now_ns();
        EXPECT_EQ(m.busy_polls(1000), c.busy_polls) << c.latency_ns;
        EXPECT_EQ(m.t.board.counters().round_trips - trips, c.busy_polls + 1u);
        EXPECT_GE(m.t.board.now_ns() - start, (c.busy_polls + 1u) * c.latency_ns);
        EXPECT_FALSE(m.mem.busy());
    }
}

TEST(ScxRoundTripLatency, WithoutLatencyOnlyTheClockedBitsLetTheBusyTimePass)
{
    BUSY_MEMORY m(1000000, 0);
    EXPECT_GT(m.busy_polls(100000), 100u);
    EXPECT_EQ(m.t.board.round_trip_latency_ns(), 0u);
}

TEST(ScxDeferredRead, CapturesArriveAtTheFlushAndCountNoRoundTripOfTheirOwn)
{
    SCX_TEST_BOARD t;
    auto& mem = t.board.emplace_device<VB_MEMORY_DEVICE>("MEM", MEMORY_ID, 64);
    for (u32 i = 0; i < 64; ++i) mem.memory()[i] = static_cast<u8>(0x30 + i);
    t.board.set_round_trip_latency_ns(125000);
    SCX_HANDLE_CLOSER h{t.open(0)};
    set_address(h.h, 0);
    ASSERT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_READ, nullptr, 0), SCX_OK);

    const u64 trips = t.board.counters().round_trips;
    const u64 time = t.board.now_ns();
    std::vector<u8> first(4, 0xEE), second(4, 0xEE);
    // The second read lands at bit 4 of its buffer: the read offset holds for deferred reads.
    ASSERT_EQ(scx_access_dr(h.h, 32, SCX_DR_DEFERRED_READ, 0, 0, nullptr, 0, 32, first.data()), SCX_OK);
    ASSERT_EQ(scx_access_dr(h.h, 16, SCX_DR_DEFERRED_READ, 0, 0, nullptr, 4, 16, second.data()), SCX_OK);
    EXPECT_EQ(t.board.counters().round_trips, trips);
    EXPECT_EQ(first, std::vector<u8>(4, 0xEE)) << "not valid before the flush";
    EXPECT_EQ(second, std::vector<u8>(4, 0xEE));

    ASSERT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(t.board.counters().round_trips, trips + 1);
    EXPECT_LT(t.board.now_ns() - time, 2 * 125000u) << "one latency for the whole batch";
    EXPECT_EQ(first, (std::vector<u8>{0x30, 0x31, 0x32, 0x33}));
    // Memory bytes 4 and 5 (0x34, 0x35) from bit 4 on; the buffer's other bits are kept.
    EXPECT_EQ(second, (std::vector<u8>{0x4E, 0x53, 0xE3, 0xEE}));

    // A read without the flag stays synchronous: its data and its round trip come at once.
    u8 now = 0;
    ASSERT_EQ(scx_access_dr(h.h, 8, 0, 0, 0, nullptr, 0, 8, &now), SCX_OK);
    EXPECT_EQ(now, 0x36);
    EXPECT_EQ(t.board.counters().round_trips, trips + 2);
}

TEST(ScxDeferredRead, AMultiDeviceReadIsDeliveredByTheFlushOfAnyHandleOfTheClient)
{
    SCX_TEST_BOARD t;
    auto& a = t.board.add_basic_device("A", 4, 0x0A000EFFu);
    auto& b = t.board.add_basic_device("B", 6, 0x0B000EFFu);
    a.add_register(0x5, 12, vb_bits_of(0xABC, 12));
    b.add_register(0x5, 20, vb_bits_of(0x12345, 20));
    SCX_HANDLE_CLOSER ha{t.open(0)}, hb{t.open(1)};
    SCX_OPEN* const opens[2] = {ha.h, hb.h};
    const u32 values[2] = {0x5, 0x5};
    ASSERT_EQ(scx_access_ir_multiple(2, opens, values, nullptr), SCX_OK);
    const u32 lengths[2] = {12, 20};
    std::vector<u8> ra(2, 0), rb(3, 0);
    u8* const reads[2] = {ra.data(), rb.data()};
    const u64 trips = t.board.counters().round_trips;
    ASSERT_EQ(scx_access_dr_multiple(2, SCX_DR_DEFERRED_READ, opens, lengths, nullptr, nullptr, nullptr, nullptr,
                                     lengths, reads),
              SCX_OK);
    EXPECT_EQ(vb_get_bits(ra.data(), 0, 12), 0u);
    ASSERT_EQ(scx_flush(hb.h), SCX_OK);
    EXPECT_EQ(vb_get_bits(ra.data(), 0, 12), 0xABCu);
    EXPECT_EQ(vb_get_bits(rb.data(), 0, 20), 0x12345u);
    EXPECT_EQ(t.board.counters().round_trips, trips + 1);
}

TEST(ScxDeferredRead, AnErrorOrAClosedHandleDropsTheCapturesNotYetDelivered)
{
    SCX_TEST_BOARD t;
    auto& mem = t.board.emplace_device<VB_MEMORY_DEVICE>("MEM", MEMORY_ID, 64);
    mem.memory()[0] = 0x5C;
    SCX_HANDLE_CLOSER h{t.open(0)};
    set_address(h.h, 0);
    ASSERT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_READ, nullptr, 0), SCX_OK);

    // A failing call: the caller may let the buffer go, so the flush must not write it.
    u8 read = 0xEE;
    ASSERT_EQ(scx_access_dr(h.h, 8, SCX_DR_DEFERRED_READ, 0, 0, nullptr, 0, 8, &read), SCX_OK);
    EXPECT_EQ(scx_access_dr(h.h, 8, 0, 0, 9, &read, 0, 0, nullptr), SCX_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(read, 0xEE);

    // The same for a call the board fails: idle clocks between the read and its flush.
    set_address(h.h, 0);
    ASSERT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_READ, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(h.h, 8, SCX_DR_DEFERRED_READ, 0, 0, nullptr, 0, 8, &read), SCX_OK);
    t.board.faults().fail_call("scx_run_test_idle", SCX_ERR_BAD_CHAIN, 1, "injected");
    EXPECT_EQ(scx_run_test_idle(h.h, 4), SCX_ERR_BAD_CHAIN);
    ASSERT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(read, 0xEE);

    // A failed flush delivers nothing either.
    set_address(h.h, 0);
    ASSERT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_READ, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(h.h, 8, SCX_DR_DEFERRED_READ, 0, 0, nullptr, 0, 8, &read), SCX_OK);
    t.board.faults().fail_call("scx_flush", SCX_ERR_NOT_RESPONDING);
    EXPECT_EQ(scx_flush(h.h), SCX_ERR_NOT_RESPONDING);
    ASSERT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(read, 0xEE);

    // A handle closed with a read pending: another handle's flush does not deliver it.
    SCX_OPEN* other = t.open(0, "Other");
    set_address(other, 0);
    ASSERT_EQ(scx_access_ir(other, VB_MEMORY_DEVICE::IR_READ, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(other, 8, SCX_DR_DEFERRED_READ, 0, 0, nullptr, 0, 8, &read), SCX_OK);
    ASSERT_EQ(scx_close_device(other), SCX_OK);
    ASSERT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(read, 0xEE);

    // Without trouble the same read arrives.
    set_address(h.h, 0);
    ASSERT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_READ, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_dr(h.h, 8, SCX_DR_DEFERRED_READ, 0, 0, nullptr, 0, 8, &read), SCX_OK);
    ASSERT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(read, 0x5C);
}

TEST(ScxScan, AScanLongerThanManyWindowsKeepsEveryBitInPlace)
{
    // Two registers in one scan of well over the client's window, written from odd bit
    // offsets, then read back into odd offsets by a second scan.
    constexpr u32 LONG_BITS = 1234567;
    SCX_TEST_BOARD t;
    auto& a = t.board.add_basic_device("A", 4, 0x0A000EFFu);
    auto& b = t.board.add_basic_device("B", 6, 0x0B000EFFu);
    a.add_register(0x5, 40, vb_bits_of(0, 40));
    b.add_register(0x5, LONG_BITS);
    SCX_HANDLE_CLOSER ha{t.open(0)}, hb{t.open(1)};
    std::mt19937 rng(5);
    std::vector<u8> data(LONG_BITS / 8 + 2);
    for (u8& byte : data) byte = static_cast<u8>(rng());
    const std::vector<u8> reg = vb_bits_of(0x9876543210ull, 40);

    SCX_OPEN* const opens[2] = {ha.h, hb.h};
    const u32 instructions[2] = {0x5, 0x5};
    ASSERT_EQ(scx_access_ir_multiple(2, opens, instructions, nullptr), SCX_OK);
    const u32 lengths[2] = {40, LONG_BITS};
    const u32 write_offsets[2] = {0, 5};
    const u8* const writes[2] = {reg.data(), data.data()};
    ASSERT_EQ(scx_access_dr_multiple(2, 0, opens, lengths, write_offsets, lengths, writes, nullptr, nullptr, nullptr),
              SCX_OK);
    EXPECT_EQ(vb_get_bits(a.register_bits(0x5).data(), 0, 40), 0x9876543210ull);
    const std::vector<u8>& got = b.register_bits(0x5);
    for (u64 i = 0; i < LONG_BITS; ++i)
        ASSERT_EQ(vb_get_bit(got.data(), i), vb_get_bit(data.data(), i + 5)) << "bit " << i;

    std::vector<u8> back_a(6, 0), back_b(data.size() + 1, 0);
    const u32 read_offsets[2] = {1, 3};
    u8* const reads[2] = {back_a.data(), back_b.data()};
    ASSERT_EQ(scx_access_dr_multiple(2, 0, opens, lengths, nullptr, nullptr, nullptr, read_offsets, lengths, reads),
              SCX_OK);
    EXPECT_EQ(vb_get_bits(back_a.data(), 1, 40), 0x9876543210ull);
    for (u64 i = 0; i < LONG_BITS; ++i)
        ASSERT_EQ(vb_get_bit(back_b.data(), i + 3), vb_get_bit(data.data(), i + 5)) << "bit " << i;
}
