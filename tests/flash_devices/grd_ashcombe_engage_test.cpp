// Flash configuration devices on the default path: ASHCOMBE devices on their own TAP and
// VANQE devices behind their GRENDAL silicon's debug hub, end to end through the board:
// messages in order, the devices' flash against the file, nothing left open or in ISP.
#include "flash_rig.h"
#include "support/posted_texts.h"

#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "virtual_board/vb_board_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 CONFIGURATION_WORD = 0x8000;
constexpr u32 WORDS_4MBIT = 262144;
// Data in the first boot block, around the configuration word and in the last chunk;
// everything else is left blank in the files.
const std::vector<std::pair<u32, u32>> RANGES = {{0, 1500}, {CONFIGURATION_WORD - 10, 20}, {WORDS_4MBIT - 300, 300}};
const char* const ERASING = "Erasing VANQ(4|8|16)/VANQE(4|8|16) configuration device(s)";
// The silicon's own instructions a VANQE receives: IDCODE, the hub's two registers,
// and BYPASS while the other kind's pass runs.
const std::set<u64> VANQE_SILICON_INSTRUCTIONS = {0x059, 0x00E, 0x00C, 0x3FF};

// An ASHCOMBE device, a VANQE device and a bypassed device, on the default path.
struct MIXED_CHAIN {
    explicit MIXED_CHAIN(const char* cable = "NetCable [10.0.0.7]", u32 operations = PROGRAM_VERIFY)
        : ashcombe(rig.add_ashcombe("ASH-F04", 0x00A4)), vanqe(rig.add_vanqe("ASH-E04", 0x00A4)),
          other(rig.add_other("GEN-X8"))
    {
        rig.hardware_name = cable;
        rig.write_ashcombe_file(0, 1, operations, RANGES, {{"initiate_configuration", 1}});
        rig.write_ashcombe_file(1, 2, operations, RANGES, {{"initiate_configuration", 1}});
    }
    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    VB_ASHCOMBE_MODEL& ashcombe;
    VB_VANQE_MODEL& vanqe;
    VB_BASIC_DEVICE& other;
};

void expect_released(const MIXED_CHAIN& t)
{
    EXPECT_FALSE(t.ashcombe.in_isp());
    EXPECT_FALSE(t.vanqe.core().in_isp());
    EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
}

// Polling the status after each word on one cable, a fixed wait on the other.
TEST(GrdAshcombeEngage, AnAshcombeAndAVanqeAreProgrammedVerifiedAndStartedInTwoPasses)
{
    for (const char* cable : {"NetCable [10.0.0.7]", "USB-Vextor [USB-0]"}) {
        SCOPED_TRACE(cable);
        MIXED_CHAIN t(cable);
        EXPECT_TRUE(t.rig.engage());
        EXPECT_EQ(t.rig.texts_between(),
                  (TEXTS{"Device 1 contains JTAG ID code 0x0100A0DD", "Device 2 contains JTAG ID code 0x020A40DD",
                         "Device 1 silicon ID is 0xA4", "Device 2 silicon ID is 0xA4", ERASING,
                         "Programming device(s)", "Performing verification on device(s)", ERASING,
                         "Programming device(s)", "Performing verification on device(s)",
                         "Successfully performed operation(s)"}));
        EXPECT_TRUE(t.ashcombe.words() == t.rig.ashcombe_programmed(0));
        EXPECT_TRUE(t.vanqe.core().words() == t.rig.ashcombe_programmed(1));
        EXPECT_EQ(t.ashcombe.block_erases(), 8u + 7u);
        EXPECT_EQ(t.vanqe.core().block_erases(), 8u + 7u);
        EXPECT_EQ(t.ashcombe.configurations_started(), 1u);
        EXPECT_EQ(t.vanqe.core().configurations_started(), 1u);
        // The VANQE's ISP instructions came only through its hub.
        for (u64 instruction : t.vanqe.silicon_instructions())
            EXPECT_TRUE(VANQE_SILICON_INSTRUCTIONS.count(instruction)) << std::hex << instruction;
        EXPECT_FALSE(t.vanqe.core().instruction_history().empty());
        for (u64 instruction : t.other.instruction_history())
            EXPECT_EQ(instruction, 0xFFu);
        ASSERT_FALSE(t.rig.progress.empty());
        EXPECT_EQ(t.rig.progress.back(), 100u);
        expect_released(t);
    }
}

TEST(GrdAshcombeEngage, EraseBlocksAndSkipBottomBootHoldOnBothKinds)
{
    {
        MIXED_CHAIN t;
        cfg_set_value("erase_blocks", "on");
        EXPECT_TRUE(t.rig.engage());
        // Boot block 0, boot block 7 and the first main block (the data around 0x8000
        // span both), and the last block.
        const std::vector<u32> expected = {0, 28672, 32768, 229376};
        EXPECT_EQ(t.ashcombe.erased_blocks(), expected);
        EXPECT_EQ(t.vanqe.core().erased_blocks(), expected);
        EXPECT_TRUE(t.vanqe.core().words() == t.rig.ashcombe_programmed(1));
    }
    {
        MIXED_CHAIN t("NetCable [10.0.0.7]", PGM_OP_PROGRAM);
        cfg_set_value("ashcombe_skip_bottom_boot_during_program", "on");
        EXPECT_TRUE(t.rig.engage());
        for (u32 position : {0u, 1u}) {
            std::vector<u16> expected = t.rig.ashcombe_programmed(position);
            std::fill(expected.begin(), expected.begin() + 32768, u16{0xFFFF});
            const std::vector<u16>& words = position == 0 ? t.ashcombe.words() : t.vanqe.core().words();
            EXPECT_TRUE(words == expected) << position;
        }
    }
}

// A used device fails blank check on either path of the family.
TEST(GrdAshcombeEngage, BlankCheckOfAUsedDeviceFails)
{
    for (const bool vanqe : {false, true}) {
        SCOPED_TRACE(vanqe);
        CFG_SCOPED_RESET reset;
        FLASH_RIG rig;
        if (vanqe)
            rig.add_vanqe("ASH-E04", 0x00A4).core().set_word(100000, 0x1234);
        else
            rig.add_ashcombe("ASH-F04", 0x00A4).set_word(100000, 0x1234);
        rig.chain()[0]->set_operation_mask(PGM_OP_BLANK_CHECK);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(TEXTS(texts.end() - 3, texts.end()),
                  (TEXTS{"Blank-checking device(s)", "Blank-Check failure on device number 1", "Operation failed"}));
        EXPECT_TRUE(rig.board.sessions().idle());
    }
}

// A status that never says ready fails the step after 100 polls, as a failed status does
// at once; nothing is programmed after and the devices leave ISP.
TEST(GrdAshcombeEngage, AStatusThatNeverSaysReadyOrSaysFailedFailsTheErase)
{
    for (const auto fault : {VB_ASHCOMBE_CORE::STATUS_FAULT::NEVER_READY, VB_ASHCOMBE_CORE::STATUS_FAULT::FAILED}) {
        MIXED_CHAIN t;
        // The time waited is the board's: in real time the polls may take under a millisecond.
        VB_BOARD_CLOCK clock(t.rig.board);
        const GEN_SCOPED_CLOCK clock_scope(clock);
        t.vanqe.core().set_status_fault(fault);
        EXPECT_FALSE(t.rig.engage());
        const TEXTS texts = t.rig.texts_between();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), ERASING), 2);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Programming device(s)"), 1);
        EXPECT_EQ(texts.back(), "Operation failed");
        // The device that stayed busy is named, with its step and the time waited.
        const std::regex busy("Programming error: ASH-E04 at position 2: erase still busy after [1-9][0-9]* (ms|s)");
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& x) { return std::regex_match(x, busy); }),
                  fault == VB_ASHCOMBE_CORE::STATUS_FAULT::NEVER_READY ? 1 : 0)
            << ::testing::PrintToString(texts);
        EXPECT_EQ(t.vanqe.core().words_programmed(), 0u);
        expect_released(t);
    }
}

TEST(GrdAshcombeEngage, AStuckBitFailsVerifyOnItsDevice)
{
    MIXED_CHAIN t;
    const std::vector<u16>& words = t.rig.ashcombe_words(1);
    u32 w = 100;
    while ((words[w] & 1u) == 0)
        ++w;
    t.vanqe.core().stick_bit_at_0(w, 0);
    EXPECT_FALSE(t.rig.engage());
    const TEXTS texts = t.rig.texts_between();
    EXPECT_TRUE(contains(texts, "Verify failure on device number 2"));
    EXPECT_FALSE(contains(texts, "Verify failure on device number 1"));
    EXPECT_EQ(texts.back(), "Operation failed");
    expect_released(t);
}

// A silicon whose hub does not hold the configuration device is refused before any ISP.
TEST(GrdAshcombeEngage, AHubThatIsMissingOrAnswersAnotherNodeIsRefused)
{
    const std::function<void(MIXED_CHAIN&)> faults[] = {
        [](MIXED_CHAIN& t) { t.vanqe.hub().set_present(false); },
    };
    for (const auto& fault : faults) {
        MIXED_CHAIN t;
        fault(t);
        EXPECT_FALSE(t.rig.engage());
        const TEXTS texts = t.rig.texts_between();
        EXPECT_TRUE(contains(texts, "Can't recognize SLD node for device 2"));
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_TRUE(t.vanqe.core().instruction_history().empty());
        EXPECT_EQ(t.ashcombe.block_erases(), 0u);
        expect_released(t);
    }
    // The node answers another ID code; the hub reports another node.
    const std::function<void(VB_VANQE_PARAMS&)> designs[] = {
        [](VB_VANQE_PARAMS& p) { p.core.idcode = 0x0100A0DF; },
        [](VB_VANQE_PARAMS& p) { p.node_id = 0x71; },
    };
    for (const auto& design : designs) {
        CFG_SCOPED_RESET reset;
        FLASH_RIG rig;
        VB_VANQE_MODEL& vanqe = rig.add_vanqe("ASH-E04", 0x00A4, design);
        rig.write_ashcombe_file(0, 1, PROGRAM_VERIFY, RANGES);
        EXPECT_FALSE(rig.engage());
        EXPECT_TRUE(contains(rig.texts_between(), "Can't recognize SLD node for device 1"));
        EXPECT_TRUE(vanqe.core().instruction_history().empty() ||
                    vanqe.core().instruction_history() == std::vector<u64>{0x059});
        EXPECT_EQ(vanqe.core().block_erases(), 0u);
    }
}

// A silicon ID the device data do not list for the device: nothing is erased.
TEST(GrdAshcombeEngage, AWrongSiliconIdWritesNothing)
{
    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    VB_VANQE_MODEL& vanqe = rig.add_vanqe("ASH-E04", 0x00A8);
    rig.write_ashcombe_file(0, 3, PROGRAM_VERIFY, RANGES);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2].rfind("Can't recognize silicon ID for device 1.", 0), 0u);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_EQ(vanqe.core().block_erases(), 0u);
    EXPECT_EQ(vanqe.core().words_programmed(), 0u);
    EXPECT_FALSE(vanqe.core().in_isp());
    EXPECT_TRUE(rig.board.sessions().idle());
}

// The file's device kind against the one found: an ASHCOMBE file in a VANQE is taken by
// default, a VANQE file in an ASHCOMBE device is not.
TEST(GrdAshcombeEngage, AFileOfTheOtherKindIsTakenOnlyWhereTheSettingsAllow)
{
    {
        CFG_SCOPED_RESET reset;
        FLASH_RIG rig;
        rig.add_ashcombe("ASH-E04", 0x00A4);
        rig.write_ashcombe_file(0, 1, PROGRAM_VERIFY, RANGES);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        EXPECT_TRUE(contains(texts, SIID_ERROR_1));
        EXPECT_FALSE(contains(texts, ERASING));
    }
    {
        CFG_SCOPED_RESET reset;
        FLASH_RIG rig;
        VB_VANQE_MODEL& vanqe = rig.add_vanqe("ASH-F04", 0x00A4);
        rig.write_ashcombe_file(0, 1, PROGRAM_VERIFY, RANGES);
        EXPECT_TRUE(rig.engage());
        EXPECT_TRUE(vanqe.core().words() == rig.ashcombe_programmed(0));
    }
}

// With the older path selected, a VANQE cannot be reached: the chain check refuses it.
TEST(GrdAshcombeEngage, TheOlderPathRefusesAVanqe)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
    FLASH_RIG rig;
    VB_VANQE_MODEL& vanqe = rig.add_vanqe("ASH-E04", 0x00A4);
    rig.write_ashcombe_file(0, 1, PROGRAM_VERIFY, RANGES);
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(vanqe.core().instruction_history().empty());
    EXPECT_TRUE(rig.board.sessions().idle());
}

TEST(GrdAshcombeEngage, ExamineHandsBackEachDeviceImage)
{
    MIXED_CHAIN t("NetCable [10.0.0.7]", PGM_OP_EXAMINE);
    for (u32 w = 0; w < 3000; ++w) {
        t.ashcombe.set_word(w * 80, static_cast<u16>(w * 7919u));
        t.vanqe.core().set_word(w * 81, static_cast<u16>(w * 104729u));
    }
    EXPECT_TRUE(t.rig.engage());
    for (u32 position : {0u, 1u}) {
        const PGMIO_BITFIELD* bitfield = t.rig.chain()[position]->get_bitfield();
        ASSERT_NE(bitfield, nullptr);
        EXPECT_EQ(bitfield->name(), "Programmer");
        ASSERT_EQ(bitfield->get_bit_size(), u64{WORDS_4MBIT} * 16);
        const std::vector<u16>& words = position == 0 ? t.ashcombe.words() : t.vanqe.core().words();
        const u8* image = bitfield->get_base_address();
        for (u32 w = 0; w < WORDS_4MBIT; ++w)
            ASSERT_EQ(static_cast<u16>(image[2 * w] | image[2 * w + 1] << 8), words[w]) << position << " word " << w;
    }
    expect_released(t);
}

TEST(GrdAshcombeEngage, AStopFromAnotherThreadInAChunkCancels)
{
    MIXED_CHAIN t;
    bool stopped = false;
    t.rig.on_progress = [&](u32 percent) {
        if (percent > 0 && !stopped && t.ashcombe.words_programmed() > 0) {
            stopped = true;
            std::thread([&] { t.rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(t.rig.engage());
    EXPECT_EQ(t.rig.texts_between().back(), "Operation canceled");
    EXPECT_FALSE(contains(t.rig.texts_between(), "Performing verification on device(s)"));
    expect_released(t);
}

// Client errors: at the chain-probe open, and at a status poll in the VANQE pass.
TEST(GrdAshcombeEngage, ClientErrorsFailTheBlockAndReleaseTheChain)
{
    {
        MIXED_CHAIN t;
        t.rig.board.faults().fail_call("scx_open_entire_device_chain", 2, 1);
        EXPECT_FALSE(t.rig.engage());
        EXPECT_EQ(t.rig.texts_between().back(), "Operation failed");
        EXPECT_TRUE(t.ashcombe.core().instruction_history().empty());
        expect_released(t);
    }
    {
        MIXED_CHAIN t;
        t.rig.board.faults().fail_call("scx_run_test_idle", 2, 400);
        EXPECT_FALSE(t.rig.engage());
        const TEXTS texts = t.rig.texts_between();
        EXPECT_TRUE(contains(texts, "Device not responding"));
        EXPECT_EQ(texts.back(), "Operation failed");
        expect_released(t);
    }
}

}  // namespace
