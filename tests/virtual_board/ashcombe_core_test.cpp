// The configuration device's ISP interface driven register by register, on a clock of
// the test's own: what it takes as a programmed word, and the VANQE variant's erase.
#include "virtual_board/models/ashcombe_core.h"
#include "virtual_board/vb_bits.h"

#include <gtest/gtest.h>

namespace {

struct CORE {
    explicit CORE(bool vanqe = false)
        : core(params(vanqe), this, [](const void* t) { return static_cast<const CORE*>(t)->now; })
    {
    }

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

    std::optional<VB_DR_SELECTION> selection;
    u64 now = 0;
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
    t.now += 10'000;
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
    t.now += 1'000'000;
    EXPECT_EQ(t.scan(0) & 3u, 2u);
    EXPECT_FALSE(t.core.in_isp());
    EXPECT_EQ(t.core.words()[5], 0xFFFF);
    // Re-entered, it needs arming again.
    t.enter(2);
    t.load(erase);
    t.scan(32768);
    EXPECT_EQ(t.core.block_erases(), 1u);
}

}  // namespace
