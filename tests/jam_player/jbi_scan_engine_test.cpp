// The player's scan engine and context against the virtual board: TAP walks, padded
// scans, batching, exports and messages.
#include "jam_board_fixture.h"

#include "jam_player/dorv_jbi_bits.h"
#include "prog_fileio/jbi_helpers.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_tap_state.h"

#include <gmock/gmock.h>

#include <set>

namespace {

using SCAN_ENGINE = JAM_BOARD_TEST;

// The cast converts without a lookup, so the player's JBI_ state numbers and the board's
// VB_TAP_STATE values must stay in the same order.
VB_TAP_STATE vb(u32 s) { return static_cast<VB_TAP_STATE>(s); }

// Clocks of the walk the player's path table prescribes, taken on the board's own
// state machine: TMS 1 exactly when the target is in the row's set.
u32 prescribed_walk(u32 from, u32 to)
{
    const std::set<u32> dr = {JBI_DRSELECT, JBI_DRCAPTURE, JBI_DRSHIFT, JBI_DREXIT1, JBI_DRPAUSE, JBI_DREXIT2, JBI_DRUPDATE};
    const std::set<u32> ir = {JBI_IRSELECT, JBI_IRCAPTURE, JBI_IRSHIFT, JBI_IREXIT1, JBI_IRPAUSE, JBI_IREXIT2, JBI_IRUPDATE};
    // Picks TMS for one clock from the current state and the final target. For IDLE to DRPAUSE it
    // gives 1, 0, 1, 0, passing DRSELECT, DRCAPTURE and DREXIT1, which makes 4 clocks.
    auto tms_one = [&](u32 state, u32 target) {
        switch (state) {
        case JBI_RESET: return target == JBI_RESET;
        case JBI_IDLE: return target != JBI_IDLE;
        // TMS 1 here leads to IRSELECT, the way to both the IR column and RESET; any other target
        // lies behind DRCAPTURE, reached with TMS 0.
        case JBI_DRSELECT: return target == JBI_RESET || ir.count(target) != 0;
        case JBI_DRCAPTURE:
        case JBI_DRSHIFT: return target != JBI_DRSHIFT;
        case JBI_DREXIT1:
            // TMS 0 leads to DRPAUSE, so it is chosen for the states reached through the pause;
            // the rest go on to DRUPDATE.
            return target != JBI_DRSHIFT && target != JBI_DREXIT1 && target != JBI_DRPAUSE && target != JBI_DREXIT2;
        case JBI_DRPAUSE: return target != JBI_DRPAUSE;
        // The table leaves DREXIT2 with TMS 1 even when the target is DRSHIFT, although a TAP
        // could return there with a single TMS 0 clock. That walk therefore takes 4 clocks, and
        // IREXIT2 behaves likewise.
        case JBI_DREXIT2: return true;
        // From an update state TMS 0 can only enter IDLE; other targets need another pass through
        // DRSELECT.
        case JBI_DRUPDATE: return target != JBI_IDLE && target != JBI_DRUPDATE;
        case JBI_IRSELECT: return target == JBI_RESET;
        case JBI_IRCAPTURE:
        case JBI_IRSHIFT: return target != JBI_IRSHIFT;
        case JBI_IREXIT1:
            return target != JBI_IRSHIFT && target != JBI_IREXIT1 && target != JBI_IRPAUSE && target != JBI_IREXIT2;
        case JBI_IRPAUSE: return target != JBI_IRPAUSE;
        case JBI_IREXIT2: return true;
        case JBI_IRUPDATE: return target != JBI_IDLE && target != JBI_IRUPDATE;
        }
        // Reached only for a number that is none of the sixteen states.
        return false;
    };
    (void)dr;
    u32 clocks = 0;
    // A walk to the state it starts in costs no clock. The limit of 100 ends the loop should a
    // changed table circle without reaching its target, so the test fails on the count instead of
    // hanging.
    for (u32 s = from; s != to && clocks < 100; ++clocks)
        s = static_cast<u32>(vb_tap_next_state(vb(s), tms_one(s, to)));
    return clocks;
}

// Tries each ordered pair of states and compares three views of the result: the state the engine
// remembers, the state of the board's TAPs, and the clocks counted on the way.
TEST_F(SCAN_ENGINE, EveryWalkEndsInItsTargetWithThePrescribedClocks)
{
    board.add_basic_device("A", 4, 0x01234093u);
    board.add_basic_device("B", 6, std::nullopt);
    open();
    for (u32 from = 0; from < JBI_TAP_STATE_COUNT; ++from)
        for (u32 to = 0; to < JBI_TAP_STATE_COUNT; ++to) {
            // Each pair starts from a known TAP state, so a walk that went wrong cannot spoil the
            // pairs after it.
            reset_tap();
            ASSERT_EQ(jbi_goto_jtag_state(state(), from, 0), 0);
            // A move is only queued until the flush sends it, so the board's state and counters
            // mean something only afterwards.
            ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
            ASSERT_EQ(board.tap(0).state(), vb(from));
            // Read after the walk into the start state has gone out, so that the difference covers
            // the walk under test alone.
            const u64 before = board.counters().tck_cycles;
            ASSERT_EQ(jbi_goto_jtag_state(state(), to, 0), 0);
            ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
            const u64 clocks = board.counters().tck_cycles - before;
            EXPECT_EQ(board.tap(0).state(), vb(to)) << from << " -> " << to;
            EXPECT_EQ(board.tap(1).state(), vb(to)) << from << " -> " << to;
            // The engine plans its next walk from this remembered state; if it differed from the
            // board, later TMS bits would lead elsewhere.
            EXPECT_EQ(state()->tap_state, to);
            EXPECT_EQ(clocks, prescribed_walk(from, to)) << from << " -> " << to;
            // Only a lower bound, because the prescribed walk may be longer than the board's own
            // path, as it is from DREXIT2 to DRSHIFT.
            EXPECT_GE(clocks, vb_tms_path(vb(from), vb(to)).size()) << from << " -> " << to;
        }
}

TEST_F(SCAN_ENGINE, WalksOfNote)
{
    board.add_basic_device("A", 4, 0x01234093u);
    open();
    struct CASE {
        u32 from;
        u32 to;
        u32 idle;
        u64 clocks;
    };
    // The clocks are the walk plus the idle clocks, where the target is stable. IDLE to IRPAUSE
    // passes DRSELECT, IRSELECT, IRCAPTURE and IREXIT1, so 5 clocks, and 2 idle ones make 7.
    const CASE cases[] = {
        {JBI_RESET, JBI_RESET, 5, 5},        // TMS 1 keeps the TAP in reset
        {JBI_IDLE, JBI_IDLE, 0, 0},          // no clock at all
        {JBI_IDLE, JBI_IDLE, 7, 7},
        {JBI_IDLE, JBI_DRPAUSE, 3, 4 + 3},
        {JBI_IDLE, JBI_IRPAUSE, 2, 5 + 2},
        {JBI_IDLE, JBI_DRSHIFT, 9, 3},       // idle clocks only in stable states
        {JBI_DREXIT2, JBI_DRSHIFT, 0, 4},    // round through DRUPDATE, DRSELECT, DRCAPTURE
        {JBI_IREXIT2, JBI_IRSHIFT, 0, 5},    // IRUPDATE, DRSELECT, IRSELECT, IRCAPTURE
        {JBI_IDLE, JBI_RESET, 0, 3},
    };
    for (const CASE& c : cases) {
        reset_tap();
        ASSERT_EQ(jbi_goto_jtag_state(state(), c.from, 0), 0);
        ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
        const size_t calls = sequences();
        const u64 before = board.counters().tck_cycles;
        ASSERT_EQ(jbi_goto_jtag_state(state(), c.to, c.idle), 0);
        ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
        EXPECT_EQ(board.counters().tck_cycles - before, c.clocks) << c.from << " -> " << c.to;
        EXPECT_EQ(board.tap(0).state(), vb(c.to));
        // Flushing an empty queue must not call the client, while a walk and its idle clocks share
        // one sequence.
        EXPECT_EQ(sequences() - calls, c.clocks == 0 ? 0u : 1u);
    }
}

TEST_F(SCAN_ENGINE, LongWaitsGoOutInChunksWithoutAHugeQueue)
{
    auto& device = board.add_basic_device("A", 4, 0x01234093u);
    open();
    reset_tap();
    // In IDLE through the client's idle-clock call: the queue holds only the walk.
    const u64 before = board.counters().tck_cycles;
    ASSERT_EQ(jbi_goto_jtag_state(state(), JBI_IDLE, 300000), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    EXPECT_EQ(device.rti_clocks(), 300000u);
    // One clock leaves RESET for IDLE; the 300000 of the wait follow.
    EXPECT_EQ(board.counters().tck_cycles - before, 1u + 300000u);
    EXPECT_EQ(board.tap(0).state(), VB_TAP_STATE::RUN_TEST_IDLE);
    EXPECT_EQ(state()->queue_capacity, DORV_JBI_STATE::INITIAL_QUEUE_BITS);
    // The wait may be split over several client calls, so their clock counts are added up instead
    // of expecting one call.
    u64 idle_clocks = 0;
    for (const VB_LOG_ENTRY* call : board.log().calls("scx_run_test_idle"))
        idle_clocks += call->args.at(0);
    EXPECT_EQ(idle_clocks, 300000u);

    // In a pause state as clocks of bounded sequences; the TAP stays where it is.
    const u64 before_pause = board.counters().tck_cycles;
    ASSERT_EQ(jbi_goto_jtag_state(state(), JBI_IRPAUSE, 300000), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    // The walk from IDLE to IRPAUSE takes 5 clocks before the wait starts.
    EXPECT_EQ(board.counters().tck_cycles - before_pause, 5u + 300000u);
    EXPECT_EQ(board.tap(0).state(), VB_TAP_STATE::PAUSE_IR);
    EXPECT_EQ(device.rti_clocks(), 300000u + 1u);  // the clock that left IDLE
    // The limit is 135168 bits, less than half of the 300000 clocks, so the wait cannot have been
    // queued in one piece.
    EXPECT_LT(state()->queue_capacity, 2 * 65536 + 4096);
}

// A chain of three: TDI -> A (IR 4) -> TARGET (IR 10) -> C (IR 6) -> TDO.
class PADDED_SCANS : public JAM_BOARD_TEST {
protected:
    // A 10-bit instruction that selects the target's 12-bit register.
    static constexpr u64 USER = 0x2A5;
    void SetUp() override
    {
        JAM_BOARD_TEST::SetUp();
        board.add_basic_device("A", 4, 0x0A000093u);
        target = &board.add_basic_device("TARGET", 10, 0x0B000093u);
        // The register starts with 0x9C3, the value a capture has to return; the tests shift in
        // other data, so the two directions cannot be confused.
        target->add_register(USER, 12, vb_bits_of(0x9C3, 12));
        board.add_basic_device("C", 6, 0x0C000093u);
        open();
        reset_tap();
        // Bits go out from bit 0: the preamble reaches the TAP next to TDO.
        ASSERT_EQ(jbi_set_ir_preamble(state(), 6, 0, nullptr), 0);
        // Without a source the padding is ones, which is BYPASS for A and C. A 10-bit IR scan thus
        // shifts 6 + 10 + 4 = 20 bits, and each bypassed device then adds the single DR bit set
        // below.
        ASSERT_EQ(jbi_set_ir_postamble(state(), 4, 0, nullptr), 0);
        ASSERT_EQ(jbi_set_dr_preamble(state(), 1, 0, nullptr), 0);
        ASSERT_EQ(jbi_set_dr_postamble(state(), 1, 0, nullptr), 0);
    }
    VB_BASIC_DEVICE* target = nullptr;
};

TEST_F(PADDED_SCANS, InstructionAndDataReachTheTargetOnly)
{
    u8 ir[4];
    jbi_make_dword(ir, USER);
    ASSERT_EQ(jbi_scan_ir(state(), 10, ir, 0), 0);
    u8 data[4];
    jbi_make_dword(data, 0x5AB);
    u8 captured[4] = {};
    ASSERT_EQ(jbi_scan_dr_capture(state(), 12, data, 0, captured, 0), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);

    // All ones in 4 bits is BYPASS, as is 0x3F in the 6 bits of C. A padding off by one bit would
    // show here or in the target's instruction.
    EXPECT_EQ(board.tap(0).instruction(), 0xFu);
    EXPECT_EQ(board.tap(1).instruction(), USER);
    EXPECT_EQ(board.tap(2).instruction(), 0x3Fu);
    EXPECT_EQ(vb_get_bits(target->register_bits(USER).data(), 0, 12), 0x5ABu);
    // Only 12 bits were captured, so the upper bits of the word are masked off.
    EXPECT_EQ(jbi_get_dword(captured) & 0xFFF, 0x9C3u);
    // No end state was set, so this also checks that a scan returns to IDLE by default.
    EXPECT_EQ(board.tap(1).state(), VB_TAP_STATE::RUN_TEST_IDLE);
}

TEST_F(PADDED_SCANS, DataFromAnyStartBitAndCaptureToAnyOutputBit)
{
    u8 ir[4];
    // The instruction sits at bits 3 to 12 of the buffer, matching the start bit 3 of the scan.
    jbi_make_dword(ir, USER << 3);
    ASSERT_EQ(jbi_scan_ir(state(), 10, ir, 3), 0);
    std::vector<u8> data = vb_bits_of(u64{0x5AB} << 5, 17);
    // Filled with ones so that a capture which cleared bits outside 7 to 18 would be noticed.
    std::vector<u8> out(4, 0xFF);
    ASSERT_EQ(jbi_scan_dr_capture(state(), 12, data.data(), 5, out.data(), 7), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    EXPECT_EQ(vb_get_bits(target->register_bits(USER).data(), 0, 12), 0x5ABu);
    EXPECT_EQ(vb_get_bits(out.data(), 7, 12), 0x9C3u);
    EXPECT_EQ(vb_get_bits(out.data(), 0, 7), 0x7Fu);  // bits around the slice untouched
    EXPECT_EQ(vb_get_bits(out.data(), 19, 13), 0x1FFFu);
}

TEST_F(PADDED_SCANS, ACaptureFlushesEarlierMovesFirst)
{
    u8 ir[4];
    jbi_make_dword(ir, USER);
    ASSERT_EQ(jbi_goto_jtag_state(state(), JBI_IDLE, 0), 0);
    // Starts the count with an empty queue and the TAP in IDLE.
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    u8 data[4] = {};
    u8 out[4] = {};
    size_t calls = sequences();
    // No flush follows: the caller needs the captured bits on return, so a capture scan sends
    // itself.
    ASSERT_EQ(jbi_scan_dr_capture(state(), 12, data, 0, out, 0), 0);
    EXPECT_EQ(sequences() - calls, 1u);  // the walk into DRSHIFT and the scan together

    ASSERT_EQ(jbi_scan_ir(state(), 10, ir, 0), 0);
    calls = sequences();
    ASSERT_EQ(jbi_scan_dr_capture(state(), 12, data, 0, out, 0), 0);
    EXPECT_EQ(sequences() - calls, 2u);  // the queued IR scan, then the capture scan
}

TEST_F(PADDED_SCANS, PaddingsOfZeroShiftNoPaddingBits)
{
    ASSERT_EQ(jbi_set_dr_preamble(state(), 0, 0, nullptr), 0);
    ASSERT_EQ(jbi_set_dr_postamble(state(), 0, 0, nullptr), 0);
    ASSERT_EQ(jbi_set_dr_preamble(state(), -1, 0, nullptr), 0);  // negative: unchanged
    EXPECT_EQ(state()->dr_preamble, 0);
    // Counts shift clocks only, which leaves out the walk to and from DRSHIFT. With the fixture's
    // paddings of 1 and 1 the 14-bit scan would give 16.
    const u64 before = board.counters().shift_cycles;
    u8 data[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(jbi_scan_dr(state(), 14, data, 0), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    EXPECT_EQ(board.counters().shift_cycles - before, 14u);
    // A scan of no bits at all does not touch the TAP.
    const u64 clocks = board.counters().tck_cycles;
    ASSERT_EQ(jbi_scan_dr(state(), 0, data, 0), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    EXPECT_EQ(board.counters().tck_cycles, clocks);
}

TEST_F(PADDED_SCANS, PaddingBitsComeFromTheirSource)
{
    const std::vector<u8> source = vb_bits_of(0b1101'0110, 8);
    // From bit 0 the source reads 0 1 1 0 1 0 1 1. Five bits from bit 2 are 1 0 1 0 1, the value
    // expected below.
    ASSERT_EQ(jbi_set_ir_preamble(state(), 5, 2, source.data()), 0);
    EXPECT_EQ(state()->ir_preamble, 5);
    EXPECT_EQ(vb_get_bits(state()->ir_preamble_data.data(), 0, 5), 0b10101u);
    ASSERT_EQ(jbi_set_ir_preamble(state(), 3, 0, nullptr), 0);
    // The low three bits left from before were 101, so 111 proves that the ones were written anew.
    EXPECT_EQ(vb_get_bits(state()->ir_preamble_data.data(), 0, 3), 0b111u);
}

TEST_F(PADDED_SCANS, AShiftEndStateKeepsEngineAndBoardInStep)
{
    // The second scan then begins in DRSHIFT itself, without a walk from a stable state, where a
    // wrongly remembered state would show.
    state()->dr_end_state = JBI_DRSHIFT;
    u8 data[4] = {0x12, 0x34, 0, 0};
    ASSERT_EQ(jbi_scan_dr(state(), 12, data, 0), 0);
    ASSERT_EQ(jbi_scan_dr(state(), 12, data, 0), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    EXPECT_EQ(board.tap(1).state(), vb(state()->tap_state));
    EXPECT_EQ(state()->tap_state, static_cast<u32>(JBI_DRSHIFT));
}

TEST_F(SCAN_ENGINE, LargeScansGrowTheQueueAndGoOutInOneSequence)
{
    auto& device = board.add_basic_device("A", 8, 0x01234093u);
    device.add_register(0x55, 100000);
    open();
    reset_tap();
    u8 ir[4];
    jbi_make_dword(ir, 0x55);
    ASSERT_EQ(jbi_scan_ir(state(), 8, ir, 0), 0);
    std::vector<u8> data(12500);
    // The step 37 is odd, so 256 bytes in a row all differ and a lost or displaced byte spoils the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i * 37 + 11);
    // Taken while the IR scan is still queued, so the single sequence expected below has to carry
    // both scans.
    const size_t calls = sequences();
    ASSERT_EQ(jbi_scan_dr(state(), 100000, data.data(), 0), 0);
    ASSERT_EQ(jbi_flush_queue(state(), nullptr), 0);
    EXPECT_EQ(sequences() - calls, 1u);
    // The queue starts at 8192 bits and must have grown to hold the whole scan.
    EXPECT_GE(state()->queue_capacity, 100000);
    EXPECT_EQ(device.register_bits(0x55), data);
}

TEST_F(SCAN_ENGINE, AClientErrorOfAFlushIsReportedAndFails)
{
    board.add_basic_device("A", 4, 0x01234093u);
    open();
    reset_tap();
    // Gives the flush something to send; with an empty queue the injected failure would not be
    // met.
    ASSERT_EQ(jbi_goto_jtag_state(state(), JBI_IDLE, 4), 0);
    board.faults().fail_call("scx_any_sequence", SCX_ERR_NOT_RESPONDING, 1);
    EXPECT_EQ(jbi_flush_queue(state(), nullptr), JBI_JTAG_CLIENT_FAILURE);
    ASSERT_EQ(messages.records().size(), 1u);
    EXPECT_EQ(messages.records()[0].type, MSG_POST_ERROR);
    // The failed bits are dropped, so the next flush does not send them again.
    EXPECT_EQ(state()->queued_bits, 0);
}

TEST_F(SCAN_ENGINE, SetNcsDrivesThePinWhateverItsCase)
{
    board.add_basic_device("A", 4, 0x01234093u);
    open();
    struct CASE {
        const char* key;
        i32 value;
        u32 pin;
    };
    // Any non-zero value raises the pin, whose mask is 8. The values alternate between high and
    // low, so each later call has to change the pin to pass.
    const CASE cases[] = {{"SET_NCS", 1, 8}, {"set_ncs", 0, 0}, {"Set_Ncs", 5, 8}};
    for (const CASE& c : cases) {
        EXPECT_EQ(jbi_export_value(state(), c.key, c.value), 0) << c.key;
        EXPECT_EQ(board.pins() & 8u, c.pin) << c.key;
    }
    board.faults().fail_call("scx_direct_pin_control", SCX_ERR_NOT_RESPONDING, 1);
    EXPECT_EQ(jbi_export_value(state(), "SET_NCS", 1), JBI_JTAG_CLIENT_FAILURE);
    // Unlike a failed flush, a failed pin call is only returned to the caller and posts no
    // message.
    EXPECT_TRUE(messages.records().empty());

    // A key other than the pin's goes to the debug output in decimal: 0x1234 is 4660.
    EXPECT_EQ(jbi_export_value(state(), "CHECKSUM", 0x1234), 0);
    EXPECT_THAT(messages.debug_lines(), ::testing::Contains("Export: key = \"CHECKSUM\", value = 4660\n"));
}

TEST_F(SCAN_ENGINE, MessagesTakeTheFormOfTheFrequencyControl)
{
    board.add_basic_device("A", 4, 0x01234093u);
    open();
    jbi_post_message(state(), "Erasing");
    // The flag alone switches the message id and drops the "Programming status: " prefix.
    state()->frequency_controlled = true;
    jbi_post_message(state(), "Keys");
    const auto records = messages.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 209005u);
    EXPECT_EQ(records[0].type, MSG_POST_INFO);
    EXPECT_EQ(records[0].text, "Programming status: Erasing");
    EXPECT_EQ(records[1].id, 209006u);
    EXPECT_EQ(records[1].text, "Keys");
}

// ---------------------------------------------------------------- the context

TEST_F(SCAN_ENGINE, OpenChainReadsTheClockForTheHighSpeedFlag)
{
    struct CASE {
        u32 hz;
        bool high;
    };
    // The limit is exclusive: exactly 10 MHz is not high speed, one hertz more is.
    const CASE cases[] = {{6000000, false}, {10000000, false}, {10000001, true}, {30000000, true}};
    board.add_basic_device("A", 4, 0x01234093u);
    SCX_HARDWARE_REGISTRATION hw(HARDWARE_ID, "USB-Vextor [USB-0]", board);
    ASSERT_TRUE(programmer.set_hardware(HARDWARE_ID));
    for (const CASE& c : cases) {
        // Set before the chain is opened, because opening is when the flag is determined.
        board.parameters().set("JtagClock", c.hz);
        DORV_JBI_CONTEXT ctx(&programmer);
        ASSERT_TRUE(ctx.open_chain(programmer.get_chain_id())) << c.hz;
        EXPECT_EQ(ctx.is_high_speed(), c.high) << c.hz;
        const auto opens = board.log().calls("scx_open_entire_device_chain");
        ASSERT_FALSE(opens.empty());
        // The log keeps the opens of earlier rounds, so the last one belongs to this context.
        EXPECT_EQ(opens.back()->text, "JAM Player");
        ctx.end();
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
    EXPECT_TRUE(messages.records().empty());
}

TEST_F(SCAN_ENGINE, OpenChainFailuresAreReported)
{
    board.add_basic_device("A", 4, 0x01234093u);
    SCX_HARDWARE_REGISTRATION hw(HARDWARE_ID, "USB-Vextor [USB-0]", board);
    ASSERT_TRUE(programmer.set_hardware(HARDWARE_ID));
    {
        board.faults().hold_chain_lock("Other App");
        DORV_JBI_CONTEXT ctx(&programmer);
        EXPECT_FALSE(ctx.open_chain(programmer.get_chain_id()));
        ctx.end();  // nothing to close
        // Has to come before the next block, whose open must fail from its own injected error and
        // not from this lock.
        board.faults().release_holds();
        ASSERT_EQ(messages.records().size(), 1u);
        EXPECT_EQ(messages.records()[0].id, 209035u);  // chain in use
    }
    // The next block expects exactly one record, so the one from here must go first.
    messages.clear();
    {
        board.faults().fail_call("scx_open_entire_device_chain", SCX_ERR_PORT_IN_USE, 1);
        DORV_JBI_CONTEXT ctx(&programmer);
        EXPECT_FALSE(ctx.open_chain(programmer.get_chain_id()));
        ASSERT_EQ(messages.records().size(), 1u);
        EXPECT_EQ(messages.records()[0].type, MSG_POST_ERROR);
    }
    {
        board.faults().fail_call("scx_get_parameter", SCX_ERR_UNKNOWN_PARAMETER, 1);
        DORV_JBI_CONTEXT ctx(&programmer);
        // An unreadable clock does not fail the open; the flag just stays false.
        EXPECT_TRUE(ctx.open_chain(programmer.get_chain_id()));
        EXPECT_FALSE(ctx.is_high_speed());
        ctx.end();
    }
    // Covers all three contexts, including the second, which is destroyed without a call to end().
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

TEST_F(SCAN_ENGINE, ANewContextHasItsInitialState)
{
    DORV_JBI_CONTEXT ctx(&programmer);
    const DORV_JBI_STATE* s = ctx.get_state();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctx.get_owner(), &programmer);
    EXPECT_EQ(s->owner, &programmer);
    EXPECT_FALSE(ctx.is_high_speed());
    EXPECT_EQ(s->tap_state, 3u);
    EXPECT_EQ(s->queue_capacity, 8192);
    // One bit per clock in each queue: 8192 bits take 1024 bytes.
    EXPECT_EQ(s->tms_queue.size(), 1024u);
    EXPECT_EQ(s->tdi_queue.size(), 1024u);
    EXPECT_EQ(s->queued_bits, 0);
    EXPECT_EQ(s->export_hook, nullptr);
    EXPECT_FALSE(s->frequency_controlled);
}

}  // namespace

namespace {

TEST(JbiQueue, AQueueThatCannotGrowQueuesNothingAndSaysSo)
{
    // A bare state without owner or hardware is enough, since nothing in this test is flushed.
    DORV_JBI_STATE state(nullptr);
    state.tap_state = JBI_IDLE;
    EXPECT_NE(jbi_grow_queue(&state, 0x7FFFFFFFu), 0);
    EXPECT_EQ(state.queue_capacity, 8192);
    std::vector<u8> data(16, 0xFF);
    // The data holds just 128 bits, so the refusal must come before any of it is read. Queue and
    // TAP state have to stay as they were, or the engine would believe in clocks that were not
    // queued.
    EXPECT_EQ(jbi_shift(&state, JBI_DRSHIFT, 0x7FFFFFFFu, data.data(), nullptr), JBI_OUT_OF_MEMORY);
    EXPECT_EQ(state.queued_bits, 0);
    EXPECT_EQ(state.tap_state, static_cast<u32>(JBI_IDLE));
    // Growth keeps what is queued.
    ASSERT_EQ(jbi_goto_jtag_state(&state, JBI_DRPAUSE, 0), 0);
    const i32 walk = state.queued_bits;
    // A copy, as growing may move the queue's storage. The walk from IDLE to DRPAUSE is 4 bits, so
    // one byte holds it all.
    const std::vector<u8> tms(state.tms_queue.begin(), state.tms_queue.begin() + 1);
    ASSERT_EQ(jbi_grow_queue(&state, 20000), 0);
    // The requested room comes on top of the bits already queued: 20000 + 4.
    EXPECT_GE(state.queue_capacity, 20000 + walk);
    EXPECT_EQ(state.queued_bits, walk);
    EXPECT_EQ(state.tms_queue[0], tms[0]);
}

}  // namespace
