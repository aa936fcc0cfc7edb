// JTAG SRAM configuration end to end: a host chain, engage in mode 2, the FPGA
// models on the board. Each case checks the messages in order, the result, the
// progress and what the devices hold afterwards.
#include "sram_rig.h"

#include "base_settings/cfg_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

using TEXTS = std::vector<std::string>;

// Tests compare this text in full, including the blank at its end, and the device number in it is
// fixed, so it fits only a failure at chain position 1.
const std::string CONF_DONE_1 =
    "CONF_DONE pin failed to go high in device 1. Make sure all communication cables are securely connected, "
    "select a different device, check the power on the target system, or make sure all nCE pins are connected "
    "to GND. The Kelvo FPGA Knowledge Database contains many articles with specific details on how to resolve this "
    "error. Visit the Knowledge Database at https://knowledge.kelvo.example/kdb and search for this specific error "
    "message number. ";

class SramEngage : public SRAM_SETTINGS_TEST {};

// The plain success case: besides messages and memory it checks the progress values and the
// instructions claimed when the device was opened.
TEST_F(SramEngage, OneFpgaIsConfiguredFromItsFile)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
    rig.write_file(0, 1);

    EXPECT_TRUE(rig.engage());

    const TEXTS texts = rig.texts();
    ASSERT_FALSE(texts.empty());
    // The first and last messages go on after these words, so only their beginning is compared;
    // texts_between() leaves both out and can be compared exactly.
    EXPECT_EQ(texts.front().rfind("Started Programmer operation at ", 0), 0u);
    EXPECT_EQ(texts.back().rfind("Ended Programmer operation at ", 0), 0u);
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05A30EFF",
                                          "Configuration succeeded -- 1 device(s) configured",
                                          "Successfully performed operation(s)"}));
    EXPECT_TRUE(fpga.conf_done());
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_EQ(fpga.configuration_memory(), rig.payload(0));
    EXPECT_EQ(fpga.images_received(), 1u);
    // Calling back() on an empty vector is undefined, so the test stops here if no progress was
    // reported.
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    // Progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(rig.progress.begin(), rig.progress.end()));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();

    // The device was opened with the claims of its instructions, never the bypass code.
    const auto opens = rig.board.log().calls("scx_open_device");
    ASSERT_FALSE(opens.empty());
    const std::vector<u64>& args = opens.front()->args;  // position, claim count, claims
    // The position and the claim count must both be there before the next line steps over them.
    ASSERT_GE(args.size(), 2u);
    const std::vector<u64> claims(args.begin() + 2, args.end());
    EXPECT_EQ(claims.size(), args[1]);
    // 0x3FF is ten ones, the bypass code of a ten-bit instruction register.
    EXPECT_EQ(std::count(claims.begin(), claims.end(), 0x3FFu), 0);
    EXPECT_EQ(std::count(claims.begin(), claims.end(), fpga.params().ins_program), 1);
}

TEST_F(SramEngage, TwoFpgasAreConfiguredAndTheOtherDeviceStaysInBypass)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& first = rig.add_fpga("HV5F30");
    VB_BASIC_DEVICE& other = rig.add_other("GEN-X8");
    VB_FPGA_SRAM_MODEL& second = rig.add_fpga("HV5F60");
    // Files are assigned by chain index from zero, while the messages count devices from one:
    // indexes 0 and 2 are reported as devices 1 and 3.
    rig.write_file(0, 1);
    rig.write_file(2, 2);

    EXPECT_TRUE(rig.engage());

    EXPECT_EQ(rig.texts_between(),
              (TEXTS{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05A30EFF",
                     "Configuring device index 3", "Device 3 contains JTAG ID code 0x05A60EFF",
                     "Configuration succeeded -- 2 device(s) configured", "Successfully performed operation(s)"}));
    EXPECT_EQ(first.configuration_memory(), rig.payload(0));
    EXPECT_EQ(second.configuration_memory(), rig.payload(2));
    EXPECT_TRUE(first.user_mode());
    EXPECT_TRUE(second.user_mode());
    // 0xFF is the bypass code of this device's eight-bit instruction register; another value would
    // mean that an instruction meant for an FPGA had reached it.
    for (u64 instruction : other.instruction_history())
        EXPECT_EQ(instruction, 0xFFu);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// A configuration that must not be reported as a success, and the one case in which
// the user asked for no CONF_DONE check.
TEST_F(SramEngage, RejectedOrBrokenConfigurationsFail)
{
    struct CASE {
        const char* what;
        bool bad_crc;
        bool inject_shift_error;
        bool use_clkusr;
        TEXTS texts;
        bool result;
    };
    // The two kinds of failure are crossed with the CONF_DONE setting. Turning the check off lets
    // a rejected image pass as a success, but a client error during the shift still fails the
    // operation.
    const CASE cases[] = {
        {"image the device rejects", true, false, false,
         {"Configuring device index 1", "Device 1 contains JTAG ID code 0x05A30EFF", CONF_DONE_1,
          "Operation failed"},
         false},
        {"rejected image, CONF_DONE not checked", true, false, true,
         {"Configuring device index 1", "Device 1 contains JTAG ID code 0x05A30EFF",
          "Configuration succeeded -- 1 device(s) configured", "Successfully performed operation(s)"},
         true},
        {"client error during the shift", false, true, false,
         {"Configuring device index 1", "Device 1 contains JTAG ID code 0x05A30EFF", "Can't access JTAG chain",
          "Operation failed"},
         false},
        {"client error during the shift, CONF_DONE not checked", false, true, true,
         {"Configuring device index 1", "Device 1 contains JTAG ID code 0x05A30EFF", "Can't access JTAG chain",
          "Operation failed"},
         false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // One round's setting must not reach the next: the second case turns the CONF_DONE check
        // off and the third needs it on.
        CFG_SCOPED_RESET settings;
        if (c.use_clkusr)
            cfg_set_value("use_clkusr_during_programming", "on");
        SRAM_RIG rig;
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
        rig.write_file(0, 3, c.bad_crc);
        if (c.inject_shift_error)
            rig.board.faults().fail_call("scx_access_dr_multiple", 87, 2);  // the first is the ID-code read

        EXPECT_EQ(rig.engage(), c.result);
        EXPECT_EQ(rig.texts_between(), c.texts);
        // Holds for all four cases, also for the one reported as a success: there the message says
        // configured while the device is not.
        EXPECT_FALSE(fpga.conf_done());
        EXPECT_FALSE(fpga.user_mode());
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// A file the engine cannot read ends the operation with the file's error: the device
// is never said to be configuring, and it stays unconfigured.
TEST_F(SramEngage, AFileThatCannotBeReadIsReportedAndNothingIsConfigured)
{
    // Both function pointers take the path because it is known only once the rig has written the
    // file; lambdas without captures convert to them.
    struct CASE {
        const char* what;
        void (*spoil)(const std::string& path);
        std::string (*error)(const std::string& path);
    };
    // Removing the file and cutting it to 40 bytes take different routes to an error: the first
    // cannot be found, the second is found but ends inside its header.
    const CASE cases[] = {
        {"missing", [](const std::string& path) { std::remove(path.c_str()); },
         [](const std::string& path) {
             return "Cannot find " + path + ". Make sure the file is located at the expected location.";
         }},
        {"cut short", [](const std::string& path) { std::filesystem::resize_file(path, 40); },
         [](const std::string& path) {
             return "Can't use programming file " + path +
                    " for device HV5F30 -- file too short for an SRAM bitstream header (40 bytes)";
         }},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SRAM_RIG rig;
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
        const std::string path = rig.write_file(0, 5);
        // The file is spoiled after the rig has taken it into the chain and before engage, so the
        // error has to come from the operation itself.
        c.spoil(path);

        EXPECT_FALSE(rig.engage());
        // No "Configuring device index 1" (209016) for a device whose file failed.
        EXPECT_EQ(rig.texts_between(), (TEXTS{c.error(path), "Operation failed"}));
        const std::vector<u32> ids = rig.recorder.ids();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 209016u), 0);
        EXPECT_FALSE(fpga.conf_done());
        EXPECT_EQ(fpga.images_received(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// Looks for the message numbers rather than the texts, and accepts them at any place in the list.
TEST_F(SramEngage, ConfDoneMessageCarriesTheIdOfTheCatalogue)
{
    SRAM_RIG rig;
    rig.add_fpga("HV5F30");
    // The last argument makes an image the device rejects, which leads to the CONF_DONE failure.
    rig.write_file(0, 4, true);
    EXPECT_FALSE(rig.engage());
    const std::vector<u32> ids = rig.recorder.ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 209014u), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), 209012u), ids.end());
}

// The same device and file run with and without the two-pass request, so every difference in the
// checks below comes from that request.
TEST_F(SramEngage, TwoPassDeviceIsConfiguredInTwoPassesWhenAsked)
{
    for (bool two_pass : {true, false}) {
        SCOPED_TRACE(two_pass);
        SRAM_RIG rig;
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("KV2G40");
        rig.write_file(0, 5);
        EXPECT_TRUE(rig.engage(two_pass));
        // A pass announces the device and its ID code again, so two passes give these two lines
        // twice. The success message comes once and counts devices, not passes.
        const TEXTS pass{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05E40EFF"};
        TEXTS expected = pass;
        if (two_pass)
            expected.insert(expected.end(), pass.begin(), pass.end());
        expected.insert(expected.end(), {"Configuration succeeded -- 1 device(s) configured",
                                         "Successfully performed operation(s)"});
        EXPECT_EQ(rig.texts_between(), expected);
        EXPECT_TRUE(fpga.user_mode());
        EXPECT_EQ(fpga.columns_updated(), two_pass);
        // The device must accept the image in both passes; the memory it holds afterwards is the
        // same as after a single pass.
        EXPECT_EQ(fpga.valid_images(), two_pass ? 2u : 1u);
        EXPECT_EQ(fpga.configuration_memory(), rig.payload(0));
        // After a success the flash interface is not engaged, the opposite of what the failing
        // case in the next test expects.
        EXPECT_FALSE(fpga.apf_engaged());
        // The family's pre-pad leads the stream.
        EXPECT_EQ(fpga.last_sync_offset(), 32u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// Uses the same device and file number as the two-pass test but with a rejected image, and checks
// that the failure path still gives the flash back and closes its sessions.
TEST_F(SramEngage, FailedDeviceGetsItsConfigurationFlashBack)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("KV2G40");
    rig.write_file(0, 5, true);
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05E40EFF",
                                          CONF_DONE_1, "Operation failed"}));
    EXPECT_TRUE(fpga.apf_engaged());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// The device finds its sync word only on a byte boundary of the bits it receives,
// which include one bypass bit per device ahead of it; the extra-cycles setting
// stands for clocks a cable adds.
TEST_F(SramEngage, PaddedFamilyStreamStartsOnAByteOfTheChain)
{
    // The pad is the number of bits the engine is expected to add so that bypass bits, extra
    // clocks and pad together make a multiple of eight.
    struct CASE {
        u32 others_before;
        i32 extra;
        u64 pad;
        bool configured;
    };
    // Three devices ahead need 5 bits, one needs 7, and eight extra clocks need none. In the last
    // case 2 + 3 + 3 makes 8, but the board does not really add the 3 clocks, so the sync word
    // arrives at bit 5 and is missed.
    for (const CASE& c : {CASE{3, 0, 5, true}, CASE{0, 8, 0, true}, CASE{1, 0, 7, true}, CASE{0, 0, 0, true},
                          CASE{2, 3, 3, false}}) {
        SCOPED_TRACE(testing::Message() << "position " << c.others_before << " extra " << c.extra);
        CFG_SCOPED_RESET settings;
        cfg_set_value("DORV_JTAG_PGM_EXTRA_TCK_CYCLES", std::to_string(c.extra));
        SRAM_RIG rig;
        // The other devices go in first, so the FPGA gets chain index others_before, which the
        // file and payload calls below rely on.
        for (u32 i = 0; i < c.others_before; ++i)
            rig.add_other("GEN-X8");
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("BX1A10");
        rig.write_file(c.others_before, 6);
        EXPECT_EQ(rig.engage(), c.configured);
        EXPECT_EQ(fpga.user_mode(), c.configured);
        if (c.configured) {
            // The offset is counted from the first bit the FPGA receives, so it includes the
            // bypass bits: 3 + 5 gives 8.
            EXPECT_EQ(fpga.last_sync_offset(), c.others_before + c.pad);
            EXPECT_EQ(fpga.configuration_memory(), rig.payload(c.others_before));
        } else {
            EXPECT_EQ(fpga.images_received(), 0u);
            // The whole stream was still shifted in: 96 bits of sync, length and options, the
            // payload, then 64 bits for the CRC and the trailing ones.
            EXPECT_EQ(fpga.stream_bits(), c.others_before + c.pad + 96 + fpga.params().config_bits + 64);
        }
    }
}

TEST_F(SramEngage, IocsrIsReloadedAndOscillatorBypassSwitchedOnAtTheEnd)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("OV4E20");
    rig.write_file(0, 7);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_TRUE(fpga.intosc_bypassed());
    // The drive switched the bypass off before configuring.
    const auto& history = fpga.instruction_history();
    // If this instruction was not sent, the search ends at the end of the history and the
    // comparison below fails, so it proves both presence and order.
    const auto off = std::find(history.begin(), history.end(), u64{0x2EE});
    const auto program = std::find(history.begin(), history.end(), fpga.params().ins_program);
    EXPECT_LT(off - history.begin(), program - history.begin());
    ASSERT_EQ(fpga.iocsr_loads(), 1u);
    const u32 bits = fpga.params().iocsr_bits;
    // The register is loaded with the first bits of the payload, rounded up to whole bytes; 200
    // bits would take 25 bytes.
    std::vector<u8> expected(rig.payload(0).begin(), rig.payload(0).begin() + (bits + 7) / 8);
    // Clears the bits beyond the register in the last byte. With 203 bits three are used there and
    // the mask is 0x07.
    if (bits % 8)
        expected.back() &= static_cast<u8>((1u << (bits % 8)) - 1);
    EXPECT_EQ(fpga.iocsr(), expected);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Only a device without a configuration length in its record can get an image this
// short: a table device's file of another length is refused before configuring.
TEST_F(SramEngage, IocsrImageShorterThanTheRegisterIsRefused)
{
    // The zero is the missing configuration length, which is what lets a file of 120 bits get past
    // the length check.
    const SRAM_USER_DEVICE device("OV4E20", "OV4E20-HOST", 0);
    SRAM_RIG rig;
    VB_FPGA_SRAM_PARAMS params = sram_fpga_params("OV4E20");
    // Shorter than the 200 bits the IOCSR register takes, while still a complete image for this
    // model.
    params.config_bits = 120;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(params, device.name());
    rig.write_file(0, 12);
    EXPECT_FALSE(rig.engage());
    // The ID code line shows that configuring had begun; the refusal comes at the IOCSR step,
    // before anything is loaded, and no success is reported.
    EXPECT_EQ(rig.texts_between(),
              (TEXTS{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05B20EFF",
                     "Programming error: the IOCSR image of device 1 has 120 bits, 200 needed", "Operation failed"}));
    EXPECT_EQ(fpga.iocsr_loads(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// The start-up waits for the slowest device of the chain, configured or not.
TEST_F(SramEngage, StartupClocksAreTheLongestOfTheChain)
{
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
    // This device gets no file and is in the chain only for its start-up time.
    rig.add_fpga("KV2G40");  // not asked to configure
    rig.write_file(0, 13);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(fpga.user_mode());
    const std::vector<u64> idle_clocks = rig.first_arguments("scx_run_test_idle");
    // Other idle runs may be recorded too, so 512 is accepted at any place among them.
    EXPECT_NE(std::find(idle_clocks.begin(), idle_clocks.end(), 512u), idle_clocks.end());
}

TEST_F(SramEngage, PowerOnResetDelayRepeatsTheClearing)
{
    // With this delay set, the program instruction and its clearing wait are expected twice, and
    // the delay itself once.
    cfg_set_value("DORV_JTAG_PGM_POR_DELAY", "5000");
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
    rig.write_file(0, 14);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_EQ(fpga.program_count(), 2u);
    const std::vector<u64> delays = rig.first_arguments("scx_delay");
    EXPECT_EQ(std::count(delays.begin(), delays.end(), 5000u), 1);
    // Counting exact values works only while the device's own clearing time differs from 5000.
    EXPECT_EQ(std::count(delays.begin(), delays.end(), u64{fpga.params().initialize_us}), 2);
}

// The halt must not get in the way of the configuration: the device has to end up both halted and
// in user mode.
TEST_F(SramEngage, HaltOnChipCcSettingHaltsTheCheckBeforeConfiguring)
{
    cfg_set_value("HALT_ON_CHIP_CC", "on");
    SRAM_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
    rig.write_file(0, 8);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(fpga.cc_halted());
    EXPECT_TRUE(fpga.user_mode());
    // Only the flash FPGA lowers the clock.
    for (const auto& [name, value] : rig.board.parameters().history())
        EXPECT_NE(name, "JtagClock");
}

}  // namespace
