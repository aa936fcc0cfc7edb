// The ZELM 10 speed-mode path end to end: a flash image file carrying a design with
// the on-chip flash IP; the device is configured with it, its flash programmed
// through debug-hub node 24, and the device taken back through ISP.
#include "zelm10_rig.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"
#include "virtual_board/vb_board_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

namespace {

using TEXTS = std::vector<std::string>;

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// The engine's clock on the board's time, so the flash's busy times pass however slow
// the host is.
struct SPEEDMODE_RIG : ZELM10_RIG {
    VB_BOARD_CLOCK clock{board};
    GEN_SCOPED_CLOCK scoped{clock};
};

bool contains(const TEXTS& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void expect_released(ZELM10_RIG& rig, const VB_ZELM10_MODEL& device)
{
    EXPECT_FALSE(device.in_isp());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(Zelm10SpeedMode, AFullProgramGoesThroughTheFlashIpAndTheFlashEqualsTheFile)
{
    SPEEDMODE_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_speedmode_file(0, 5, PROGRAM_VERIFY);
    EXPECT_TRUE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Configuring device index 1")) << ::testing::PrintToString(texts);
    EXPECT_FALSE(contains(texts, "Erasing ZELM 10 configuration device(s)")) << ::testing::PrintToString(texts);
    // The configuration inside the run tells no outcome of its own: one success, the run's.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Successfully performed operation(s)"), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Successfully performed operation(s)");
    EXPECT_EQ(device.flash(), rig.programmed(0));
    EXPECT_TRUE(device.done_words_valid());
    // Every UFM/CFM word came through the IP: 5 blocks of the layout, 64 words a burst.
    const ZELM10_LAYOUT& layout = zelm10_layout("ZL10-M08");
    u64 words = 0;
    for (u32 t = 1; t <= 5; ++t)
        words += layout.bytes[t] / 4;
    EXPECT_EQ(device.flash_ip().bursts_completed(), words / device.flash_ip().depth());
    EXPECT_EQ(device.flash_ip().operations(), 5u);
    EXPECT_EQ(device.realtime_entries(), 1u);
    // Plain ISP at the set-up and for the final pass.
    EXPECT_EQ(device.isp_entries(), 2u);
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    expect_released(rig, device);
}

TEST(Zelm10SpeedMode, AFileWithoutTheDesignOrWithTheSwitchOffTakesTheIspPath)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_speedmode_file(0, 6, PROGRAM_VERIFY);
    CFG_SCOPED_RESET reset;
    cfg_set_value("PGM_ZELM10_POF_SPEEDMODE", "off");
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(contains(rig.texts_between(), "Erasing ZELM 10 configuration device(s)"));
    EXPECT_EQ(device.flash(), rig.programmed(0));
    EXPECT_EQ(device.flash_ip().operations(), 0u);
    expect_released(rig, device);
}

// A stuck bit: program then verify fails in the IP; the retries add erase; after
// three tries the device is named and the run fails, the device DSM-cleared.
TEST(Zelm10SpeedMode, AStuckBitFailsTheBlockThreeTimesAndTheRun)
{
    SPEEDMODE_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_speedmode_file(0, 7, PROGRAM_VERIFY);
    const ZELM10_LAYOUT& layout = zelm10_layout("ZL10-M08");
    // A bit of CFM1 that the image holds at 1.
    u32 address = layout.start[4] + 100;
    while (rig.image(0)[address] == 0)
        ++address;
    u32 bit = 0;
    while (((rig.image(0)[address] >> bit) & 1u) == 0)
        ++bit;
    device.stick_bit_at_zero(address, bit);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Program failure on device number 1")) << ::testing::PrintToString(texts);
    // The configuration that went well before the failure posts no success of its own.
    EXPECT_FALSE(contains(texts, "Successfully performed operation(s)")) << ::testing::PrintToString(texts);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Operation failed"), 1);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_EQ(device.flash_ip().block_erases(), 2u);  // the second and third tries
    EXPECT_FALSE(device.done_words_valid());
    expect_released(rig, device);
}

TEST(Zelm10SpeedMode, AVerifyOnlyRunCatchesAFlippedBit)
{
    SPEEDMODE_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_speedmode_file(0, 8, PROGRAM_VERIFY);
    ASSERT_TRUE(rig.engage());
    // Flip one bit of UFM0 in the device, then verify only.
    const ZELM10_LAYOUT& layout = zelm10_layout("ZL10-M08");
    std::vector<u8> flipped{static_cast<u8>(device.flash()[layout.start[2] + 9] ^ 0x10)};
    device.set_flash(layout.start[2] + 9, flipped);
    rig.recorder.clear();
    rig.write_speedmode_file(0, 8, PGM_OP_VERIFY);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Verify failure on device number 1")) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Operation failed");
    expect_released(rig, device);
}

// A UFM-only update whose backup ICB matches keeps its partial masks: the CFM blocks
// ask for nothing and are skipped, not an abort.
TEST(Zelm10SpeedMode, AUfmOnlyUpdateSkipsTheBlocksItLeavesAlone)
{
    SPEEDMODE_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_speedmode_file(0, 9, 0, true, {{"mg_backup_check", 1u}});
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    // The device as a full program left it earlier, with other user flash.
    std::vector<u8> old = rig.programmed(0);
    for (u32 a = l.start[1]; a < l.start[2] + l.bytes[2]; ++a)
        old[a] = static_cast<u8>(a * 7);
    device.set_flash(0, old);
    ASSERT_TRUE(rig.load_files());
    PGM_CHILD_ELEMENT child;
    child.flash_map_type = 2;
    child.operation_mask = PROGRAM_VERIFY;
    child.start_address = l.start[1];
    child.n_bits = u64{l.bytes[1] + l.bytes[2]} * 8;
    rig.chain()[0]->add_child(child);
    EXPECT_TRUE(rig.engage(false));
    const TEXTS texts = rig.texts_between();
    EXPECT_FALSE(contains(texts, "Perform full chip erase and program at device index 1"))
        << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Successfully performed operation(s)");
    // The user flash is the file's, everything else as it was.
    EXPECT_EQ(device.flash(), rig.programmed(0));
    EXPECT_EQ(device.flash_ip().operations(), 2u);
    EXPECT_EQ(device.flash_ip().block_erases(), 2u);
    EXPECT_EQ(device.dsm_clears(), 0u);
    expect_released(rig, device);
}

TEST(Zelm10SpeedMode, NoNodeABusyIpBadStatusAndClientErrorsFailCleanly)
{
    struct CASE {
        const char* what;
        bool tagged;
        std::function<void(ZELM10_RIG&, VB_ZELM10_MODEL&)> fault;
        const char* message;
        const char* busy_report = nullptr;  // the one report of an IP that stayed busy (a pattern), to its time
    };
    const CASE cases[] = {
        {"a design without the IP", false, {}, "Can't recognize SLD node for device 1"},
        {"an IP busy forever", true, [](ZELM10_RIG&, VB_ZELM10_MODEL& d) { d.flash_ip().set_busy_forever(true); },
         "Program failure on device number 1",
         "Programming error: ZL10-M08 at position 1: program of flash block [0-9]+ still busy after "},
        {"four bad status reads", true, [](ZELM10_RIG&, VB_ZELM10_MODEL& d) { d.flash_ip().fail_status_reads(12); },
         "Program failure on device number 1"},
        {"a client error in the nested configuration", true,
         [](ZELM10_RIG& r, VB_ZELM10_MODEL&) { r.board.faults().fail_call("scx_run_test_idle", 2, 40); },
         "Device not responding"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SPEEDMODE_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        rig.write_speedmode_file(0, 10, PROGRAM_VERIFY, c.tagged);
        if (c.fault)
            c.fault(rig, device);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        EXPECT_TRUE(contains(texts, c.message)) << ::testing::PrintToString(texts);
        std::vector<std::string> reports;
        std::copy_if(texts.begin(), texts.end(), std::back_inserter(reports),
                     [](const std::string& t) { return t.find("still busy after") != std::string::npos; });
        ASSERT_EQ(reports.size(), c.busy_report != nullptr ? 1u : 0u) << ::testing::PrintToString(texts);
        if (c.busy_report != nullptr) {
            EXPECT_TRUE(std::regex_match(reports.front(), std::regex(std::string(c.busy_report) +
                                                                     "([0-9]+ ms|[0-9]+\\.[0-9] s)")))
                << reports.front();
        }
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Operation failed");
        // A failed program leaves no configuration behind (the other cases fail before
        // any flash work).
        if (std::string(c.message).rfind("Program failure", 0) == 0)
            EXPECT_FALSE(device.done_words_valid());
        else
            EXPECT_EQ(device.flash_ip().operations(), 0u);
        expect_released(rig, device);
    }
}

// The first block's first try fails in the IP; the retry adds erase and passes.
TEST(Zelm10SpeedMode, AFailedFirstProgramTryIsRetriedWithErase)
{
    SPEEDMODE_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_speedmode_file(0, 11, PROGRAM_VERIFY);
    device.flash_ip().fail_bursts(1);
    EXPECT_TRUE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_EQ(texts.back(), "Successfully performed operation(s)") << ::testing::PrintToString(texts);
    EXPECT_EQ(device.flash(), rig.programmed(0));
    // Five blocks, the first twice; the retry erased its block first.
    EXPECT_EQ(device.flash_ip().operations(), 6u);
    EXPECT_EQ(device.flash_ip().block_erases(), 1u);
    EXPECT_TRUE(device.done_words_valid());
    expect_released(rig, device);
}

// A stop or a client error while bursts are on their way: the run ends, the device
// loses its partial configuration and leaves ISP.
TEST(Zelm10SpeedMode, AStopOrAClientErrorInTheBurstLoopEndsTheRunCleanly)
{
    struct CASE {
        const char* what;
        bool stop;
        const char* message;
    };
    const CASE cases[] = {
        {"a stop from another thread", true, "Operation canceled"},
        {"failed flushes of node transactions", false, "Unexpected error in JTAG server -- error code 7"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SPEEDMODE_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        rig.write_speedmode_file(0, 12, PROGRAM_VERIFY);
        bool armed = false;
        rig.on_progress = [&](u32) {
            if (armed || device.flash_ip().bursts_completed() == 0)
                return;
            armed = true;
            if (c.stop)
                std::thread([&] { rig.programmer.set_user_stop(true); }).join();
            else  // the next three flushes: each try of the block
                for (u32 nth = 1; nth <= 3; ++nth)
                    rig.board.faults().fail_call("scx_flush", 2, nth);
        };
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(contains(texts, c.message)) << ::testing::PrintToString(texts);
        if (!c.stop) {
            EXPECT_TRUE(contains(texts, "Program failure on device number 1")) << ::testing::PrintToString(texts);
            EXPECT_EQ(texts.back(), "Operation failed");
        }
        EXPECT_TRUE(armed);
        EXPECT_FALSE(device.done_words_valid());
        expect_released(rig, device);
    }
}

// The IP's parameter word is the device's: slots or a depth the blocks can't take end
// the run with a message before any burst, the device back out of ISP.
TEST(Zelm10SpeedMode, AnIpWithoutSlotsOrWithBurstsLargerThanABlockIsRefused)
{
    struct CASE {
        u32 count, exponent;
        const char* message;
    };
    // ZL10-M08's smallest blocks (UFM1, UFM0) hold 1,024 words.
    const CASE cases[] = {
        {0, 6, "Programming error: the flash IP of device 1 reports 0 memories of 2^6 words"},
        {8, 11,
         "Programming error: the flash IP of device 1 works in bursts of 2048 words, which do not divide block 1 "
         "(1024 words)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        SPEEDMODE_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08", [&c](VB_ZELM10_PARAMS& p) {
            p.ip_memory_count = c.count;
            p.ip_depth_exponent = c.exponent;
        });
        rig.write_speedmode_file(0, 13, PROGRAM_VERIFY);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        EXPECT_TRUE(contains(texts, c.message)) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_EQ(device.flash_ip().bursts_completed(), 0u);
        EXPECT_FALSE(device.done_words_valid());
        expect_released(rig, device);
    }
}

}  // namespace
