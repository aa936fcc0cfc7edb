/*
 * Runs scans through the client API against a virtual board and checks both ends: what the caller
 * gets back and what the device models, TAP states, counters and log show. The usual path is to
 * build a chain, open a handle, load an instruction with an IR scan and then move data with DR
 * scans. The order matters, because the loaded instruction selects the register that a DR scan
 * reaches. Registers are loop-backs: a scan returns the old content while it shifts in the new, so
 * one scan checks both directions. Most tests build their own board, so counters and logs start
 * fresh.
 */
#include "scx_test_board.h"

#include "virtual_board/models/vb_memory_device.h"
#include "scan_client/scx_bits.h"
#include "virtual_board/vb_bits.h"

#include <random>
#include <string>
#include <vector>

namespace {
// Three devices with loop-back registers under instruction 0x5 of different lengths.
struct THREE_DEVICES {
    SCX_TEST_BOARD t;
    VB_BASIC_DEVICE* a;
    VB_BASIC_DEVICE* b;
    VB_BASIC_DEVICE* c;
    THREE_DEVICES()
    {
        a = &t.board.add_basic_device("A", 4, 0x0A000EFFu);
        b = &t.board.add_basic_device("B", 6, 0x0B000EFFu);
        c = &t.board.add_basic_device("C", 8, 0x0C000EFFu);
        // The start values differ as well as the lengths, so a capture tells which device it came
        // from.
        a->add_register(0x5, 12, vb_bits_of(0x111, 12));
        b->add_register(0x5, 20, vb_bits_of(0x22222, 20));
        c->add_register(0x5, 7, vb_bits_of(0x33, 7));
    }
    // Returns the low n bits of the register under 0x5 as a number. n should be the register
    // length given above.
    u64 reg(VB_BASIC_DEVICE* d, u32 n) { return vb_get_bits(d->register_bits(0x5).data(), 0, n); }
};
}  // namespace

TEST(ScxScan, DeviceIrLoadsOneDeviceAndPutsTheOthersInBypass)
{
    THREE_DEVICES d;
    SCX_HANDLE_CLOSER h{d.t.open(1)};
    u32 captured = 0xFFFF;
    ASSERT_EQ(scx_access_ir(h.h, 0x5, &captured, 0), SCX_OK);
    // BYPASS is all ones in the length of each instruction register: 0xF for the 4 bits of A and
    // 0xFF for the 8 bits of C.
    EXPECT_EQ(d.t.board.tap(0).instruction(), 0xFu);
    EXPECT_EQ(d.t.board.tap(1).instruction(), 0x5u);
    EXPECT_EQ(d.t.board.tap(2).instruction(), 0xFFu);
    // The JTAG standard has an instruction register capture 01 in its two lowest bits. The models
    // capture zeros above that, so the result is 1, and the 0xFFFF from before must be gone
    // completely.
    EXPECT_EQ(captured, 0x01u);
    const auto calls = d.t.board.log().calls("scx_access_ir");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->args, (std::vector<u64>{0x5, 0}));
    EXPECT_EQ(calls[0]->positions, std::vector<i32>{1});
}

TEST(ScxScan, DeviceDrReachesOnlyItsDeviceBitExact)
{
    THREE_DEVICES d;
    SCX_HANDLE_CLOSER h{d.t.open(1)};
    ASSERT_EQ(scx_access_ir(h.h, 0x5, nullptr, 0), SCX_OK);
    const std::vector<u8> in = vb_bits_of(0xABCDE, 20);
    std::vector<u8> out(3, 0);
    ASSERT_EQ(scx_access_dr(h.h, 20, 0, 0, 20, in.data(), 0, 20, out.data()), SCX_OK);
    EXPECT_EQ(d.reg(d.b, 20), 0xABCDEu);
    EXPECT_EQ(vb_get_bits(out.data(), 0, 20), 0x22222u);  // what B held before
    // A and C are in BYPASS, so their own registers must not see an update even though the bits
    // pass through them.
    EXPECT_EQ(d.a->update_count(0x5), 0u);
    EXPECT_EQ(d.c->update_count(0x5), 0u);
    EXPECT_EQ(d.t.board.counters().dr_scans, 1u);
    // Counts the 6 instruction bits and 20 data bits of B. The padding for A and C, 12 instruction
    // bits and 2 BYPASS bits, is not included.
    EXPECT_EQ(d.t.board.counters().bits_shifted, 6u + 20u);
}

TEST(ScxScan, BufferOffsetsSelectWhereDataComesFromAndGoesTo)
{
    THREE_DEVICES d;
    SCX_HANDLE_CLOSER h{d.t.open(0)};
    ASSERT_EQ(scx_access_ir(h.h, 0x5, nullptr, 0), SCX_OK);
    // The output starts as all ones, so a bit that was wrongly cleared below the read offset would
    // show.
    std::vector<u8> in(4, 0), out(4, 0xFF);
    vb_set_bits(in.data(), 5, 12, 0xF0F);
    // Eight of twelve bits written from bit 5 of the buffer; the rest of the register shifts 0.
    ASSERT_EQ(scx_access_dr(h.h, 12, 0, 5, 8, in.data(), 3, 12, out.data()), SCX_OK);
    // The 8 bits from offset 5 are the low byte of 0xF0F, which is 0x0F, and four zeros follow.
    // Taking all twelve bits would have given 0xF0F.
    EXPECT_EQ(d.reg(d.a, 12), 0x00Fu);
    EXPECT_EQ(vb_get_bits(out.data(), 3, 12), 0x111u);
    EXPECT_EQ(vb_get_bits(out.data(), 0, 3), 0x7u);  // bits before the read offset untouched
}

TEST(ScxScan, MultiDeviceScansCarryEachDevicesOwnBits)
{
    THREE_DEVICES d;
    SCX_OPEN* a = d.t.open(0);
    SCX_OPEN* c = d.t.open(2);
    // The closers own the two handles. The array below only borrows them for the calls.
    SCX_HANDLE_CLOSER ca{a}, cc{c};
    SCX_OPEN* opens[2] = {a, c};
    const u32 values[2] = {0x5, 0x5};
    u32 captured[2] = {9, 9};
    ASSERT_EQ(scx_access_ir_multiple(2, opens, values, captured), SCX_OK);
    EXPECT_EQ(captured[0], 1u);
    EXPECT_EQ(captured[1], 1u);
    // B is not in the list but sits between the two devices, so it gets BYPASS, six ones.
    EXPECT_EQ(d.t.board.tap(1).instruction(), 0x3Fu);

    const std::vector<u8> wa = vb_bits_of(0xABC, 12), wc = vb_bits_of(0x5A, 7);
    std::vector<u8> ra(2, 0), rc(1, 0);
    const u32 lengths[2] = {12, 7};
    const u8* const w[2] = {wa.data(), wc.data()};
    u8* const r[2] = {ra.data(), rc.data()};
    // Null offset arrays mean offset 0 and null bit count arrays mean the whole register, as the
    // captures and the logged lengths below show.
    ASSERT_EQ(scx_access_dr_multiple(2, 0, opens, lengths, nullptr, nullptr, w, nullptr, nullptr, r), SCX_OK);
    EXPECT_EQ(d.reg(d.a, 12), 0xABCu);
    EXPECT_EQ(d.reg(d.c, 7), 0x5Au);
    EXPECT_EQ(d.b->update_count(0x5), 0u);
    EXPECT_EQ(vb_get_bits(ra.data(), 0, 12), 0x111u);
    EXPECT_EQ(vb_get_bits(rc.data(), 0, 7), 0x33u);
    const auto calls = d.t.board.log().calls("scx_access_dr_multiple");
    ASSERT_EQ(calls.size(), 1u);
    // The device count and the flags come first, then three lengths for each device. The omitted
    // counts are logged as the full 12 and 7 bits.
    EXPECT_EQ(calls[0]->args, (std::vector<u64>{2, 0, 12, 12, 12, 7, 7, 7}));
}

// A scan of every device of chains on both sides of the handles a call keeps in its own
// frame: each device gets its bits, and the log names every handle with its position,
// in the call's order.
TEST(ScxScan, AScanOfManyDevicesNamesEveryHandle)
{
    for (const u32 n : {3u, 8u, 9u, 12u}) {
        SCOPED_TRACE(n);
        SCX_TEST_BOARD t;
        std::vector<VB_BASIC_DEVICE*> devices;
        for (u32 i = 0; i < n; ++i) {
            devices.push_back(&t.board.add_basic_device("D" + std::to_string(i), 4, 0x0D000EFFu));
            devices.back()->add_register(0x5, 8);
        }
        std::vector<SCX_OPEN*> opens;
        for (u32 i = 0; i < n; ++i) opens.push_back(t.open(i));
        // The ledger's ids of the device handles, by position.
        std::vector<u32> ids(n, 0);
        // The session table is keyed by handle id, so this turns it round into ids by position.
        // The filter leaves out chain handles and keeps the index inside the vector.
        for (const auto& [id, record] : t.board.sessions().handles())
            if (record.chain_type == 0 && record.position >= 0 && static_cast<u32>(record.position) < n)
                ids[static_cast<u32>(record.position)] = id;
        const std::vector<u32> values(n, 0x5);
        ASSERT_EQ(scx_access_ir_multiple(n, opens.data(), values.data(), nullptr), SCX_OK);
        std::vector<std::vector<u8>> written;
        // Each device gets a value of its own, 0x30 up to 0x3B for twelve devices, so data that
        // lands one device off is noticed.
        for (u32 i = 0; i < n; ++i) written.push_back(vb_bits_of(0x30 + i, 8));
        std::vector<const u8*> data;
        for (const auto& w : written) data.push_back(w.data());
        const std::vector<u32> lengths(n, 8);
        ASSERT_EQ(scx_access_dr_multiple(n, 0, opens.data(), lengths.data(), nullptr, nullptr, data.data(), nullptr,
                                         nullptr, nullptr),
                  SCX_OK);
        for (u32 i = 0; i < n; ++i) EXPECT_EQ(vb_get_bits(devices[i]->register_bits(0x5).data(), 0, 8), 0x30u + i);
        const auto calls = t.board.log().calls("scx_access_dr_multiple");
        ASSERT_EQ(calls.size(), 1u);
        std::vector<i32> positions(n);
        for (u32 i = 0; i < n; ++i) positions[i] = static_cast<i32>(i);
        // The handles were opened in position order, so the ids by position are also the ids in
        // the order of the call.
        EXPECT_EQ(calls[0]->handles, ids);
        EXPECT_EQ(calls[0]->positions, positions);
        // These handles have no closer and must be closed while their board still exists.
        for (SCX_OPEN* open : opens) scx_close_device(open);
    }
}

TEST(ScxScan, ChunkedWritesFormOneScan)
{
    // 37 bits in chunks of 16, 16 and 5 equal one 37-bit scan.
    for (const bool chunked : {false, true}) {
        SCX_TEST_BOARD t;
        t.board.add_basic_device("A", 4, 0x0A000EFFu);
        auto& b = t.board.add_basic_device("B", 4, 0x0B000EFFu);
        t.board.add_basic_device("C", 4, 0x0C000EFFu);
        // The mask keeps the value within the 37 bits of the register.
        b.add_register(0x5, 37, vb_bits_of(0x1234567890ull & ((1ull << 37) - 1), 37));
        SCX_HANDLE_CLOSER h{t.open(1)};
        ASSERT_EQ(scx_access_ir(h.h, 0x5, nullptr, 0), SCX_OK);
        const u64 value = 0x0ABCDEF987ull & ((1ull << 37) - 1);
        const std::vector<u8> in = vb_bits_of(value, 37);
        std::vector<u8> out(5, 0);
        if (!chunked) {
            ASSERT_EQ(scx_access_dr(h.h, 37, 0, 0, 37, in.data(), 0, 37, out.data()), SCX_OK);
        } else {
            // SCX_DR_MORE_FOLLOWS keeps the scan open, so the device shifts but does not update
            // its register yet.
            ASSERT_EQ(scx_access_dr(h.h, 16, SCX_DR_MORE_FOLLOWS, 0, 16, in.data(), 0, 16, out.data()), SCX_OK);
            EXPECT_EQ(b.update_count(0x5), 0u);  // still one open scan
            // A middle chunk needs both flags: it continues the open scan and leaves it open. The
            // buffer offsets move on by 16 because the chunks share the same two buffers.
            ASSERT_EQ(scx_access_dr(h.h, 16, SCX_DR_MORE_FOLLOWS | SCX_DR_CONTINUATION, 16, 16, in.data(), 16, 16,
                                    out.data()),
                      SCX_OK);
            // The last chunk only continues, which ends the scan after 16 + 16 + 5 = 37 bits and
            // causes the single update.
            ASSERT_EQ(scx_access_dr(h.h, 5, SCX_DR_CONTINUATION, 32, 5, in.data(), 32, 5, out.data()), SCX_OK);
        }
        EXPECT_EQ(vb_get_bits(b.register_bits(0x5).data(), 0, 37), value) << chunked;
        EXPECT_EQ(b.update_count(0x5), 1u);
        EXPECT_EQ(vb_get_bits(out.data(), 0, 37), 0x1234567890ull & ((1ull << 37) - 1)) << chunked;
        EXPECT_EQ(t.board.counters().dr_scans, 1u);
    }
}

TEST(ScxScan, ContinuationWithoutAnOpenScanIsRefused)
{
    THREE_DEVICES d;
    SCX_HANDLE_CLOSER h{d.t.open(0)};
    const std::vector<u8> in(2, 0);
    // No earlier call left a scan open with SCX_DR_MORE_FOLLOWS, so there is nothing to continue.
    EXPECT_EQ(scx_access_dr(h.h, 8, SCX_DR_CONTINUATION, 0, 8, in.data(), 0, 0, nullptr), SCX_ERR_INVALID_ARGUMENT);
}

TEST(ScxScan, ClientReloadsInstructionsAnotherHandleChanged)
{
    THREE_DEVICES d;
    SCX_OPEN* a = d.t.open(0);
    SCX_OPEN* b = d.t.open(1);
    SCX_HANDLE_CLOSER ca{a}, cb{b};
    ASSERT_EQ(scx_access_ir(a, 0x5, nullptr, 0), SCX_OK);
    ASSERT_EQ(scx_access_ir(b, 0x5, nullptr, 0), SCX_OK);  // A is in BYPASS now
    const std::vector<u8> in = vb_bits_of(0x777, 12);
    // The client has to load 0x5 into A again before this scan. Without that the 12 bits would run
    // through the one-bit BYPASS register of A and its data register would keep 0x111.
    ASSERT_EQ(scx_access_dr(a, 12, 0, 0, 12, in.data(), 0, 0, nullptr), SCX_OK);
    EXPECT_EQ(d.reg(d.a, 12), 0x777u);
    // The reload puts B back into BYPASS, so the instruction B had loaded does not make it take
    // these bits.
    EXPECT_EQ(d.b->update_count(0x5), 0u);
    EXPECT_EQ(d.t.board.log().count("ir_reload"), 1u);
}

TEST(ScxScan, RealHiddenRealReachesTheThirdTap)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("R1", 4, 0x0A000EFFu);
    auto& hidden = t.board.add_hidden_basic_device("DUMMY", 1, std::nullopt);
    auto& r2 = t.board.add_basic_device("R2", 5, 0x0B000EFFu);
    r2.add_register(0x5, 9, vb_bits_of(0x155, 9));
    // Puts a register under the other value of the one-bit instruction. If the dummy were ever
    // padded with 0 instead of 1, a DR scan would show up in its update count.
    hidden.add_register(0x0, 9);
    u32 count = 0;
    // A null buffer asks only for the size: the call reports that a buffer is needed and still
    // sets the count.
    ASSERT_EQ(scx_read_device_chain(t.chain(), &count, nullptr, true), SCX_ERR_BUFFER_NEEDED);
    // The hidden TAP is not listed, so the count is 2 and position 1 means R2, which is the third
    // TAP on the board.
    EXPECT_EQ(count, 2u);
    SCX_HANDLE_CLOSER h{t.open(1)};
    u32 cap = 0;
    ASSERT_EQ(scx_access_ir(h.h, 0x5, &cap, 0), SCX_OK);
    EXPECT_EQ(t.board.tap(2).instruction(), 0x5u);
    EXPECT_EQ(t.board.tap(1).instruction(), 0x1u);  // the dummy position padded with BYPASS
    const std::vector<u8> in = vb_bits_of(0x0AA, 9);
    std::vector<u8> out(2, 0);
    ASSERT_EQ(scx_access_dr(h.h, 9, 0, 0, 9, in.data(), 0, 9, out.data()), SCX_OK);
    EXPECT_EQ(vb_get_bits(r2.register_bits(0x5).data(), 0, 9), 0x0AAu);
    EXPECT_EQ(vb_get_bits(out.data(), 0, 9), 0x155u);
    EXPECT_EQ(hidden.update_count(0x0), 0u);
}

TEST(ScxScan, WholeChainHandleShiftsRawThroughEveryTap)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("R1", 4, 0x0A000EFFu);
    t.board.add_hidden_basic_device("DUMMY", 3, std::nullopt);
    t.board.add_basic_device("R2", 5, 0x0B000EFFu);
    SCX_HANDLE_CLOSER h{t.open_chain()};
    // IR bits, TDO side first: R2 (5), DUMMY (3), R1 (4).
    std::vector<u8> ir(2, 0), cap(2, 0);
    // The first bit shifted in travels furthest and ends up nearest TDO, so the fields start at 0
    // for R2, 5 for DUMMY and 8 for R1, 12 bits in all.
    vb_set_bits(ir.data(), 0, 5, 0x06);
    vb_set_bits(ir.data(), 5, 3, 0x7);
    vb_set_bits(ir.data(), 8, 4, 0x6);
    ASSERT_EQ(scx_access_ir(h.h, 12, ir.data(), cap.data(), 0), SCX_OK);
    // Every TAP captures 1 in its own field, which gives 0x121.
    EXPECT_EQ(vb_get_bits(cap.data(), 0, 12), 0x1 | (0x1 << 5) | (0x1 << 8));
    std::vector<u8> ids(9, 0);
    // A scan without write data, only for reading. It is 65 bits long: 32 ID bits of R2, one
    // BYPASS bit of DUMMY and 32 ID bits of R1.
    ASSERT_EQ(scx_access_dr(h.h, 65, 0, 0, 0, nullptr, 0, 65, ids.data()), SCX_OK);
    EXPECT_EQ(vb_get_bits(ids.data(), 0, 32), 0x0B000EFFu);
    EXPECT_EQ(vb_get_bits(ids.data(), 32, 1), 0u);
    EXPECT_EQ(vb_get_bits(ids.data(), 33, 32), 0x0A000EFFu);
}

TEST(ScxScan, RawSequenceResetsAndReadsTheIdCode)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 10, 0x020A1FFFu);
    SCX_HANDLE_CLOSER h{t.open_chain()};
    // 5 x TMS 1 (reset), 0 (idle), 1, 0, 0 (shift-DR), 32 shifts, the last with TMS 1.
    const u32 n = 5 + 1 + 3 + 32;
    std::vector<u8> tms(6, 0), tdo(6, 0);
    vb_fill_bits(tms.data(), 0, 5, true);
    vb_set_bit(tms.data(), 6, true);
    vb_set_bit(tms.data(), n - 1, true);
    // TDI is left out because only the output matters here. The reset selects the ID register, so
    // no instruction has to be loaded first.
    ASSERT_EQ(scx_any_sequence(h.h, n, nullptr, tms.data(), tdo.data()), SCX_OK);
    // TDO bit k belongs to clock k. Nine clocks lead into Shift-DR, so the ID starts at bit 9.
    EXPECT_EQ(vb_get_bits(tdo.data(), 9, 32), 0x020A1FFFu);
    EXPECT_EQ(t.board.state(), VB_TAP_STATE::EXIT1_DR);
    // The next client scan ends the raw one and still reaches the device.
    ASSERT_EQ(scx_test_logic_reset(h.h), SCX_OK);
    EXPECT_EQ(t.board.state(), VB_TAP_STATE::TEST_LOGIC_RESET);
    // A chain handle takes the instruction as a length and a bit buffer. The temporary vector
    // lives until the call has returned.
    ASSERT_EQ(scx_access_ir(h.h, 10, vb_bits_of(0x3FF, 10).data(), nullptr, 0), SCX_OK);
    EXPECT_EQ(t.board.tap(0).instruction(), 0x3FFu);
}

TEST(ScxScan, IdleClocksAndDelaysAdvanceVirtualTime)
{
    SCX_TEST_BOARD t;
    auto& a = t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_HANDLE_CLOSER h{t.open(0)};
    ASSERT_EQ(scx_set_parameter(t.chain(), "JtagClock", 1000000), SCX_OK);  // 1 us per TCK
    const u64 t0 = t.board.now_ns();
    ASSERT_EQ(scx_run_test_idle(h.h, 100), SCX_OK);
    EXPECT_EQ(a.rti_clocks(), 100u);
    // A lower bound, as the client may spend further clocks around the 100 idle ones, which take
    // 100000 ns at 1 MHz.
    EXPECT_GE(t.board.now_ns() - t0, 100000u);
    const u64 t1 = t.board.now_ns();
    ASSERT_EQ(scx_delay(h.h, 2500), SCX_OK);
    // The delay is given in microseconds and is exact: 2500 us are 2500000 ns.
    EXPECT_EQ(t.board.now_ns() - t1, 2500000u);
    ASSERT_EQ(scx_run_test_idle(h.h, 10, 3), SCX_OK);
    EXPECT_EQ(t.board.log().calls("scx_run_test_idle").back()->args, (std::vector<u64>{10, 3}));
}

TEST(ScxScan, FlushAndDataReturningCallsCountRoundTrips)
{
    THREE_DEVICES d;
    SCX_HANDLE_CLOSER h{d.t.open(0)};
    u32 cap = 0;
    std::vector<u8> buf(2, 0);
    ASSERT_EQ(scx_access_ir(h.h, 0x5, nullptr, 0), SCX_OK);                           // 0
    ASSERT_EQ(scx_access_dr(h.h, 12, 0, 0, 12, buf.data(), 0, 0, nullptr), SCX_OK);    // 0
    ASSERT_EQ(scx_access_ir(h.h, 0x5, &cap, 0), SCX_OK);                               // 1
    ASSERT_EQ(scx_access_dr(h.h, 12, 0, 0, 0, nullptr, 0, 12, buf.data()), SCX_OK);    // 1
    ASSERT_EQ(scx_flush(h.h), SCX_OK);                                                 // 1
    // Only the calls that bring data back and the flush count, one each. The two calls without a
    // result add nothing, and the flush counts although no read is pending.
    EXPECT_EQ(d.t.board.counters().round_trips, 3u);
}

TEST(ScxScan, ProgressCallbackSeesTheRunningBitCount)
{
    SCX_TEST_BOARD t;
    auto& mem = t.board.emplace_device<VB_MEMORY_DEVICE>("MEM", 0x0D000EFFu, 1 << 20);
    SCX_HANDLE_CLOSER h{t.open(0)};
    std::vector<u32> seen;
    // The lambda captures nothing so that it converts to a plain function pointer. The vector
    // reaches it through the context argument.
    auto cb = [](void* ctx, u32 count) { static_cast<std::vector<u32>*>(ctx)->push_back(count); };
    ASSERT_EQ(scx_register_progress_callback(h.h, cb, &seen), SCX_OK);
    ASSERT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_WRITE, nullptr, 0), SCX_OK);
    const u32 bits = 3u << 20;  // 3 Mbit into a 1 MiB memory
    std::vector<u8> data(bits / 8, 0x5A);
    ASSERT_EQ(scx_access_dr(h.h, bits, 0, 0, bits, data.data(), 0, 0, nullptr), SCX_OK);
    // The scan has to be reported in several steps. The counts are running totals, so they grow
    // strictly and the last one is the full length of 3145728 bits.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back(), bits);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_EQ(mem.memory()[12345], 0x5A);
    // The client holds a pointer to seen, which is destroyed before the handle closes, so the
    // callback is removed first. The next scan must then leave the list alone.
    ASSERT_EQ(scx_register_progress_callback(h.h, nullptr, nullptr), SCX_OK);
    const size_t before = seen.size();
    ASSERT_EQ(scx_access_dr(h.h, 64, 0, 0, 64, data.data(), 0, 0, nullptr), SCX_OK);
    EXPECT_EQ(seen.size(), before);
}

namespace {
// One scripted session on a fresh board; returns every capture and the model state.
struct SESSION_RESULT {
    std::vector<u8> captures;
    std::vector<u8> memory;
    u64 reg_a = 0;
    // All clocks of the session, so the two shifting modes must agree in time as well as in bits.
    u64 tck = 0;
    bool operator==(const SESSION_RESULT&) const = default;
};

// The chain mixes a register device, a hidden TAP, a memory and a device without an ID. Both modes
// get identical calls, so their results must match bit for bit.
SESSION_RESULT run_session(bool fast)
{
    SCX_TEST_BOARD t;
    t.board.set_fast_path(fast);
    auto& a = t.board.add_basic_device("A", 4, 0x0A000EFFu);
    a.add_register(0x5, 40, vb_bits_of(0x123456789ull, 40));
    t.board.add_hidden_basic_device("DUMMY", 2, std::nullopt);
    auto& mem = t.board.emplace_device<VB_MEMORY_DEVICE>("MEM", 0x0D000EFFu, 512);
    t.board.add_basic_device("NOID", 3, std::nullopt);
    SCX_DEVICE def{0, 0, 3, 0, "NOID"};
    // The device without an ID code is described by hand before any handle is opened. It has
    // position 2, since the hidden TAP takes no number.
    EXPECT_EQ(scx_define_device(t.chain(), 2, &def), SCX_OK);
    SCX_HANDLE_CLOSER ha{t.open(0)}, hm{t.open(1)};
    std::mt19937 rng(11);
    std::vector<u8> data(600);
    for (auto& b : data) b = static_cast<u8>(rng());
    SESSION_RESULT r;
    auto keep = [&](const std::vector<u8>& v) { r.captures.insert(r.captures.end(), v.begin(), v.end()); };
    std::vector<u8> cap(600, 0);
    u32 ircap = 0;
    EXPECT_EQ(scx_access_ir(hm.h, VB_MEMORY_DEVICE::IR_ADDRESS, &ircap, 0), SCX_OK);
    keep({static_cast<u8>(ircap)});
    std::vector<u8> addr = vb_bits_of(13, 32);
    EXPECT_EQ(scx_access_dr(hm.h, 32, 0, 0, 32, addr.data(), 0, 32, cap.data()), SCX_OK);
    EXPECT_EQ(scx_access_ir(hm.h, VB_MEMORY_DEVICE::IR_WRITE, nullptr, 0), SCX_OK);
    // Offset 3 and length 3001 are not multiples of 8, so neither end of the data falls on a byte
    // boundary. The last bit used is 3003, well inside the 4800 bits of the buffer.
    EXPECT_EQ(scx_access_dr(hm.h, 3001, 0, 3, 3001, data.data(), 0, 3001, cap.data()), SCX_OK);
    keep(cap);
    EXPECT_EQ(scx_access_ir(hm.h, VB_MEMORY_DEVICE::IR_ADDRESS, nullptr, 0), SCX_OK);
    addr = vb_bits_of(5, 32);
    EXPECT_EQ(scx_access_dr(hm.h, 32, 0, 0, 32, addr.data(), 0, 0, nullptr), SCX_OK);
    EXPECT_EQ(scx_access_ir(hm.h, VB_MEMORY_DEVICE::IR_READ, nullptr, 0), SCX_OK);
    // Clears what the longer write scan left in the buffer, so that only bits of the next read are
    // kept.
    std::fill(cap.begin(), cap.end(), 0);
    EXPECT_EQ(scx_access_dr(hm.h, 700, SCX_DR_MORE_FOLLOWS, 0, 0, nullptr, 0, 700, cap.data()), SCX_OK);
    // Continues the scan opened above. Its bits go to offset 700, right behind the first part,
    // which makes one read of 1600 bits.
    EXPECT_EQ(scx_access_dr(hm.h, 900, SCX_DR_CONTINUATION, 0, 0, nullptr, 700, 900, cap.data()), SCX_OK);
    keep(cap);
    EXPECT_EQ(scx_access_ir(ha.h, 0x5, nullptr, 0), SCX_OK);
    std::fill(cap.begin(), cap.end(), 0);
    EXPECT_EQ(scx_access_dr(ha.h, 40, 0, 7, 40, data.data(), 0, 40, cap.data()), SCX_OK);
    keep(cap);
    EXPECT_EQ(scx_run_test_idle(ha.h, 37), SCX_OK);
    r.memory = mem.memory();
    r.reg_a = vb_get_bits(a.register_bits(0x5).data(), 0, 40);
    r.tck = t.board.counters().tck_cycles;
    return r;
}
}  // namespace

TEST(ScxScan, BulkShiftingGivesTheSameBitsAsClockingEachBit)
{
    const SESSION_RESULT fast = run_session(true);
    const SESSION_RESULT slow = run_session(false);
    EXPECT_EQ(fast.captures, slow.captures);
    EXPECT_EQ(fast.memory, slow.memory);
    EXPECT_EQ(fast.reg_a, slow.reg_a);
    EXPECT_EQ(fast.tck, slow.tck);
    // A stream sees every bit that passes it: the two BYPASS bits of the TAPs nearer
    // TDI, the padding bit of the TAP nearer TDO, then the data, from address 13 on.
    std::mt19937 rng(11);
    // The same seed and size as in run_session() rebuild the bytes that session wrote.
    std::vector<u8> data(600);
    for (auto& b : data) b = static_cast<u8>(rng());
    // The write starts at address 13 and the first three bits are padding, so bit 3 of the source
    // lands at bit 16 of the memory.
    EXPECT_TRUE(vb_equal_bits(fast.memory.data(), 13 + 3, data.data(), 3, 3001));
    EXPECT_EQ(vb_get_bits(fast.memory.data(), 13, 3), 0u);
}

TEST(ScxScan, RepeatedDrScanStopsWhenTheCapturedBitsMatch)
{
    struct CASE {
        u32 expected;
        SCX_ERROR result;
        u64 repetitions;
    };
    // The loop-back register captures what the previous pass wrote (0x02): the
    // condition on its two low bits holds from the second pass on, or never.
    for (const CASE c : {CASE{2, SCX_OK, 2}, CASE{1, SCX_ERR_NOT_RESPONDING, 30}}) {
        SCX_TEST_BOARD t;
        auto& a = t.board.add_basic_device("A", 4, 0x0A000EFFu);
        t.board.add_basic_device("B", 4, 0x0B000EFFu);
        a.add_register(0x5, 8);
        SCX_HANDLE_CLOSER h{t.open(0)};
        ASSERT_EQ(scx_access_ir(h.h, 0x5, nullptr, 0), SCX_OK);
        const std::vector<u8> data = vb_bits_of(0x02, 8);
        SCX_OPEN* opens[1] = {h.h};
        const u32 lengths[1] = {8};
        const u8* const w[1] = {data.data()};
        u8 last = 0xFF;
        // The mask 3 is applied to the capture before it is compared with the expected value. The
        // final argument limits the passes to 30, which the case that never matches uses up.
        EXPECT_EQ(scx_access_dr_repeat_multiple(1, 15, opens, lengths, nullptr, lengths, w, 0, 2, &last, 3, c.expected,
                                                nullptr, nullptr, 30),
                  c.result);
        // The last logged argument is the number of passes really made, and it must agree with the
        // updates the device saw.
        EXPECT_EQ(t.board.log().calls("scx_access_dr_repeat_multiple")[0]->args.back(), c.repetitions);
        EXPECT_EQ(a.update_count(0x5), c.repetitions);
        // The caller gets the capture of the last pass, also when the condition was never met.
        EXPECT_EQ(last & 3, 2);
    }
}

TEST(ScxScan, TwoBoardsInOneProcessStayApart)
{
    VB_BOARD one, two;
    auto& a = one.add_basic_device("A", 4, 0x0A000EFFu);
    auto& b = two.add_basic_device("B", 4, 0x0B000EFFu);
    a.add_register(0x5, 8);
    b.add_register(0x5, 8);
    // Each registration makes one board reachable under its own chain number, so the same client
    // calls work on both.
    SCX_HARDWARE_REGISTRATION r1(501, "USB-Vextor [USB-1]", one), r2(502, "USB-Vextor [USB-2]", two);
    SCX_OPEN* h1 = nullptr;
    SCX_OPEN* h2 = nullptr;
    ASSERT_EQ(scx_open_device(r1.chain(), 0, &h1, nullptr, 0, "x"), SCX_OK);
    ASSERT_EQ(scx_open_device(r2.chain(), 0, &h2, nullptr, 0, "x"), SCX_OK);
    ASSERT_EQ(scx_lock_chain(r1.chain(), 0), SCX_OK);
    EXPECT_EQ(scx_lock_chain(r2.chain(), 0), SCX_OK);  // locks are per board
    // Both boards get the same sequence with different values. Data sent to the wrong board would
    // change a register or one of the two log counts below.
    for (auto [h, v] : {std::pair{h1, 0x11u}, std::pair{h2, 0x22u}}) {
        ASSERT_EQ(scx_access_ir(h, 0x5, nullptr, 0), SCX_OK);
        const auto bits = vb_bits_of(v, 8);
        ASSERT_EQ(scx_access_dr(h, 8, 0, 0, 8, bits.data(), 0, 0, nullptr), SCX_OK);
    }
    EXPECT_EQ(a.register_bits(0x5)[0], 0x11);
    EXPECT_EQ(b.register_bits(0x5)[0], 0x22);
    EXPECT_EQ(one.log().count("scx_access_dr"), 1u);
    EXPECT_EQ(two.log().count("scx_access_dr"), 1u);
    scx_unlock_chain(r1.chain());
    scx_unlock_chain(r2.chain());
    scx_close_device(h1);
    scx_close_device(h2);
    // A board is idle only when its locks and handles are gone, so the unlocks and closes have to
    // come first.
    EXPECT_TRUE(one.sessions().idle());
    EXPECT_TRUE(two.sessions().idle());
}

TEST(ScxScan, ModelsSeeVirtualTimeFromClocksAndDelays)
{
    SCX_TEST_BOARD t;
    auto& mem = t.board.emplace_device<VB_MEMORY_DEVICE>("MEM", 0x0D000EFFu, 64);
    mem.set_write_busy_ns(50000);  // 50 us after each write pass
    SCX_HANDLE_CLOSER h{t.open(0)};
    // Loads the status instruction and returns bit 0 of the byte, which is 1 while the memory is
    // busy. It replaces the loaded instruction, so a write after it needs IR_WRITE again.
    auto status = [&] {
        u8 s = 0xFF;
        EXPECT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_STATUS, nullptr, 0), SCX_OK);
        EXPECT_EQ(scx_access_dr(h.h, 8, 0, 0, 0, nullptr, 0, 8, &s), SCX_OK);
        return s & 1;
    };
    EXPECT_EQ(status(), 0);
    ASSERT_EQ(scx_access_ir(h.h, VB_MEMORY_DEVICE::IR_WRITE, nullptr, 0), SCX_OK);
    const u8 byte = 0xA5;
    ASSERT_EQ(scx_access_dr(h.h, 8, 0, 0, 8, &byte, 0, 0, nullptr), SCX_OK);
    EXPECT_EQ(status(), 1);
    // 20 us are less than the 50 us of busy time, even with the few clocks the status scans add.
    ASSERT_EQ(scx_delay(h.h, 20), SCX_OK);
    EXPECT_EQ(status(), 1);
    ASSERT_EQ(scx_run_test_idle(h.h, 200), SCX_OK);  // 200 TCK at 6 MHz: 33 us more
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(mem.memory()[0], 0xA5);
}

// A write given as runs reaches the device as the same bits, logged and counted as the
// same call, as the runs copied together first: across scan windows and at odd offsets.
TEST(ScxScan, WriteRunsShiftLikeTheirBitsBackToBack)
{
    constexpr u32 LENGTH = 600001;  // over two scan windows
    std::mt19937 random(7);
    std::vector<u8> a(4), b(LENGTH / 8 + 2), c(8);
    for (auto* v : {&a, &b, &c})
        for (u8& x : *v) x = static_cast<u8>(random());
    // The first two lengths and the last add up to 3 + 599960 + 37 = 600000, one bit less than the
    // scan. All three runs start in the middle of a byte.
    const SCX_BIT_RUN runs[] = {{a.data(), 5, 3}, {b.data(), 3, LENGTH - 3 - 37 - 1}, {c.data(), 11, 37}};
    // What the device must hold: the runs bit by bit, then one unwritten 0 bit.
    std::vector<u8> together(LENGTH / 8 + 1, 0);
    // Ends at 600000 and is then used as the number of written bits for the copied form.
    u64 at = 0;
    for (const SCX_BIT_RUN& run : runs)
        for (u64 i = 0; i < run.n_bits; ++i) scx_set_bit(together.data(), at++, scx_get_bit(run.data, run.offset + i));

    std::vector<u8> received[2];
    SCX_LOG_ENTRY entries[2];
    u64 tck[2] = {};
    for (int as_runs = 0; as_runs < 2; ++as_runs) {
        SCX_TEST_BOARD t;
        VB_BASIC_DEVICE& device = t.board.add_basic_device("D", 4, 0x0D000EFFu);
        // The register starts as all ones, so the zero expected in the last bit has to come from
        // the scan and can't be old content.
        device.add_register(0x5, LENGTH, std::vector<u8>(LENGTH / 8 + 1, 0xFF));
        SCX_HANDLE_CLOSER h{t.open(0)};
        ASSERT_EQ(scx_access_ir(h.h, 0x5, nullptr, 0), SCX_OK);
        SCX_OPEN* const opens[1] = {h.h};
        const u32 lengths[1] = {LENGTH};
        const u32 written[1] = {static_cast<u32>(at)};
        const u8* const data[1] = {together.data()};
        // Sampled after the instruction load, so the difference covers the DR scan alone.
        const u64 before = t.board.counters().tck_cycles;
        // Both forms are overloads of one function. The first takes the runs directly, the second
        // takes arrays for one device with the runs already joined.
        ASSERT_EQ(as_runs ? scx_access_dr_multiple(h.h, 0, LENGTH, runs, 3)
                          : scx_access_dr_multiple(1, 0, opens, lengths, nullptr, written, data, nullptr, nullptr,
                                                   nullptr),
                  SCX_OK);
        tck[as_runs] = t.board.counters().tck_cycles - before;
        received[as_runs] = device.register_bits(0x5);
        const auto calls = t.board.log().calls("scx_access_dr_multiple");
        ASSERT_EQ(calls.size(), 1u);
        entries[as_runs] = *calls[0];
    }
    EXPECT_TRUE(scx_equal_bits(received[1].data(), 0, together.data(), 0, LENGTH));
    EXPECT_EQ(received[1], received[0]);
    EXPECT_EQ(tck[1], tck[0]);
    // The log does not tell the two forms apart: lengths and data are recorded as if the bits had
    // come from one buffer.
    EXPECT_EQ(entries[1].args, entries[0].args);
    EXPECT_EQ(entries[1].data, entries[0].data);
}
