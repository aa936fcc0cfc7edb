// The flash FPGA configured in SRAM mode: its internal-flash identification and the
// JTAG clock that the halt-on-chip-CC path lowers and must give back.
#include "sram_rig.h"

#include "base_settings/cfg_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using TEXTS = std::vector<std::string>;

// Runs whole configurations of the MG3S16 on a virtual board and judges them from outside. Each
// test builds a rig, adds the device model, writes a bitstream file for its chain position and
// calls engage(). It then compares the messages, the state of the model and the parameter history
// with what is expected. Each run must also leave the board's sessions idle, whether it succeeded
// or failed. The two clocks below are the host's setting and the value the halt path lowers it to.
constexpr u32 HOST_CLOCK = 25000000;
constexpr u32 LOWERED_CLOCK = 20000000;

class SramFlashFpga : public SRAM_SETTINGS_TEST {};

TEST_F(SramFlashFpga, IdentificationIsWrittenWhenMissingAndLeftAloneAfterwards)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("MG3S16");
    rig.write_file(0, 9);
    // The model has to start without a valid identification, or the first run would have nothing
    // to write and the erase count below would prove nothing.
    ASSERT_FALSE(fpga.flash_id_valid());

    unsigned long status = 0;
    EXPECT_TRUE(rig.engage(false, &status));
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05F16EFF",
                                          "Configuration succeeded -- 1 device(s) configured",
                                          "Successfully performed operation(s)"}));
    // Bit 0 of the status is set by the run that wrote the identification and is clear after the
    // second run, which found it in place.
    EXPECT_EQ(status & 1u, 1u);
    EXPECT_TRUE(fpga.flash_id_valid());
    EXPECT_EQ(fpga.flash_erases(), 1u);
    const std::vector<u32> at = fpga.flash_id_addresses();
    EXPECT_EQ(fpga.flash_word(at[1]), VB_FPGA_SRAM_MODEL::FLASH_ID_WORD_B);
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_EQ(fpga.configuration_memory(), rig.payload(0));
    // The family's 16-bit pre-pad leads the stream.
    EXPECT_EQ(fpga.last_sync_offset(), 16u);

    rig.recorder.clear();
    EXPECT_TRUE(rig.engage(false, &status));
    EXPECT_EQ(status & 1u, 0u);
    // Still one erase in total: the second run did not touch the internal flash.
    EXPECT_EQ(fpga.flash_erases(), 1u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST_F(SramFlashFpga, ForeignFactoryIdIsRefusedBeforeConfiguring)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_PARAMS params = sram_fpga_params("MG3S16");
    // This value differs from the one the device's parameters carry, and it must reappear in the
    // error text.
    params.factory_id = 0x4D471234;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(params, "MG3S16");
    rig.write_file(0, 10);
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (TEXTS{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05F16EFF",
                     "Programming error: the internal flash of device 1 holds the factory ID 0x4D471234, which is "
                     "not that of a MG3S16",
                     "Operation failed"}));
    // The refusal comes after the JTAG ID code is read but before the configure instruction or a
    // flash erase, so the device is left as it was.
    EXPECT_EQ(fpga.program_count(), 0u);
    EXPECT_EQ(fpga.flash_erases(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// The host's clock is lowered for the shift and comes back afterwards: after a
// success, after a failure, and with two devices (where a second save would have
// taken the lowered value for the host's).
TEST_F(SramFlashFpga, LoweredJtagClockComesBack)
{
    struct CASE {
        const char* what;
        u32 host_clock;
        u32 devices;
        bool halt;
        bool bad_crc;
        bool result;
        // The values written to JtagClock during the run, in order; empty when the clock must not
        // be touched.
        std::vector<u32> clock_sets;
    };
    // Two devices still expect one lowering and one restore, not a pair per device. A host already
    // at 20 MHz has nothing to lower, so no write is expected even with the halt option set.
    const CASE cases[] = {
        {"one device", HOST_CLOCK, 1, true, false, true, {LOWERED_CLOCK, HOST_CLOCK}},
        {"failed configuration", HOST_CLOCK, 1, true, true, false, {LOWERED_CLOCK, HOST_CLOCK}},
        {"two devices", HOST_CLOCK, 2, true, false, true, {LOWERED_CLOCK, HOST_CLOCK}},
        {"clock at the limit", LOWERED_CLOCK, 1, true, false, true, {}},
        {"no halt", HOST_CLOCK, 1, false, false, true, {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SRAM_RIG rig;
        std::vector<VB_FPGA_SRAM_MODEL*> fpgas;
        for (u32 i = 0; i < c.devices; ++i)
            fpgas.push_back(&rig.add_fpga("MG3S16"));
        for (u32 i = 0; i < c.devices; ++i) {
            rig.write_file(i, static_cast<u8>(11 + i), c.bad_crc);
            rig.chain()[i]->set_halt_option(c.halt ? 0x80 : 0);
        }
        rig.board.parameters().set("JtagClock", c.host_clock);
        // Taken after the host's own setting of the clock, so that write is not counted among
        // those of the run.
        const std::size_t history_before = rig.board.parameters().history().size();
        std::vector<u32> clock_while_shifting;
        // Samples the clock strictly between 0 and 100 percent; the end points are left out
        // because the clock may not yet be lowered, or may already be restored, there.
        rig.on_progress = [&](u32 percent) {
            if (percent > 0 && percent < 100)
                clock_while_shifting.push_back(rig.board.parameters().jtag_clock_hz());
        };

        EXPECT_EQ(rig.engage(), c.result);

        std::vector<u32> sets;
        const auto& history = rig.board.parameters().history();
        for (std::size_t i = history_before; i < history.size(); ++i)
            if (history[i].first == "JtagClock")
                sets.push_back(history[i].second);
        EXPECT_EQ(sets, c.clock_sets);
        EXPECT_EQ(rig.board.parameters().jtag_clock_hz(), c.host_clock);
        // Without a sample the loop below would pass without checking anything.
        ASSERT_FALSE(clock_while_shifting.empty());
        for (u32 clock : clock_while_shifting) {
            // With the halt option a 25 MHz host gives min(25, 20) = 20 MHz; without it the host's
            // 25 MHz stays.
            EXPECT_EQ(clock, std::min(c.host_clock, c.halt ? LOWERED_CLOCK : c.host_clock));
        }
        // After the bad CRC no device may be in user mode, yet the clock must have come back all
        // the same.
        for (VB_FPGA_SRAM_MODEL* fpga : fpgas)
            EXPECT_EQ(fpga->user_mode(), c.result);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

}  // namespace
