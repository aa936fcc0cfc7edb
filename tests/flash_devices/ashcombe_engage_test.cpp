// Flash configuration devices on the older path ("DORV_REVERT_ASHCOMBE_ALGO" on), end
// to end through the board: messages in order, the devices' flash against the file,
// nothing left open or in ISP.
#include "flash_rig.h"
#include "support/posted_texts.h"

#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "base_general/gen_clock.h"
#include "virtual_board/vb_board_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 CONFIGURATION_WORD = 0x8000;
// Data in the first boot block, around the configuration word and in the last chunk
// of the smaller device; everything else is left blank in the files.
const std::vector<std::pair<u32, u32>> RANGES = {{0, 3000}, {CONFIGURATION_WORD - 10, 20}, {262144 - 700, 700}};

struct TWO_DEVICES {
    explicit TWO_DEVICES(const char* cable = "USB-Vextor [USB-0]", u32 operations = PROGRAM_VERIFY)
        : small(rig.add_ashcombe("ASH-F04", 0x00A4)), other(rig.add_other("GEN-X8")),
          large(rig.add_ashcombe("ASH-F08", 0x00A8))
    {
        cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        rig.hardware_name = cable;
        rig.write_ashcombe_file(0, 1, operations, RANGES, {{"initiate_configuration", 1}});
        rig.write_ashcombe_file(2, 2, operations, RANGES, {{"initiate_configuration", 1}});
    }
    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    VB_ASHCOMBE_MODEL& small;
    VB_BASIC_DEVICE& other;
    VB_ASHCOMBE_MODEL& large;
};

void expect_released(FLASH_RIG& rig, std::initializer_list<const VB_ASHCOMBE_MODEL*> models)
{
    for (const VB_ASHCOMBE_MODEL* model : models)
        EXPECT_FALSE(model->in_isp()) << model->part_name();
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Word by word on a cable of that kind, in batches of repeated writes on another.
TEST(AshcombeEngage, TwoSizesAndABypassedDeviceAreProgrammedVerifiedAndStarted)
{
    for (const char* cable : {"USB-Vextor [USB-0]", "NetCable [10.0.0.7]"}) {
        SCOPED_TRACE(cable);
        TWO_DEVICES t(cable);
        EXPECT_TRUE(t.rig.engage());
        EXPECT_EQ(t.rig.texts_between(),
                  (TEXTS{"Device 1 contains JTAG ID code 0x0100A0DD", "Device 3 contains JTAG ID code 0x0100A0DD",
                         "Device 1 silicon ID is 0xA4", "Device 3 silicon ID is 0xA8",
                         "Erasing VANQ4/8/16 configuration device(s)", "Programming device(s)",
                         "Performing verification on device(s)", "Successfully performed operation(s)"}));
        EXPECT_TRUE(t.small.words() == t.rig.ashcombe_programmed(0));
        EXPECT_TRUE(t.large.words() == t.rig.ashcombe_programmed(2));
        // Every block of each device erased once.
        EXPECT_EQ(t.small.block_erases(), 8u + 7u);
        EXPECT_EQ(t.large.block_erases(), 8u + 15u);
        EXPECT_EQ(t.small.configurations_started(), 1u);
        EXPECT_EQ(t.large.configurations_started(), 1u);
        for (u64 instruction : t.other.instruction_history())
            EXPECT_EQ(instruction, 0xFFu);
        ASSERT_FALSE(t.rig.progress.empty());
        EXPECT_EQ(t.rig.progress.back(), 100u);
        expect_released(t.rig, {&t.small, &t.large});
    }
}

TEST(AshcombeEngage, EraseBlocksSkipsBlocksTheFileLeavesBlank)
{
    TWO_DEVICES t;
    cfg_set_value("erase_blocks", "on");
    EXPECT_TRUE(t.rig.engage());
    // Boot block 0, boot block 7 and the first main block (the data around 0x8000 span
    // both), and the small device's last block.
    EXPECT_EQ(t.small.erased_blocks(), (std::vector<u32>{0, 28672, 32768, 229376}));
    EXPECT_EQ(t.large.erased_blocks(), (std::vector<u32>{0, 28672, 32768, 229376}));
    EXPECT_TRUE(t.small.words() == t.rig.ashcombe_programmed(0));
}

TEST(AshcombeEngage, SkipBottomBootProgramsFromWord32768)
{
    TWO_DEVICES t("USB-Vextor [USB-0]", PGM_OP_PROGRAM);
    cfg_set_value("ashcombe_skip_bottom_boot_during_program", "on");
    EXPECT_TRUE(t.rig.engage());
    std::vector<u16> expected = t.rig.ashcombe_programmed(0);
    std::fill(expected.begin(), expected.begin() + 32768, u16{0xFFFF});
    EXPECT_TRUE(t.small.words() == expected);
}

TEST(AshcombeEngage, BlankCheckOfAUsedDeviceFails)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
    FLASH_RIG rig;
    VB_ASHCOMBE_MODEL& device = rig.add_ashcombe("ASH-F04", 0x00A4);
    device.set_word(100000, 0x1234);
    rig.chain()[0]->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(TEXTS(texts.end() - 3, texts.end()),
              (TEXTS{"Blank-checking device(s)", "Blank-Check failure on device number 1", "Operation failed"}));
    expect_released(rig, {&device});
}

// A status that never says ready fails the step after 100 polls, as a failed status does
// at once; nothing is programmed after.
TEST(AshcombeEngage, AStatusThatNeverSaysReadyOrSaysFailedFailsTheErase)
{
    for (const auto fault : {VB_ASHCOMBE_MODEL::STATUS_FAULT::NEVER_READY, VB_ASHCOMBE_MODEL::STATUS_FAULT::FAILED}) {
        TWO_DEVICES t;
        t.large.set_status_fault(fault);
        // The time waited is the board's: its polls' delays, not the host's speed.
        VB_BOARD_CLOCK clock{t.rig.board};
        GEN_SCOPED_CLOCK scoped{clock};
        EXPECT_FALSE(t.rig.engage());
        const TEXTS texts = t.rig.texts_between();
        EXPECT_TRUE(contains(texts, "Erasing VANQ4/8/16 configuration device(s)"));
        EXPECT_FALSE(contains(texts, "Programming device(s)"));
        EXPECT_EQ(texts.back(), "Operation failed");
        // The device that stayed busy is named, with its step and the time waited.
        const std::regex busy("Programming error: ASH-F08 at position 3: erase still busy after [1-9][0-9]* (ms|s)");
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& x) { return std::regex_match(x, busy); }),
                  fault == VB_ASHCOMBE_MODEL::STATUS_FAULT::NEVER_READY ? 1 : 0)
            << ::testing::PrintToString(texts);
        EXPECT_EQ(t.small.words_programmed(), 0u);
        expect_released(t.rig, {&t.small, &t.large});
    }
}

TEST(AshcombeEngage, AStuckBitFailsVerifyOnItsDevice)
{
    TWO_DEVICES t;
    // A bit the file clears would pass; find one it sets.
    const std::vector<u16>& words = t.rig.ashcombe_words(2);
    u32 w = 100;
    while ((words[w] & 1u) == 0)
        ++w;
    t.large.stick_bit_at_0(w, 0);
    EXPECT_FALSE(t.rig.engage());
    const TEXTS texts = t.rig.texts_between();
    EXPECT_TRUE(contains(texts, "Verify failure on device number 3"));
    EXPECT_FALSE(contains(texts, "Verify failure on device number 1"));
    EXPECT_EQ(texts.back(), "Operation failed");
    expect_released(t.rig, {&t.small, &t.large});
}

TEST(AshcombeEngage, AWrongSiliconIdWritesNothing)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
    FLASH_RIG rig;
    VB_ASHCOMBE_MODEL& device = rig.add_ashcombe("ASH-F04", 0x00A8);
    rig.write_ashcombe_file(0, 3, PROGRAM_VERIFY, RANGES);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, SIID_ERROR_1));
    EXPECT_EQ(device.block_erases(), 0u);
    EXPECT_EQ(device.words_programmed(), 0u);
    expect_released(rig, {&device});
}

}  // namespace

namespace {

TEST(AshcombeEngage, ExamineHandsBackTheDeviceImage)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
    FLASH_RIG rig;
    VB_ASHCOMBE_MODEL& device = rig.add_ashcombe("ASH-F04", 0x00A4);
    for (u32 w = 0; w < 5000; ++w)
        device.set_word(w * 52, static_cast<u16>(w * 7919u));
    rig.chain()[0]->set_operation_mask(PGM_OP_EXAMINE);
    EXPECT_TRUE(rig.engage());
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    ASSERT_NE(bitfield, nullptr);
    EXPECT_EQ(bitfield->name(), "Programmer");
    ASSERT_EQ(bitfield->get_bit_size(), u64{262144} * 16);
    const u8* image = bitfield->get_base_address();
    for (u32 w = 0; w < 262144; ++w)
        ASSERT_EQ(static_cast<u16>(image[2 * w] | image[2 * w + 1] << 8), device.words()[w]) << "word " << w;
    expect_released(rig, {&device});
}

// With the bottom 64 KiB of the file blank, each boot-block erase is followed by a
// re-entry into ISP; the result is the same.
TEST(AshcombeEngage, ABlankBottomReentersAfterEachBootBlockErase)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
    FLASH_RIG rig;
    VB_ASHCOMBE_MODEL& device = rig.add_ashcombe("ASH-F04", 0x00A4);
    rig.write_ashcombe_file(0, 4, PROGRAM_VERIFY, {{40000, 3000}, {CONFIGURATION_WORD, 4}});
    device.set_word(10, 0x0000);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(device.words() == rig.ashcombe_programmed(0));
    EXPECT_EQ(device.block_erases(), 15u);
    expect_released(rig, {&device});
}

TEST(AshcombeEngage, AStopFromAnotherThreadInAChunkCancels)
{
    TWO_DEVICES t;
    bool stopped = false;
    t.rig.on_progress = [&](u32 percent) {
        if (percent > 0 && !stopped && t.small.words_programmed() > 0) {
            stopped = true;
            std::thread([&] { t.rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(t.rig.engage());
    EXPECT_EQ(t.rig.texts_between().back(), "Operation canceled");
    EXPECT_FALSE(contains(t.rig.texts_between(), "Performing verification on device(s)"));
    expect_released(t.rig, {&t.small, &t.large});
}

TEST(AshcombeEngage, AClientErrorAtAStatusPollFailsTheErase)
{
    TWO_DEVICES t;
    // The flushes before the erase's first poll: init, ISP entry, the first block.
    t.rig.board.faults().fail_call("scx_flush", 2, 14);
    EXPECT_FALSE(t.rig.engage());
    const TEXTS texts = t.rig.texts_between();
    EXPECT_TRUE(contains(texts, "Device not responding"));
    EXPECT_FALSE(contains(texts, "Programming device(s)"));
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_EQ(t.small.words_programmed(), 0u);
    expect_released(t.rig, {&t.small, &t.large});
}

}  // namespace
