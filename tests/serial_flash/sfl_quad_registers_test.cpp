// The loader's register set-up of quad-SPI flashes through the board: the
// non-volatile configuration register written once and only on a mismatch, the
// configuration register of configuration-register parts, and a part left in quad
// or dual protocol brought back and identified.
#include "sfl_rig.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Both tests build their loader here, and the recovery test is the one that passes true for
// wide_io.
VB_SFL_LOADER_PARAMS enhanced_loader(bool wide_io = false) { return VB_SFL_LOADER_PARAMS{3, 1, 1, wide_io}; }

}  // namespace

// Each row builds a fresh rig, presets the flash's registers, programs and verifies a file, then
// compares the register and the number of register writes that the run added.
TEST_F(SFL_TEST, QuadRegisterSetUpCases)
{
    struct CASE {
        const char* name;
        const char* part;
        const char* device;
        u32 mode_info;
        std::vector<std::pair<const char*, const char*>> settings;
        u16 nvcr_before;
        u8 config_before;
        // For S25FLZ256 rows the test compares config_after and ignores this value; for the other
        // parts it is the reverse.
        u16 nvcr_after;  // register bits 15..0 (bits 7..0 = the first byte on the wire)
        u8 config_after;
        u64 register_writes;
    };
    // In the first row 0xFFFF becomes 0xAFEE: bits 15..12 take 10, and bits 4 and 0 go low. A 15
    // shifted left by 9 in the mode value ends up in bits 15..12, giving 0xFFEE, while mode 0
    // turns 0x5FFF into 0x5FEF, a change of bit 4 alone. The setting 61391 is 0xEFCF, and its
    // bytes swapped give the register 0xCFEF. 0xBE already has both bits of 0x82 set.
    const std::vector<CASE> cases = {
        {"mode 13, four-byte", "VANQQ256", "ASC-Q256", 13, {}, 0xFFFF, 0, 0xAFEE, 0, 1},
        {"already right", "VANQQ256", "ASC-Q256", 13, {}, 0xAFEE, 0, 0xAFEE, 0, 0},
        {"mode 7, four-byte", "VANQQ256", "ASC-Q256", 7, {}, 0xFFFF, 0, 0x4FEE, 0, 1},
        // Another mode code keeps the part's own dummy cycles and address bit.
        {"other mode keeps the dummy cycles", "VANQQ256", "ASC-Q256", 0, {}, 0x5FFF, 0, 0x5FEF, 0, 1},
        {"dummy cycles 15 on a four-byte part", "VANQQ256", "ASC-Q256", 13 | (15u << 9), {}, 0xFFFF, 0, 0xFFEE, 0,
         1},
        {"register value without the overwrite setting", "VANQQ256", "ASC-Q256", 13,
         {{"PGM_VANQQ_REG_VALUE", "61391"}}, 0xFFFF, 0, 0xAFEE, 0, 1},
        {"register value with the overwrite setting", "VANQQ256", "ASC-Q256", 13,
         {{"PGM_VANQQ_OVERWRITE_AUTO_SETTING", "on"}, {"PGM_VANQQ_REG_VALUE", "61391"}}, 0xFFFF, 0, 0xCFEF, 0, 1},
        {"four-byte setting on a three-byte part", "VANQQ128", "ASC-Q128", 13,
         {{"PGM_VANQQ_OVERWRITE_AUTO_SETTING", "on"}, {"PGM_VANQQ_ENABLE_FOUR_BYTE_ADDRESSING", "on"}}, 0xFFFF, 0,
         0xCFEF, 0, 1},
        {"configuration register 0xBE left alone", "S25FLZ256", "ASC-P256", 0, {}, 0, 0xBE, 0, 0xBE, 0},
        {"configuration register 0x00 written", "S25FLZ256", "ASC-P256", 0, {}, 0, 0x00, 0, 0x82, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to the row, so that one row's settings do not carry over into the next.
        CFG_SCOPED_RESET settings;
        for (const auto& [name, value] : c.settings)
            cfg_set_value(name, value);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(enhanced_loader(), {c.part});
        VB_SPI_NOR_FLASH& flash = rig.flash(0);
        flash.set_nvcr(c.nvcr_before);
        // The preset goes in as ordinary SPI commands: 0x06 enables writing, then 0x01 writes the
        // status byte 0x00 and the configuration byte. The time scale of 0 keeps the part from
        // being busy between them.
        flash.set_time_scale_percent(0);
        flash.command({0x06});
        flash.command({0x01, 0x00, c.config_before});
        flash.set_time_scale_percent(2);
        // Taken after the preset, so that the test's own register write is not charged to the
        // loader.
        const u64 writes_before = flash.counters().register_writes;
        const u64 bytes = std::string(c.device) == "ASC-Q128" ? 128 * MBIT : 256 * MBIT;
        rig.set_file(0, c.device, PV, SFL_RIG::make_image(bytes, 1000, 3), {{"sfl_mode", c.mode_info}});
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        if (std::string(c.part) == "S25FLZ256")
            EXPECT_EQ(flash.config_register(), c.config_after);
        else
            EXPECT_EQ(flash.nvcr(), c.nvcr_after);
        EXPECT_EQ(flash.counters().register_writes - writes_before, c.register_writes);
    }
}

TEST_F(SFL_TEST, APartLeftInQuadOrDualProtocolIsRecoveredAndIdentified)
{
    struct CASE {
        const char* name;
        u16 power_on_nvcr;  // bit 3 low: quad; bit 2 low: dual
    };
    for (const CASE& c : {CASE{"quad", 0xFFF7}, CASE{"dual", 0xFFFB}}) {
        SCOPED_TRACE(c.name);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(enhanced_loader(true), {"VANQQ256"});
        VB_SPI_NOR_FLASH& flash = rig.flash(0);
        flash.set_nvcr(c.power_on_nvcr);
        // The protocol bits of the non-volatile register take effect at power-up, so the cycle is
        // needed to leave the extended protocol; the assertion below proves that it did.
        flash.power_cycle();
        ASSERT_NE(flash.protocol(), VB_SPI_NOR_FLASH::PROTOCOL::EXTENDED);
        const auto image = SFL_RIG::make_image(256 * MBIT, 1000, 5);
        rig.set_file(0, "ASC-Q256", PV, image, {{"sfl_mode", 13}});
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        EXPECT_EQ(flash.protocol(), VB_SPI_NOR_FLASH::PROTOCOL::EXTENDED);
        // The low digit 0xE has bits 3 and 2 high again, so the register no longer selects quad or
        // dual.
        EXPECT_EQ(flash.nvcr(), 0xAFEE);
        EXPECT_EQ(rig.read_back(0, 1000), std::vector<u8>(image.begin(), image.begin() + 1000));
    }
}
