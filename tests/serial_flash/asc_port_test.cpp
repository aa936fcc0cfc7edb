// The board's active-serial port: the cable's SPI lines reach the flash only while the
// cable holds the pins; exchanges while released are counted and read the pulled-up
// lines; releasing the pins starts the FPGA wired to the flash.
#include "asc_rig.h"

#include <gtest/gtest.h>

namespace {

struct CABLE_HANDLE {
    SCX_OPEN* open = nullptr;
    explicit CABLE_HANDLE(ASC_RIG& rig)
    {
        EXPECT_EQ(scx_open_entire_device_chain(rig.chain_handle(), &open, SCX_CHAIN_ACTIVE_SERIAL, "test"), SCX_OK);
    }
    ~CABLE_HANDLE() { scx_close_device(open); }
    SCX_ERROR pins(u32 value)
    {
        u32 readback = 0;
        return scx_direct_pin_control(open, 2, value, &readback);
    }
    std::vector<u8> jedec(u32 bits_in = 24)
    {
        const u8 op = 0x9F;
        std::vector<u8> in((bits_in + 7) / 8, 0);
        EXPECT_EQ(scx_active_serial_command(open, 8, &op, bits_in, in.data()), SCX_OK);
        return in;
    }
};

}  // namespace

TEST_F(ASC_TEST, ThePortReachesTheFlashOnlyWhileTheCableHoldsThePins)
{
    ASC_RIG rig("GENQ64", "ASC-G64");  // JEDEC ID EF 40 17
    CABLE_HANDLE cable(rig);
    EXPECT_FALSE(rig.port->taken()) << "released from the start";

    EXPECT_EQ(cable.jedec(), (std::vector<u8>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(rig.port->exchanges_while_released(), 1u);
    EXPECT_EQ(rig.flash->counters().commands, 0u) << "the flash saw nothing";

    ASSERT_EQ(cable.pins(0), SCX_OK);
    EXPECT_TRUE(rig.port->taken());
    EXPECT_EQ(cable.jedec(), (std::vector<u8>{0xEF, 0x40, 0x17}));
    // A length that is not whole bytes is clocked bit by bit: the first 12 bits.
    EXPECT_EQ(cable.jedec(12), (std::vector<u8>{0xEF, 0x40}));
    EXPECT_EQ(rig.port->exchanges_while_released(), 1u);

    ASSERT_EQ(cable.pins(2), SCX_OK);
    EXPECT_FALSE(rig.port->taken());
    EXPECT_EQ(rig.fpga->flash_configurations(), 1u) << "released pins start the FPGA from its flash";
    cable.jedec();
    EXPECT_EQ(rig.port->exchanges_while_released(), 2u);
    EXPECT_EQ(rig.port->takes(), 1u);
    EXPECT_EQ(rig.port->releases(), 1u);
}
