// The configuration device's ISP interface driven register by register, on a board's
// clock the test moves: what it takes as a programmed word, and the VANQE variant's erase.
#include "virtual_board/models/ashcombe_core.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

namespace {

// A model that only keeps the board's time for the core.
struct CLOCK_MODEL : VB_DEVICE_MODEL {
    u32 ir_length() const override { return 2; }
    std::optional<u32> idcode() const override { return std::nullopt; }
    u64 idcode_instruction() const override { return 0; }
    const char* part_name() const override { return "clock"; }
};

struct CORE {
    explicit CORE(bool vanqe = false) : core(params(vanqe), clock) { clock.attach(&board); }

    static VB_ASHCOMBE_PARAMS params(bool vanqe)
    {
        VB_ASHCOMBE_PARAMS p;
        p.words = 65536;
        p.block_starts = {0, 32768};
        p.block_erase_ns = 1'000'000;
        p.word_ns = 10'000;
        p.vanqe = vanqe;
        return p;
    }

    // An IR scan: the register is chosen when the instruction is loaded, as a TAP does.
    void load(u64 instruction)
    {
        selection = core.decode(instruction);
        core.update_ir(instruction);
    }
    // One DR scan of the current instruction's register: the capture, then the update.
    u64 scan(u64 value)
    {
        EXPECT_TRUE(selection.has_value());
        if (!selection)
            return 0;
        std::vector<u8> bits(vb_bytes_for_bits(selection->length), 0);
        core.capture_dr(selection->register_id, bits.data(), selection->length);
        const u64 captured = vb_get_bits(bits.data(), 0, std::min<u32>(selection->length, 64));
        vb_set_bits(bits.data(), 0, std::min<u32>(selection->length, 64), value);
        core.update_dr(selection->register_id, bits.data(), selection->length);
        return captured;
    }
    void enter(u32 mode)
    {
        load(core.params().ins_isp_mode);
        scan(mode);
    }
    void address(u32 a)
    {
        load(core.params().ins_address);
        scan(a);
    }

    void wait(u64 ns) { board.wait_ns(ns); }

    std::optional<VB_DR_SELECTION> selection;
    VB_BOARD board;
    CLOCK_MODEL clock;
    VB_ASHCOMBE_CORE core;
};

// A written word is programmed by the Run-Test/Idle clocks after its scan; a scan with
// none behind it (a status read) writes nothing, whatever it shifted.
TEST(AshcombeCore, AWordIsProgrammedInRunTestIdleAndAStatusReadWritesNothing)
{
    CORE t;
    t.enter(2);
    t.address(100);
    const u64 program = t.core.params().ins_program;
    t.load(program);
    EXPECT_EQ(t.scan(0x1234) & 3u, 2u);
    t.core.run_test_idle(1);
    EXPECT_EQ(t.core.words()[100], 0xFFFF);
    t.core.run_test_idle(2);
    EXPECT_EQ(t.core.words()[100], 0x1234);
    // Busy for the word time: reads busy, and its write is ignored.
    EXPECT_EQ(t.scan(0) & 3u, 1u);
    t.wait(10'000);
    // Ready again: a status read shifting zeros, then the next word.
    EXPECT_EQ(t.scan(0) & 3u, 2u);
    t.core.run_test_idle(1);
    EXPECT_EQ(t.scan(0x00FF) & 3u, 2u);
    t.core.run_test_idle(3);
    EXPECT_EQ(t.core.words()[101], 0x00FF);
    EXPECT_EQ(t.core.words()[102], 0xFFFF);
    EXPECT_EQ(t.core.words_programmed(), 2u);
}

// Two Run-Test/Idle clocks after the ISP-mode instruction enter ISP (mode 3) however a
// cable groups them (a remote_bitbang server applies them one at a time); a mode written
// through the register first is kept.
TEST(AshcombeCore, IspByClocksCountsEveryClockUntilAModeIsWritten)
{
    for (const std::vector<u64>& runs : {std::vector<u64>{2}, {1, 1}, {1, 0, 1}}) {
        CORE t;
        t.load(t.core.params().ins_isp_mode);
        for (u64 clocks : runs)
            t.core.run_test_idle(clocks);
        EXPECT_EQ(t.core.mode(), 3u) << runs.size() << " runs";
    }
    CORE one;
    one.load(one.core.params().ins_isp_mode);
    one.core.run_test_idle(1);
    EXPECT_EQ(one.core.mode(), 0u);
    CORE written;
    written.enter(2);
    written.core.run_test_idle(1);
    written.core.run_test_idle(1);
    EXPECT_EQ(written.core.mode(), 2u);
}

// A VANQE works in mode 2, takes an erase after an ISP entry only once armed, and
// leaves ISP when the erase ends.
TEST(AshcombeCore, AVanqeErasesOnlyWhenArmedAndLeavesIspAfterwards)
{
    CORE t(true);
    t.core.set_word(5, 0x0000);
    const u64 erase = t.core.params().ins_erase;
    t.enter(2);
    t.load(erase);
    t.scan(0);
    EXPECT_EQ(t.core.block_erases(), 0u);
    EXPECT_EQ(t.core.ignored_erases(), 1u);
    t.load(t.core.params().ins_arm_erase);
    t.scan(1);
    t.load(erase);
    t.scan(0);
    EXPECT_EQ(t.core.block_erases(), 1u);
    EXPECT_EQ(t.scan(0) & 3u, 1u);
    EXPECT_TRUE(t.core.in_isp());
    t.wait(1'000'000);
    EXPECT_EQ(t.scan(0) & 3u, 2u);
    EXPECT_FALSE(t.core.in_isp());
    EXPECT_EQ(t.core.words()[5], 0xFFFF);
    // Re-entered, it needs arming again.
    t.enter(2);
    t.load(erase);
    t.scan(32768);
    EXPECT_EQ(t.core.block_erases(), 1u);
}

// A script of word writes: each scan's word, the Run-Test/Idle batches after it, and the
// time that passes before the next. The status each scan captures and what the flash
// holds follow from the word time (10 us) alone; the core takes the same steps whether
// its hooks go the plain way, or the full way (a stuck bit on a word no scan reaches, or
// a status fault set and taken back before).
TEST(AshcombeCore, WordWritesGiveTheSameStatusAndFlashOnThePlainAndTheFullWay)
{
    struct STEP {
        u16 word;
        std::vector<u64> idle;
        u64 then_ns;
        u64 status;  // captured by the word's scan: 2 ready, 1 busy
    };
    const STEP script[] = {
        {0x1111, {1, 2}, 5'000, 2},    // programmed at 100: busy to 10 us
        {0x2222, {3}, 5'000, 1},       // busy: ignored
        {0x3333, {1}, 0, 2},           // latched, one clock: the next scan drops it
        {0x4444, {0, 2}, 9'999, 2},    // programmed at 101: busy to 20 us
        {0xFFFF, {2}, 1, 1},           // busy: ignored
        {0xFFFF, {2}, 0, 2},           // ones: no cycle, 102 left blank
        {0x5555, {1, 1, 1}, 10'000, 2},  // programmed at 103
        {0x6666, {2}, 0, 2},           // programmed at 104
    };
    enum class WAY { PLAIN, STUCK_ELSEWHERE, FAULT_TAKEN_BACK };
    for (const WAY way : {WAY::PLAIN, WAY::STUCK_ELSEWHERE, WAY::FAULT_TAKEN_BACK}) {
        SCOPED_TRACE(static_cast<int>(way));
        CORE t;
        if (way == WAY::STUCK_ELSEWHERE)
            t.core.stick_bit_at_0(60000, 3);
        if (way == WAY::FAULT_TAKEN_BACK) {
            t.core.set_status_fault(VB_ASHCOMBE_CORE::STATUS_FAULT::NEVER_READY);
            t.core.set_status_fault(VB_ASHCOMBE_CORE::STATUS_FAULT::NONE);
        }
        t.enter(2);
        t.address(100);
        t.load(t.core.params().ins_program);
        for (const STEP& step : script) {
            EXPECT_EQ(t.scan(step.word) & 3u, step.status) << std::hex << step.word;
            for (u64 clocks : step.idle)
                t.core.run_test_idle(clocks);
            t.wait(step.then_ns);
        }
        EXPECT_EQ(t.core.words_programmed(), 4u);
        EXPECT_EQ(t.core.ignored_writes(), 2u);
        EXPECT_EQ(t.core.address(), 105u);
        // Read back in mode 3 (two clocks under the ISP-mode instruction): each record is
        // the ready status and the word.
        t.load(t.core.params().ins_isp_mode);
        t.core.run_test_idle(2);
        t.address(99);
        t.load(t.core.params().ins_read);
        for (const u16 expected : {0xFFFF, 0x1111, 0x4444, 0xFFFF, 0x5555, 0x6666, 0xFFFF})
            EXPECT_EQ(t.scan(0), 2u | u64{expected} << 2) << std::hex << expected;
    }
}

}  // namespace
