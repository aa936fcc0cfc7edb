// The plain device's loop-back registers, reached through the hooks the TAP calls:
// the register an instruction decodes to is the one its capture and update reach,
// whatever order the registers were added in.
#include "virtual_board/vb_basic_device.h"
#include "virtual_board/vb_bits.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// One DR scan as the TAP runs it: capture into a zeroed register, then update with `in`.
u64 scan(VB_BASIC_DEVICE& dev, u64 instruction, u64 in)
{
    const VB_DR_SELECTION sel = dev.decode(instruction);
    EXPECT_EQ(sel.kind, VB_DR_SELECTION::REGISTER);
    std::vector<u8> bits(vb_bytes_for_bits(sel.length), 0);
    dev.capture_dr(sel.register_id, bits.data(), sel.length);
    const u64 captured = vb_get_bits(bits.data(), 0, sel.length);
    vb_set_bits(bits.data(), 0, sel.length, in);
    dev.update_dr(sel.register_id, bits.data(), sel.length);
    return captured;
}

}  // namespace

TEST(BasicDevice, EachInstructionReachesItsOwnRegisterWhateverTheOrderAdded)
{
    VB_BASIC_DEVICE dev("D", 6, 0x10000EFFu);
    // Added out of instruction order; 0x21 is added twice and the second one counts.
    dev.add_register(0x21, 8, vb_bits_of(0x11, 8));
    dev.add_register(0x03, 12, vb_bits_of(0xABC, 12));
    dev.add_register(0x10, 4, vb_bits_of(0x5, 4));
    dev.add_register(0x21, 16, vb_bits_of(0xBEEF, 16));

    struct CASE {
        u64 instruction;
        u32 length;
        u64 initial, written;
    };
    const CASE cases[] = {{0x03, 12, 0xABC, 0x123}, {0x10, 4, 0x5, 0xA}, {0x21, 16, 0xBEEF, 0x4321}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.instruction);
        EXPECT_EQ(dev.decode(c.instruction).length, c.length);
        EXPECT_EQ(scan(dev, c.instruction, c.written), c.initial);
    }
    // A second pass captures what the first wrote, register by register.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.instruction);
        EXPECT_EQ(scan(dev, c.instruction, c.initial), c.written);
        EXPECT_EQ(vb_get_bits(dev.register_bits(c.instruction).data(), 0, c.length), c.initial);
        EXPECT_EQ(dev.update_count(c.instruction), 2u);
    }
    // All ones stays BYPASS, an unknown instruction has no register.
    EXPECT_EQ(dev.decode(0x3F).kind, VB_DR_SELECTION::BYPASS);
    EXPECT_EQ(dev.decode(0x04).kind, VB_DR_SELECTION::BYPASS);
    EXPECT_THROW(dev.register_bits(0x04), std::out_of_range);
    EXPECT_THROW(dev.update_count(0x04), std::out_of_range);
}
