/*
 * Checks chain parameters and direct pin control from both ends: a value goes in through a client
 * call, and the test reads it back through the client or from the board's own parameter store,
 * history, log or pin listener. Each test builds its own board, so the clock starts again at
 * 6000000 Hz. Order matters inside a test, since later expectations build on the values and pin
 * levels set earlier.
 */
#include "scx_test_board.h"

#include <string>

TEST(ScxParameters, DefaultsSetsAndAbsentParameters)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    u32 v = 0;
    ASSERT_EQ(scx_get_parameter(t.chain(), "JtagClock", &v), SCX_OK);
    EXPECT_EQ(v, 6000000u);
    ASSERT_EQ(scx_get_parameter(t.chain(), "JtagClockAutoAdjust", &v), SCX_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(scx_get_parameter(t.chain(), "MaxShiftLen", &v), SCX_ERR_UNKNOWN_PARAMETER);
    ASSERT_EQ(scx_set_parameter(t.chain(), "JtagClock", 24000000), SCX_OK);
    // A set is accepted for this name too and lands in the history as the second entry; the gets
    // around it add none, hence the size of 2.
    ASSERT_EQ(scx_set_parameter(t.chain(), "E", 255), SCX_OK);
    ASSERT_EQ(scx_get_parameter(t.chain(), "JtagClock", &v), SCX_OK);
    EXPECT_EQ(v, 24000000u);
    EXPECT_EQ(t.board.parameters().jtag_clock_hz(), 24000000u);
    const auto& history = t.board.parameters().history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1], (std::pair<std::string, u32>{"E", 255}));
    const auto sets = t.board.log().calls("scx_set_parameter");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]->text, "JtagClock");
    EXPECT_EQ(sets[0]->args, std::vector<u64>{24000000});
}

TEST(ScxParameters, TckFrequencyControlOverridesTheNominalClock)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    // The frequency is only stored until the control parameter is 1: then 10000 kHz * 1000 gives
    // 10000000 Hz, and control 0 brings the nominal 6000000 back.
    ASSERT_EQ(scx_set_parameter(t.chain(), "Set_TCK_Frequency_KHz", 10000), SCX_OK);
    EXPECT_EQ(t.board.parameters().jtag_clock_hz(), 6000000u);
    ASSERT_EQ(scx_set_parameter(t.chain(), "Set_TCK_Frequency_Control", 1), SCX_OK);
    EXPECT_EQ(t.board.parameters().jtag_clock_hz(), 10000000u);
    ASSERT_EQ(scx_set_parameter(t.chain(), "Set_TCK_Frequency_Control", 0), SCX_OK);
    EXPECT_EQ(t.board.parameters().jtag_clock_hz(), 6000000u);
}

TEST(ScxParameters, AutoAdjustChangesTheClockAtTheChainRead)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    // The target alone changes nothing. It takes effect at a chain read made while auto-adjust is
    // 1, so the same read is done before and after switching it on.
    t.board.parameters().set_auto_adjust_target(6000000 / 4);
    u32 n = 0, v = 0;
    scx_read_device_chain(t.chain(), &n, nullptr, true);
    ASSERT_EQ(scx_get_parameter(t.chain(), "JtagClock", &v), SCX_OK);
    EXPECT_EQ(v, 6000000u);  // auto-adjust off: unchanged
    ASSERT_EQ(scx_set_parameter(t.chain(), "JtagClockAutoAdjust", 1), SCX_OK);
    scx_read_device_chain(t.chain(), &n, nullptr, true);
    ASSERT_EQ(scx_get_parameter(t.chain(), "JtagClock", &v), SCX_OK);
    EXPECT_EQ(v, 1500000u);
}

TEST(ScxParameters, ByteFormCarriesRequestAndAnswer)
{
    // Declared before the board, which gets a pointer to it, so it is destroyed after the board.
    // The buffer arrives holding the request and leaves holding the answer.
    struct ADAPTER : VB_PARAMETER_HANDLER {
        bool get_bytes(const std::string& name, std::vector<u8>& buffer) override
        {
            if (name != "B") return false;
            for (auto& b : buffer) b = static_cast<u8>(~b);  // answers the inverted request
            buffer.push_back(0x5A);
            return true;
        }
    } adapter;
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    t.board.parameters().set_handler(&adapter);
    u8 buffer[8] = {0x01, 0x02, 0x03};
    u32 length = sizeof buffer;
    // The length goes in as the room (8) and comes out as the answer's size: three inverted bytes
    // plus the appended one make 4, with 0x01 turned into 0xFE.
    ASSERT_EQ(scx_get_parameter(t.chain(), "B", buffer, &length, 3), SCX_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(buffer[0], 0xFE);
    EXPECT_EQ(buffer[3], 0x5A);
    // Two request bytes make a three-byte answer, one more than the room given.
    length = 2;
    EXPECT_EQ(scx_get_parameter(t.chain(), "B", buffer, &length, 2), SCX_ERR_BUFFER_NEEDED);
    const u8 bytes[2] = {9, 8};
    ASSERT_EQ(scx_set_parameter(t.chain(), "t", bytes, 2), SCX_OK);
    length = sizeof buffer;
    // The handler returns false for this name, so the answer is the two bytes set just before.
    ASSERT_EQ(scx_get_parameter(t.chain(), "t", buffer, &length, 0), SCX_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(buffer[1], 8);
    length = sizeof buffer;
    EXPECT_EQ(scx_get_parameter(t.chain(), "never", buffer, &length, 0), SCX_ERR_UNKNOWN_PARAMETER);
}

TEST(ScxParameters, PinControlDrivesTheCablePins)
{
    struct LISTENER : VB_PIN_LISTENER {
        std::vector<std::pair<u32, u32>> seen;
        void pins_changed(u32 pins, u32 changed) override { seen.emplace_back(pins, changed); }
    } listener;
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    t.board.set_pin_listener(&listener);
    SCX_HANDLE_CLOSER h{t.open_chain()};
    u32 readback = 0;
    ASSERT_EQ(scx_direct_pin_control(h.h, 8, 8, &readback), SCX_OK);
    EXPECT_EQ(readback, 8u);
    // The first number selects pins, the second gives their levels: from 0x08, bit 3 falls and bit
    // 4 rises, leaving 0x10 with 0x18 changed.
    ASSERT_EQ(scx_direct_pin_control(h.h, 0x18, 0x10, &readback), SCX_OK);
    EXPECT_EQ(readback, 0x10u);
    ASSERT_EQ(listener.seen.size(), 2u);
    EXPECT_EQ(listener.seen[1], (std::pair<u32, u32>{0x10, 0x18}));
}
