// Short scans through the cable entry points (move_to, shift with and without the exit
// edge) must leave the board exactly as pin-level clocking does, edge by edge, whatever
// the scan's length against the lengths of the registers it passes.
#include "support/same_tap_counters.h"

#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {
using S = VB_TAP_STATE;

// Register lengths on both sides of a 64-bit word; instruction i + 1 selects the i-th.
constexpr u32 LENGTHS[] = {1, 7, 32, 63, 64, 65};
constexpr u64 C_IDCODE_INSTRUCTION = 0x06;

struct RIG {
    VB_BOARD board;
    VB_BASIC_DEVICE& a = board.add_basic_device("A", 4, 0x11111EFFu);
    VB_BASIC_DEVICE& b = board.add_basic_device("B", 6, std::nullopt);
    VB_BASIC_DEVICE& c = board.emplace_device<VB_BASIC_DEVICE>("C", 8, 0x22222EFFu, C_IDCODE_INSTRUCTION);
    RIG()
    {
        for (u32 i = 0; i < std::size(LENGTHS); ++i) {
            std::vector<u8> initial(vb_bytes_for_bits(LENGTHS[i]), static_cast<u8>(0x5A + i));
            a.add_register(i + 1, LENGTHS[i], initial);
        }
        b.add_register(0x21, 9);
    }
};

// The board under test through its entry points, and a twin clocked at its pins.
struct PAIR {
    RIG fast;
    RIG pins;
    std::mt19937 random{23};

    void pin_clock(bool tms, bool tdi)
    {
        pins.board.drive(true, tms, tdi);
        pins.board.drive(false, tms, tdi);
    }
    void move(S target)
    {
        for (bool tms : vb_tms_path(pins.board.state(), target)) pin_clock(tms, false);
        fast.board.move_to(target);
    }
    // n random bits from the state's shift, leaving it through EXIT1 when `exit`.
    void shift(u64 n, bool exit)
    {
        std::vector<u8> tdi(vb_bytes_for_bits(n) + 1);
        for (u8& byte : tdi) byte = static_cast<u8>(random());
        const u64 offset = random() % 8;  // the client's buffers start anywhere
        std::vector<u8> tdo_fast(tdi.size() + 1, 0xA5), tdo_pins(tdi.size() + 1, 0xA5);
        ASSERT_TRUE(fast.board.shift(tdi.data(), offset, tdo_fast.data(), offset, n, exit));
        for (u64 i = 0; i < n; ++i) {
            vb_set_bit(tdo_pins.data(), offset + i, pins.board.tdo());
            pin_clock(exit && i + 1 == n, vb_get_bit(tdi.data(), offset + i));
        }
        EXPECT_EQ(tdo_fast, tdo_pins) << n << " bits, exit " << exit;
    }
    void scan_ir(u64 instructions)
    {
        move(S::SHIFT_IR);
        std::vector<u8> bits = vb_bits_of(instructions, 18);
        std::vector<u8> out_fast(3), out_pins(3);
        ASSERT_TRUE(fast.board.shift(bits.data(), 0, out_fast.data(), 0, 18, true));
        for (u32 i = 0; i < 18; ++i) {
            vb_set_bit(out_pins.data(), i, pins.board.tdo());
            pin_clock(i == 17, vb_get_bit(bits.data(), i));
        }
        EXPECT_EQ(out_fast, out_pins);
        move(S::RUN_TEST_IDLE);
    }
};

void expect_same(RIG& x, RIG& y)
{
    EXPECT_EQ(x.board.state(), y.board.state());
    EXPECT_EQ(x.board.tdo(), y.board.tdo());
    EXPECT_EQ(x.board.now_ns(), y.board.now_ns());
    const VB_COUNTERS& p = x.board.counters();
    const VB_COUNTERS& q = y.board.counters();
    expect_same_tap_counters(p, q);
    for (u32 i = 0; i < std::size(LENGTHS); ++i) {
        EXPECT_EQ(x.a.register_bits(i + 1), y.a.register_bits(i + 1)) << LENGTHS[i] << "-bit register";
        EXPECT_EQ(x.a.update_count(i + 1), y.a.update_count(i + 1)) << LENGTHS[i] << "-bit register";
    }
    EXPECT_EQ(x.b.register_bits(0x21), y.b.register_bits(0x21));
    EXPECT_EQ(x.a.instruction_history(), y.a.instruction_history());
    EXPECT_EQ(x.c.instruction_history(), y.c.instruction_history());
    EXPECT_EQ(x.a.rti_clocks(), y.a.rti_clocks());
    for (u32 t = 0; t < x.board.tap_count(); ++t) {
        EXPECT_EQ(x.board.tap(t).last_update_bits(), y.board.tap(t).last_update_bits()) << "TAP " << t;
        EXPECT_EQ(x.board.tap(t).instruction(), y.board.tap(t).instruction()) << "TAP " << t;
    }
}
}  // namespace

TEST(BoardShortScans, EveryLengthAgainstEveryRegisterMatchesPinLevelClocking)
{
    PAIR pair;
    pair.move(S::RUN_TEST_IDLE);
    const u64 lengths[] = {1, 2, 3, 4, 5, 9, 31, 33, 56, 63, 64, 65, 66, 100, 140};
    for (u32 reg = 0; reg < std::size(LENGTHS); ++reg) {
        // TDO side first: C's 8 bits, B's 6, A's 4. C in BYPASS and B's register, or C's
        // ID code and B in BYPASS.
        const u64 selected = reg % 2 == 0 ? 0xFF | (u64{0x21} << 8) : C_IDCODE_INSTRUCTION | (u64{0x3F} << 8);
        pair.scan_ir(selected | (u64{reg + 1} << 14));
        for (u64 n : lengths)
            for (bool exit : {true, false}) {
                pair.move(S::SHIFT_DR);
                pair.shift(n, exit);
                if (!exit) pair.shift(3, true);  // a scan that goes on before it ends
                pair.move(exit && n % 3 == 0 ? S::PAUSE_DR : S::RUN_TEST_IDLE);
                pair.move(S::RUN_TEST_IDLE);
            }
        expect_same(pair.fast, pair.pins);
    }
    EXPECT_EQ(pair.fast.a.update_count(5), std::size(lengths) * 2);
}

TEST(BoardShortScans, IrScansOfEveryLengthMatchPinLevelClocking)
{
    PAIR pair;
    pair.move(S::RUN_TEST_IDLE);
    for (u64 n : {1, 5, 17, 18, 19, 46, 47, 64, 65}) {
        pair.move(S::SHIFT_IR);
        pair.shift(n, true);
        pair.move(S::RUN_TEST_IDLE);
        pair.move(S::SHIFT_DR);  // whatever the IRs now select
        pair.shift(40, true);
        pair.move(S::RUN_TEST_IDLE);
    }
    expect_same(pair.fast, pair.pins);
}
