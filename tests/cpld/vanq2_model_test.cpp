// The VANQ2 model on its own, driven through the board's TAP with raw instruction
// codes: ISP mode, addressing, programming only clearing bits, busy times, reads
// with and without the rev-C block wrap, status bits, erase and the start of
// configuration.
#include "virtual_board/models/vanq2_model.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

namespace {

// The code is expanded to this many bits and the same count is shifted in ir(), so the two lengths
// stay equal.
constexpr u32 IR_LENGTH = 10;
constexpr u32 SILICON_ID = 0x56514301;  // "VQC01"

// The tests lean on these times: 500 us per word is the default wait of program(), and 2000 us per
// erase is the wait the erase test spends before it expects a status of 0. Change them together.
VB_VANQ2_PARAMS params(bool rev_c = false)
{
    VB_VANQ2_PARAMS p;
    p.idcode = 0x0C2640DD;
    p.silicon_id = SILICON_ID;
    p.rev_c = rev_c;
    p.word_us = 500;
    p.erase_us = 2000;
    return p;
}

class VANQ2_BENCH {
public:
    // Parks the TAP in Run-Test/Idle, the state that ir() and dr() also end in.
    explicit VANQ2_BENCH(VB_VANQ2_PARAMS p) : model(board.emplace_device<VB_VANQ2_MODEL>(std::move(p)))
    {
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
    }
    const VB_VANQ2_PARAMS& p() const { return model.params(); }
    // Returns only after the TAP has passed Update-IR on its way to Run-Test/Idle, so the
    // instruction is in force for the next dr() or wait.
    void ir(u64 code)
    {
        const std::vector<u8> bits = vb_bits_of(code, IR_LENGTH);
        board.move_to(VB_TAP_STATE::SHIFT_IR);
        board.shift(bits.data(), 0, nullptr, 0, IR_LENGTH, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
    }
    // Shifts value in and hands back the n bits that came out in the same scan. A plain read
    // therefore still shifts something in, here 0. n can't exceed 64, the width of the value and
    // the result.
    u64 dr(u64 value, u32 n)
    {
        const std::vector<u8> in = vb_bits_of(value, n);
        std::vector<u8> out(in.size());
        board.move_to(VB_TAP_STATE::SHIFT_DR);
        board.shift(in.data(), 0, out.data(), 0, n, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
        return vb_get_bits(out.data(), 0, n);
    }
    // Leaves the address instruction loaded, so the caller has to load a read instruction again
    // before its next dr() returns array data.
    void set_address(u32 a)
    {
        ir(p().ins_address);
        dr(a, 15);
    }
    // Programs words from the current address: the first through the latch.
    void program(const std::vector<u64>& words, u32 wait_us = 500)
    {
        ir(p().ins_pass_start);
        ir(p().ins_first_word);
        // Needs at least one word: front() of an empty vector is undefined.
        dr(words.front(), 64);
        // Only the first word needs this instruction. It stays loaded, so each later data scan in
        // the loop programs its word directly.
        ir(p().ins_program);
        // Widened to 64 bits before the conversion from microseconds to nanoseconds. A wait
        // shorter than the model's word time makes the next word arrive while the device is busy.
        board.wait_ns(u64{wait_us} * 1000);
        for (size_t i = 1; i < words.size(); ++i) {
            dr(words[i], 64);
            board.wait_ns(u64{wait_us} * 1000);
        }
    }
    // Replaces the loaded instruction, so a programming or read sequence can't simply go on after
    // it.
    u32 status()
    {
        ir(p().ins_status);
        return static_cast<u32>(dr(0, 3));
    }

    // Must stay declared before model: members are built in this order, and model is bound to a
    // device that board creates.
    VB_BOARD board;
    VB_VANQ2_MODEL& model;
};

TEST(Vanq2Model, StartsErasedAndAnswersItsIds)
{
    VANQ2_BENCH b(params());
    EXPECT_EQ(b.model.word(0), ~0ull);
    EXPECT_EQ(b.model.word(VB_VANQ2_MODEL::WORDS - 1), ~0ull);
    b.ir(b.p().ins_idcode);
    EXPECT_EQ(b.dr(0, 32), 0x0C2640DDu);
    b.ir(b.p().ins_silicon_id);
    EXPECT_EQ(b.dr(0, 32), SILICON_ID);
}

TEST(Vanq2Model, ArrayInstructionsDoNothingOutsideIspMode)
{
    VANQ2_BENCH b(params());
    b.program({0x0123456789ABCDEFull, 0});
    b.ir(b.p().ins_erase);
    EXPECT_EQ(b.model.word(0), ~0ull);
    // The counters carry the proof here. An erase that did run would also leave word 0 at all ones
    // and hide a word programmed before it.
    EXPECT_EQ(b.model.words_programmed(), 0u);
    EXPECT_EQ(b.model.erases(), 0u);
    EXPECT_FALSE(b.model.in_isp());
}

TEST(Vanq2Model, ProgrammingClearsBitsWordByWordAndAdvancesTheAddress)
{
    VANQ2_BENCH b(params());
    b.ir(b.p().ins_isp_enable);
    b.program({0x0123456789ABCDEFull, 0xFFFF0000FFFF0000ull, 0x5555AAAA5555AAAAull});
    EXPECT_EQ(b.model.word(0), 0x0123456789ABCDEFull);
    EXPECT_EQ(b.model.word(1), 0xFFFF0000FFFF0000ull);
    EXPECT_EQ(b.model.word(2), 0x5555AAAA5555AAAAull);
    EXPECT_EQ(b.model.word(3), ~0ull);
    EXPECT_EQ(b.model.address(), 3u);
    // A second pass can only clear more bits.
    b.program({0xFFFFFFFF00000000ull});
    // The address stood at 3, yet this pass lands on word 0, so the sequence in program() starts
    // over there. The old value ANDed with the new word gives 0x0123456700000000.
    EXPECT_EQ(b.model.word(0), 0x0123456700000000ull);
    EXPECT_EQ(b.status(), 0u);
}

TEST(Vanq2Model, LatchedWordWaitsForTheProgramInstruction)
{
    VANQ2_BENCH b(params());
    b.ir(b.p().ins_isp_enable);
    b.ir(b.p().ins_pass_start);
    b.ir(b.p().ins_first_word);
    b.dr(0x1234, 64);
    EXPECT_EQ(b.model.word(0), ~0ull);
    b.ir(b.p().ins_program);
    // No wait comes before this check: the model stores the word as the instruction loads, and the
    // busy time only holds back what follows.
    EXPECT_EQ(b.model.word(0), 0x1234u);
}

TEST(Vanq2Model, WordWhileBusyIsLostAndSetsTheOverrunBit)
{
    VANQ2_BENCH b(params());
    b.model.set_word_us(2000);
    b.ir(b.p().ins_isp_enable);
    // The first word keeps the device busy for 2000 us. The second comes after a wait of 500 us
    // and the third after 1000 us, so both fall into that time.
    b.program({0, 0, 0}, 500);
    EXPECT_EQ(b.model.word(0), 0u);
    EXPECT_EQ(b.model.word(1), ~0ull);
    // Masked because the waits add up to only 1500 us, so the busy bit may still be set as well.
    EXPECT_EQ(b.status() & VB_VANQ2_MODEL::STATUS_OVERRUN, VB_VANQ2_MODEL::STATUS_OVERRUN);
    // Pass start clears the error bits.
    b.ir(b.p().ins_pass_start);
    b.board.wait_ns(1000000);
    EXPECT_EQ(b.status(), 0u);
}

TEST(Vanq2Model, ReadsAutoIncrementAcrossBlocksUnlessRevC)
{
    for (bool rev_c : {false, true}) {
        SCOPED_TRACE(rev_c ? "rev C" : "later revision");
        VANQ2_BENCH b(params(rev_c));
        // Each word holds 0x1000 plus its own address, so the value read tells which address it
        // came from.
        for (u32 a = 120; a < 140; ++a)
            b.model.set_word(a, 0x1000 + a);
        b.ir(b.p().ins_isp_enable);
        b.set_address(126);
        b.ir(b.p().ins_read);
        EXPECT_EQ(b.dr(0, 64), 0x1000u + 126);
        EXPECT_EQ(b.dr(0, 64), 0x1000u + 127);
        // Word 128 starts the next block. Rev C goes back inside its block instead, where the
        // words below 120 are still erased, hence all ones.
        EXPECT_EQ(b.dr(0, 64), rev_c ? ~0ull : 0x1000u + 128);
        // Re-addressing reaches the next block on both.
        b.set_address(129);
        b.ir(b.p().ins_read);
        EXPECT_EQ(b.dr(0, 64), 0x1000u + 129);
    }
}

TEST(Vanq2Model, EraseIsBusyForItsTimeAndFaultsShowInTheStatus)
{
    VANQ2_BENCH b(params());
    b.ir(b.p().ins_isp_enable);
    b.program({0});
    b.ir(b.p().ins_erase);
    // The erased contents show at once; only the busy bit follows the erase time.
    EXPECT_EQ(b.model.word(0), ~0ull);
    EXPECT_EQ(b.status() & VB_VANQ2_MODEL::STATUS_BUSY, VB_VANQ2_MODEL::STATUS_BUSY);
    b.board.wait_ns(2000 * 1000);
    EXPECT_EQ(b.status(), 0u);

    b.model.set_endless_erase(true);
    b.ir(b.p().ins_erase);
    // 100 seconds, far beyond the 2000 us an erase takes. The count of nanoseconds doesn't fit 32
    // bits, hence the ull factor.
    b.board.wait_ns(100ull * 1000 * 1000 * 1000);
    EXPECT_EQ(b.status() & VB_VANQ2_MODEL::STATUS_BUSY, VB_VANQ2_MODEL::STATUS_BUSY);

    // A second bench, because the endless erase leaves the first one busy.
    VANQ2_BENCH c(params());
    c.model.fail_next_program();
    c.model.stick_bit(1, 5);
    c.ir(c.p().ins_isp_enable);
    c.program({0, 0});
    c.board.wait_ns(1000000);
    EXPECT_EQ(c.status(), VB_VANQ2_MODEL::STATUS_FAILURE);
    // Programming 0 should clear the whole word, but bit 5 is stuck at 1, which leaves 0x20.
    EXPECT_EQ(c.model.word(1), 1ull << 5);
}

TEST(Vanq2Model, InitiateConfigurationNeeds256IdleClocksOutsideIsp)
{
    VANQ2_BENCH b(params());
    b.ir(b.p().ins_isp_enable);
    b.ir(b.p().ins_init_config);
    // More than the 256 clocks needed, so ISP mode alone is what holds the configuration back.
    b.board.idle(300);
    EXPECT_EQ(b.model.configurations_initiated(), 0u);
    b.ir(b.p().ins_isp_exit);
    b.ir(b.p().ins_init_config);
    b.board.idle(255);
    EXPECT_EQ(b.model.configurations_initiated(), 0u);
    // The count carries on from the 255 clocks before, since no instruction is loaded in between:
    // this is clock 256.
    b.board.idle(1);
    EXPECT_EQ(b.model.configurations_initiated(), 1u);
}

}  // namespace
