// Inside the blocks of the per-family drive: element-by-element families, the
// stringent ZELMII verify, the in-socket blank check, and a stop from another thread.
#include "drive_test_support.h"
#include "support/message_recorder.h"

#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Drops the start and end time messages, which surround every operation. Lists shorter than two
// are returned whole, so a run that breaks off early still shows what it said.
std::vector<std::string> texts(const MESSAGE_RECORDER& recorder)
{
    std::vector<std::string> all = recorder.texts();
    if (all.size() >= 2)
        return {all.begin() + 1, all.end() - 1};  // without the start and end time
    return all;
}

}  // namespace

TEST(DriveSteps, ZelmaeSecurityFromAFileAlsoVerifiesAndTheHostSeesTheMask)
{
    STAND_IN_ENGAGE rig;
    // Finds work at position 1 and in the count over all devices, which has to agree with it.
    // Position 0 has none, so the block must pick out the second device by itself.
    rig.script.work_at = [](const std::string& family, u32, u32 dev) -> u32 {
        return family == "ZELMAE" && (dev == 1 || dev == DORV_DRIVE_ALL) ? 1 : 0;
    };
    ASSERT_TRUE(rig.attach());
    PGM_CHAIN chain{"GEN-X8", "ZLA-A32"};
    chain[1]->set_operation_mask(PGM_OP_SECURE);
    // The file is what brings the verify in: a secure request alone carries no data to compare the
    // device with.
    chain[1]->m_file_path = FIO_PATH("/tmp/zla.pof");

    EXPECT_TRUE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    // The extra verify is written into the host's own element, not into a private copy, so the
    // caller finds a changed mask after engage.
    EXPECT_EQ(chain[1]->get_operation_mask(), PGM_OP_SECURE | PGM_OP_VERIFY);
    // Each step carries @1 and none @0. Before END the device is selected again and the devices
    // are unlocked, the normal road for hardware that does not keep them open.
    EXPECT_THAT(rig.script.entries_of("ZELMAE."),
                ElementsAre("ZELMAE.SET_ACTIVE_DEVICE", "ZELMAE.INIT@1", "ZELMAE.READ_SILICON_ID@1",
                            "ZELMAE.VERIFY@1", "ZELMAE.SECURE@1", "ZELMAE.SET_ACTIVE_DEVICE@1",
                            "ZELMAE.UNLOCK_DEVICES", "ZELMAE.END"));
}

TEST(DriveSteps, ZelmaeProgramAndVerifyUsesTheMarginVerifyAndKeepsDevicesOpenWhenTheHardwareSaysSo)
{
    STAND_IN_ENGAGE rig;
    // The old registration must go first. Assigning directly would build the new one while the old
    // still holds the same hardware id, and the old one's destructor would run after it.
    rig.bench.registration.reset();
    rig.bench.registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(ENGAGE_BENCH::HARDWARE_ID, "Net-Vextor", rig.bench.board,
                                                                     SCX_FEATURE_KEEP_DEVICES_OPEN);
    rig.script.work["ZELMAE"] = 1;
    ASSERT_TRUE(rig.attach());
    PGM_CHAIN chain{"ZLB-D56"};
    // Program and verify together lead to MARGIN_VERIFY; a verify without programming uses the
    // plain VERIFY, as in the test above.
    chain[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);

    EXPECT_TRUE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    // With the keep-open feature, the second device selection and the UNLOCK_DEVICES before END
    // are gone.
    EXPECT_THAT(rig.script.entries_of("ZELMAE."),
                ElementsAre("ZELMAE.SET_ACTIVE_DEVICE", "ZELMAE.INIT@0", "ZELMAE.READ_SILICON_ID@0", "ZELMAE.ERASE@0",
                            "ZELMAE.PROGRAM@0", "ZELMAE.MARGIN_VERIFY@0", "ZELMAE.END"));
}

TEST(DriveSteps, StringentZelmiiVerifyGivesAutomotiveDevicesTwoPassesAndOthersTheNormalOne)
{
    STAND_IN_ENGAGE rig(true);
    cfg_set_value("dorv_zelmii_es_stringent_verify", "on");
    rig.script.work["ZELMII"] = 2;
    // Only position 0 is scripted as automotive. Position 1 has no answer of its own and is
    // treated as an ordinary device.
    rig.script.answers["ZELMII.IS_AUTOMOTIVE@0"] = 1;
    ASSERT_TRUE(rig.attach());
    PGM_CHAIN chain{"GRD-M11", "GRD-M05"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    chain[1]->set_operation_mask(PGM_OP_PROGRAM);

    EXPECT_TRUE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    // The automotive device gets two passes, with 14 and then 13, in place of the single pass with
    // 15. The choice is made for each device, so both kinds can share a chain.
    EXPECT_THAT(rig.script.entries_of("ZELMII.VERIFY"),
                ElementsAre("ZELMII.VERIFY@0(14)", "ZELMII.VERIFY@0(13)", "ZELMII.VERIFY@1(15)"));
    // The line is written once for the device and not once for each of its two passes.
    const auto debug = rig.recorder.debug_lines();
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "Performing stringent margin verify on ZELMII automotive grade device"),
              1);
    EXPECT_THAT(texts(rig.recorder), ElementsAre("Successfully performed operation(s)"));
}

TEST(DriveSteps, InSocketZelmsBlankCheckFailureReportsTheDeviceAndLeavesTheSocketIdle)
{
    STAND_IN_ENGAGE rig;
    rig.script.work["ZELMS"] = 1;
    // Answering the query with 1 puts PROGRAM_OR_EXAMINE between the query and PROGRAM. Its answer
    // 0 is then the failed blank check, so PROGRAM must not appear in the log below.
    rig.script.answers["ZELMS.BLANK_CHECK_REQUESTED"] = 1;
    rig.script.answers["ZELMS.PROGRAM_OR_EXAMINE"] = 0;
    ASSERT_TRUE(rig.attach());
    PGM_CHAIN chain{"ZLS-S32"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);

    EXPECT_FALSE(rig.programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr));

    // The adapter end and the hardware release follow directly after the failed check, so an error
    // inside the block does not skip them.
    EXPECT_THAT(rig.script.entries_of("ZELMS."),
                ElementsAre("ZELMS.INIT", "ZELMS.ERASE", "ZELMS.EXAMINE", "ZELMS.BLANK_CHECK_REQUESTED", "ZELMS.PROGRAM_OR_EXAMINE",
                            "ZELMS.END_ADAPTER", "ZELMS.RELEASE_HARDWARE"));
    // The ZELMS block lies ahead of the first unified stage, so a failure here keeps even stage 0
    // from running.
    EXPECT_THAT(rig.script.entries_of("UNIFIED.STAGE"), IsEmpty());
    EXPECT_THAT(texts(rig.recorder), ElementsAre("Blank-checking device 1", "Blank-Check failed on device 1",
                                             "Operation failed"));
    // The adapter's enable pins go back to idle whatever happened.
    const auto history = rig.bench.board.parameters().history();
    // Calling back on an empty history would be undefined, hence the fatal assertion.
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().first, "E");
    EXPECT_EQ(history.back().second, 255u);
}

TEST(DriveSteps, StopFromAnotherThreadDuringALongStepEndsInOperationCanceled)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    script.work["SRAM"] = 1;
    script.work["CPLD"] = 1;
    script.steps_succeed = true;
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(bench.attach(programmer));

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex: written by the engage thread inside the step and read by the host
    // thread.
    bool step_running = false;
    // The long step: it tells the host thread it runs, then polls the stop flag as the
    // algorithms do and fails once the host has stopped it.
    script.on_call = [&](const std::string& entry) {
        // The callback runs for every log entry, but only this one may block; the other steps must
        // go through normally.
        if (entry != "SRAM.PROGRAM")
            return;
        {
            // The lock ends with this block, before the polling starts. Held any longer, it would
            // keep the host thread from waking up and setting the stop, and both threads would
            // wait forever.
            std::lock_guard lock(mutex);
            step_running = true;
        }
        changed.notify_all();
        while (!programmer.get_user_stop())
            std::this_thread::yield();
    };
    // The step fails once the loop above has ended, as an algorithm does when it gives up because
    // of the stop. The outcome must still be a cancellation and not a failure.
    script.answers["SRAM.PROGRAM"] = 0;
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);
    programmer.set_drive_families(&families);
    std::thread host([&] {
        std::unique_lock lock(mutex);
        // The predicate covers a step that starts, and notifies, before this thread begins to
        // wait; it also absorbs spurious wake-ups.
        changed.wait(lock, [&] { return step_running; });
        programmer.set_user_stop(true);
    });
    PGM_CHAIN chain{"HV5F30"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);

    const bool result = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    // Joined before the first check, so no failing assertion can leave a running thread behind.
    host.join();

    EXPECT_FALSE(result);
    EXPECT_THAT(texts(recorder), ElementsAre("Operation canceled"));
    // Index 0 is the start time, so the cancellation is the first message after it.
    EXPECT_EQ(recorder.records()[1].id, dorv_msg_id::IDORV_OPERATION_CANCELLED);
    // CPLD had work too but comes after SRAM, so all it sees is the unlock of the closing.
    EXPECT_THAT(script.entries_of("CPLD."), ElementsAre("CPLD.UNLOCK_DEVICES"));
    // A later operation starts with the stop cleared.
    recorder.clear();
    // The blocking callback must go before the second run: engage clears the stop flag and nobody
    // would set it again, so the loop would never end.
    script.on_call = nullptr;
    script.answers.clear();
    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    EXPECT_THAT(texts(recorder), ElementsAre("Configuration succeeded -- 1 device(s) configured",
                                             "Successfully performed operation(s)"));
}

namespace {

// Keeps the lines that begin with the prefix and cuts each after its first colon, so that measured
// times do not matter: "NPFL release time           : 0.1 sec" becomes "NPFL release time
// :". A line without a colon becomes an empty string but is still counted.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(0, line.find(':') + 1));
    return out;
}

// The caller owns the script, so a test can put failing answers in before the run and read the log
// after it.
struct LOADER_RUN {
    DRIVE_SCRIPT script;
    std::vector<std::string> debug;
    std::vector<std::string> texts;
    bool result = false;
};

// One JTAG operation where only the named family has `work` units of work.
void run_loader(LOADER_RUN& run, const char* family, u32 work)
{
    // Everything made here is local, so the results are copied into the run before it ends. They
    // go through a reference because the fatal assertion below needs a function returning void.
    ENGAGE_BENCH bench;
    // Adds to the script without clearing it, so answers set by the test beforehand stay in force.
    run.script.work[family] = work;
    run.script.steps_succeed = true;
    const DORV_DRIVE_FAMILIES families = stand_in_families(run.script);
    MESSAGE_RECORDER recorder(true);
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(bench.attach(programmer));
    programmer.set_drive_families(&families);
    PGM_CHAIN chain{"GEN-X8", "GEN-X8"};
    run.result = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    run.debug = recorder.debug_lines();
    run.texts = texts(recorder);
}

}  // namespace

TEST(DriveSteps, TwoNandPositionsGiveTwoCompleteRunsEachWithItsTimingLines)
{
    LOADER_RUN run;
    run_loader(run, "NPFL", 2);

    EXPECT_TRUE(run.result);
    // The first object only counts the positions. Each of the two positions then gets an object of
    // its own, which goes from INIT to END before the next is made, so no state carries over from
    // position 0 to position 1.
    EXPECT_THAT(run.script.family_entries("NPFL"),
                ElementsAre("+NPFL", "NPFL.POSITIONS", "+NPFL", "NPFL.INIT@0", "NPFL.ERASE@0(program_also)",
                            "NPFL.VERIFY_NAND@0(examine)", "NPFL.VERIFY_NAND@0(blank_check)", "NPFL.PROGRAM@0",
                            "NPFL.VERIFY_NAND@0(verify)", "NPFL.END@0", "+NPFL", "NPFL.INIT@1",
                            "NPFL.ERASE@1(program_also)", "NPFL.VERIFY_NAND@1(examine)",
                            "NPFL.VERIFY_NAND@1(blank_check)", "NPFL.PROGRAM@1", "NPFL.VERIFY_NAND@1(verify)",
                            "NPFL.END@1"));
    const std::vector<std::string> one_run = {
        "NPFL initialization time    :", "NPFL flash erasure time     :", "NPFL flash examination time :",
        "NPFL flash blank check time :", "NPFL flash programming time :", "NPFL flash verification time:",
        "NPFL release time           :", "NPFL overall operation time :"};
    std::vector<std::string> both = one_run;
    both.insert(both.end(), one_run.begin(), one_run.end());
    // All eight lines of the first run must come before those of the second; lines mixed between
    // the two would fail here.
    EXPECT_EQ(lines_starting(run.debug, "NPFL"), both);
    for (const std::string& line : run.debug) {
        if (line.rfind("NPFL", 0) == 0) {
            // The last four characters are the unit. The prefix test has already made sure the
            // line is at least that long.
            EXPECT_EQ(line.substr(line.size() - 4), " sec") << line;
        }
    }
}

TEST(DriveSteps, OneNandPositionIsRunByTheCountingObjectOverAllDevices)
{
    LOADER_RUN run;
    run_loader(run, "NPFL", 1);

    EXPECT_TRUE(run.result);
    // With a single position no second object is made, and the steps carry no @ because they
    // address all devices at once.
    EXPECT_THAT(run.script.family_entries("NPFL"),
                ElementsAre("+NPFL", "NPFL.POSITIONS", "NPFL.INIT", "NPFL.ERASE(program_also)",
                            "NPFL.VERIFY_NAND(examine)", "NPFL.VERIFY_NAND(blank_check)", "NPFL.PROGRAM",
                            "NPFL.VERIFY_NAND(verify)", "NPFL.END"));
    EXPECT_EQ(lines_starting(run.debug, "NPFL").size(), 8u);
}

TEST(DriveSteps, ParallelFlashRunsAFreshObjectPerPositionWithItsPasses)
{
    LOADER_RUN run;
    run_loader(run, "PFL", 1);

    EXPECT_TRUE(run.result);
    // Unlike NPFL, this family makes a new object even for a single position. Erasing and
    // programming are the same call with a different pass, and so are the blank check and the
    // verify.
    EXPECT_THAT(run.script.family_entries("PFL"),
                ElementsAre("+PFL", "PFL.POSITIONS", "+PFL", "PFL.INIT@0", "PFL.PROGRAM@0(erase_pass)", "PFL.EXAM@0",
                            "PFL.VERIFY@0(blank_check)", "PFL.PROGRAM@0(program_pass)", "PFL.VERIFY@0(verify_pass)",
                            "PFL.END@0"));
    const auto lines = lines_starting(run.debug, "PFL");
    // Must hold before front and back are used on the list.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.front(), "PFL initialization time    :");
    EXPECT_EQ(lines.back(), "PFL overall operation time :");
}

TEST(DriveSteps, QuadSpiLoaderSelectsEachDeviceAndReportsExamineAndBlankCheck)
{
    LOADER_RUN run;
    run_loader(run, "QPFL", 1);

    EXPECT_TRUE(run.result);
    // The device is selected again before each step, so no step relies on the selection left by
    // the one before it. The block ends by releasing the node.
    EXPECT_THAT(run.script.family_entries("QPFL"),
                ElementsAre("+QPFL", "QPFL.SET_ACTIVE_DEVICE@0", "QPFL.INIT@0", "QPFL.SET_ACTIVE_DEVICE@0",
                            "QPFL.ERASE@0", "QPFL.SET_ACTIVE_DEVICE@0", "QPFL.TOTAL_ACTIVE", "QPFL.EXAM@0",
                            "QPFL.SET_ACTIVE_DEVICE@0", "QPFL.SET_ON_CHIP_VERIFY", "QPFL.BLANK_CHECK@0",
                            "QPFL.SET_ACTIVE_DEVICE@0", "QPFL.PROGRAM@0", "QPFL.SET_ACTIVE_DEVICE@0", "QPFL.VERIFY@0",
                            "QPFL.SET_ACTIVE_DEVICE@0", "QPFL.RELEASE_NODE@0"));
    EXPECT_THAT(run.texts, ElementsAre("Examining device 1", "Blank-checking device 1",
                                       "Successfully performed operation(s)"));
    EXPECT_EQ(lines_starting(run.debug, "Complete QPFL exam in").size(), 1u);
    EXPECT_EQ(lines_starting(run.debug, "Complete QPFL blank-check in").size(), 1u);
}

TEST(DriveSteps, PartialReconfigurationReleasesItsNodeEvenWhenInitFails)
{
    LOADER_RUN run;
    // Set before run_loader, which keeps the answers already in the script.
    run.script.answers["PR.INIT@0"] = 0;
    run_loader(run, "PR", 1);

    EXPECT_FALSE(run.result);
    // The node is released even though INIT failed; no programming step comes between the two.
    EXPECT_THAT(run.script.entries_of("PR."),
                ElementsAre("PR.POSITIONS", "PR.INIT@0", "PR.RELEASE_NODE@0"));
    // The timing lines are written for the failed run as well. The blank in the prefix keeps out
    // names that merely begin with the same two letters.
    EXPECT_EQ(lines_starting(run.debug, "PR ").size(), 4u);
    EXPECT_THAT(run.texts, ElementsAre("Operation failed"));
}

namespace {

// The setting before and after one run, with the name the flash reports. debug_line tells whether
// the write-back leaves its line in the debug output.
struct WRITE_BACK_CASE {
    const char* flash;
    i32 setting;
    i32 expected;
    bool debug_line;
};

}  // namespace

TEST(DriveSteps, SerialFlashSizeIsWrittenBackIntoUserSetting93WhenAsked)
{
    // Bit 0x400 asks for the write-back and bits 11 to 13, mask 0x3800, take the size code. In the
    // first row 0x2405 loses its old code, which leaves 0x405, and code 3 shifted by 11 adds
    // 0x1800, giving 0x1C05. The low bits and the asking bit survive.
    const WRITE_BACK_CASE cases[] = {
        {"VANQQ256", 0x400 | 0x2000 | 0x5, 0x400 | (3 << 11) | 0x5, true},
        {"N25Q512", 0x400, 0x400 | (4 << 11), true},
        {"", 0x400 | 0x3800, 0x400, true},
        {"UNKNOWN-FLASH", 0x400 | 0x2000, 0x400 | 0x2000, false},  // no size code: left as it was
        {"VANQQ256", 0x2000, 0x2000, false},                        // not asked
    };
    for (const WRITE_BACK_CASE& c : cases) {
        STAND_IN_ENGAGE rig(true);
        // The setting is global and not part of the rig, so each case writes its own start value
        // before engage reads it.
        cfg_set_user_ini_int_value(93, c.setting);
        rig.script.work["SFL"] = 1;
        rig.script.texts["SFL.READ_FLASH_NAME"] = c.flash;
        ASSERT_TRUE(rig.attach());
        PGM_CHAIN chain{"GEN-X8"};

        EXPECT_TRUE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr)) << c.flash;

        EXPECT_EQ(cfg_get_user_ini_int_value(93), c.expected) << c.flash;
        const auto debug = rig.recorder.debug_lines();
        // 14336 is the mask 0x3800 in decimal; the line must appear exactly when a write-back
        // takes place.
        EXPECT_EQ(std::count(debug.begin(), debug.end(), "14336"), c.debug_line ? 1 : 0) << c.flash;
        EXPECT_THAT(texts(rig.recorder), ElementsAre("Start Serial Flash Loader programming",
                                                 "End Serial Flash Loader programming",
                                                 "Successfully performed operation(s)"));
    }
}

TEST(DriveSteps, FailedFlashDeviceCheckStopsTheSerialFlashBlock)
{
    STAND_IN_ENGAGE rig;
    rig.script.work["SFL"] = 1;
    // The check is the block's first step, so its failure keeps even INIT and the start message
    // from happening.
    rig.script.answers["SFL.CHECK_FLASH_DEVICES"] = 0;
    ASSERT_TRUE(rig.attach());
    PGM_CHAIN chain{"GEN-X8"};

    EXPECT_FALSE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    EXPECT_THAT(rig.script.entries_of("SFL."), ElementsAre("SFL.CHECK_FLASH_DEVICES"));
    EXPECT_THAT(texts(rig.recorder), ElementsAre("Operation failed"));
    EXPECT_TRUE(rig.bench.board.sessions().idle()) << rig.bench.board.sessions().describe();
}

TEST(DriveSteps, AChainChangedByTheFirstUnifiedStageGetsANewJtagChainObjectForTheLaterBlocks)
{
    // Both answers let the stage succeed; only the 3 also tells the drive that its view of the
    // chain is out of date.
    for (const u32 stage_answer : {1u, 3u}) {  // 1: success; 3: success and the chain changed
        ENGAGE_BENCH bench;
        DRIVE_SCRIPT script;
        script.answers["UNIFIED.STAGE(0)"] = stage_answer;
        script.steps_succeed = true;
        DORV_DRIVE_FAMILIES families = stand_in_families(script);
        std::vector<const DORV_JTAG_CHAIN*> seen;  // compared only: engage frees the objects at its end
        families.set<DORV_UNIFIED_PORT>(
            [&script, &seen](const DORV_DRIVE_CONTEXT& context) {
                // Objects made only to count work are left out; they would add entries and break
                // the size check below.
                if (!context.counting_only)
                    seen.push_back(context.jtag_chain);
                return std::make_unique<FAKE_UNIFIED>(script, context);
            },
            &any_device_family);
        families.set<DORV_SRAM_PORT>(
            [&script, &seen](const DORV_DRIVE_CONTEXT& context) {
                if (!context.counting_only)
                    seen.push_back(context.jtag_chain);
                return std::make_unique<FAKE_SRAM>(script, context);
            },
            &any_device_family);
        MESSAGE_RECORDER recorder;
        DORV_PROGRAMMER programmer;
        ASSERT_TRUE(bench.attach(programmer));
        programmer.set_drive_families(&families);
        PGM_CHAIN chain{"GEN-X8"};

        EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

        // One entry from UNIFIED, made before its first stage ran, and one from SRAM, made after
        // it.
        ASSERT_EQ(seen.size(), 2u);
        ASSERT_NE(seen[0], nullptr);
        ASSERT_NE(seen[1], nullptr);
        // With answer 1 both blocks share one chain object, with answer 3 they must not. The old
        // object lives until engage ends, so a new one cannot take over its address and look the
        // same.
        EXPECT_EQ(seen[0] != seen[1], stage_answer == 3u) << stage_answer;
    }
}
