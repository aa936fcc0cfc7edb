// The flash CPLD model driven with plain scans: what it does with an engine that
// sends the wrong thing (words too close together, erase pulses too short, the
// address least significant bit first, flash instructions outside ISP).
#include "support/board_scans.h"
#include "virtual_board/models/zelmii_model.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr u64 ISP = 0x2CC, EXIT = 0x201, ADDRESS = 0x203, ERASE = 0x2F2, PROGRAM = 0x2F4, READ = 0x2A7;
constexpr u32 ADDRESS_BITS = 15;

struct BENCH {
    BENCH() : model(board.emplace_device<VB_ZELMII_MODEL>(VB_ZELMII_PARAMS{})) { board.move_to(VB_TAP_STATE::RUN_TEST_IDLE); }

    void ir(u64 code) { board_ir(board, code, 10); }
    u32 dr(u32 value, u32 n) { return static_cast<u32>(board_dr(board, value, n)); }
    // The address register shifts the most significant bit first.
    void address(u32 a)
    {
        ir(ADDRESS);
        dr(msb_first(a, ADDRESS_BITS), ADDRESS_BITS);
    }
    // A word as the data register shifts it: most significant bit first.
    static u32 shifted(u16 word) { return msb_first(word, 16); }

    VB_BOARD board;
    VB_ZELMII_MODEL& model;
};

TEST(ZelmiiModel, WordsAreAndProgrammedAndAWordSentTooSoonIsLost)
{
    BENCH b;
    b.ir(ISP);
    b.address(10);
    b.ir(PROGRAM);
    b.dr(BENCH::shifted(0x1234), 16);
    b.board.wait_ns(VB_ZELMII_MODEL::WORD_TIME_NS);
    b.dr(BENCH::shifted(0xFF0F), 16);
    b.dr(BENCH::shifted(0x0000), 16);  // no wait: the device is still busy
    EXPECT_EQ(b.model.cfm()[10], 0x1234);
    EXPECT_EQ(b.model.cfm()[11], 0xFF0F);
    EXPECT_EQ(b.model.cfm()[12], 0xFFFF);
    EXPECT_EQ(b.model.lost_words(), 1u);
    // Programming only clears bits.
    b.board.wait_ns(VB_ZELMII_MODEL::WORD_TIME_NS);
    b.address(10);
    b.ir(PROGRAM);
    b.dr(BENCH::shifted(0xFFF0), 16);
    EXPECT_EQ(b.model.cfm()[10], 0x1230);
    // Reads give the word most significant bit first and move on.
    b.address(10);
    b.ir(READ);
    EXPECT_EQ(b.dr(0, 16), BENCH::shifted(0x1230));
    EXPECT_EQ(b.dr(0, 16), BENCH::shifted(0xFF0F));
}

TEST(ZelmiiModel, AnErasePulseActsOnlyWhenItLastedLongEnough)
{
    BENCH b;
    b.model.set_cfm_word(0, 0x0000);
    b.ir(ISP);
    b.address(0);
    b.ir(ERASE);
    b.board.wait_ns(VB_ZELMII_MODEL::ERASE_PULSE_NS / 2);
    b.address(0);  // the next scan ends the pulse
    EXPECT_EQ(b.model.cfm()[0], 0x0000);
    EXPECT_EQ(b.model.incomplete_erases(), 1u);
    b.ir(ERASE);
    b.board.wait_ns(VB_ZELMII_MODEL::ERASE_PULSE_NS);
    b.ir(EXIT);
    EXPECT_EQ(b.model.cfm()[0], 0xFFFF);
    EXPECT_EQ(b.model.cfm_erases(), 1u);
}

// Reads past CFM word 3 answer 0 while both security bits of word 0 are 0, however
// word 0 got there (a programmed word, an erase, a word set by hand), and each change
// shows on the very next read.
TEST(ZelmiiModel, ReadsPastWordThreeFollowTheSecurityBitsAsTheyChange)
{
    BENCH b;
    b.model.set_cfm_word(3, 0x0F0F);
    b.model.set_cfm_word(5, 0x1234);
    auto read = [&b](u32 word) {
        b.address(word);
        b.ir(READ);
        return b.dr(0, 16);
    };
    b.ir(ISP);
    EXPECT_EQ(read(5), BENCH::shifted(0x1234));
    // Word 0 with bits 3 and 4 cleared, programmed through the data register.
    b.address(0);
    b.ir(PROGRAM);
    b.dr(BENCH::shifted(0xFFE7), 16);
    EXPECT_TRUE(b.model.secured());
    EXPECT_EQ(read(5), 0u);
    EXPECT_EQ(read(3), BENCH::shifted(0x0F0F));  // words 0..3 stay readable
    // A CFM erase lifts it.
    b.address(0);
    b.ir(ERASE);
    b.board.wait_ns(VB_ZELMII_MODEL::ERASE_PULSE_NS);
    EXPECT_EQ(read(5), BENCH::shifted(0xFFFF));
    // Set by hand, one bit at a time: both must be 0.
    b.model.set_cfm_word(0, 0xFFF7);
    EXPECT_EQ(read(5), BENCH::shifted(0xFFFF));
    b.model.set_cfm_word(0, 0xFFE7);
    b.model.set_cfm_word(5, 0x5678);
    EXPECT_EQ(read(5), 0u);
    b.model.set_cfm_word(0, 0xFFFF);
    EXPECT_EQ(read(5), BENCH::shifted(0x5678));
}

TEST(ZelmiiModel, FlashInstructionsOutsideIspDoNothing)
{
    BENCH b;
    b.address(10);  // BYPASS outside ISP: one bit, nothing loaded
    b.ir(PROGRAM);
    b.dr(0, 16);
    EXPECT_TRUE(b.model.address_loads().empty());
    EXPECT_EQ(b.model.words_programmed(), 0u);
    EXPECT_EQ(b.model.cfm()[0], 0xFFFF);
}

}  // namespace
