// The per-family drive with recording stand-ins for every family: the fixed block
// order, the step gates, the result rule, the closing on failure and the outcome.
#include "drive_test_support.h"
#include "support/message_recorder.h"

#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_device_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Every family has one unit of work and does it unless the test scripts otherwise.
void give_every_family_work(DRIVE_SCRIPT& script, u32 n = 1)
{
    // Steps without a scripted answer then succeed. The work map is keyed by family name, so a
    // family left out of it has no work.
    script.steps_succeed = true;
    for (u32 i = 0; i < static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT); ++i)
        script.work[dorv_drive_family_name(static_cast<DORV_DRIVE_FAMILY_ID>(i))] = n;
}

// Holds copies taken from the recorder, which is gone once run_drive returns.
struct DRIVE_RUN {
    bool result = false;
    std::vector<MSG_RECORD> messages;
    std::vector<std::string> debug;
};

// One engage over a chain of the named devices (each asking for `mask`).
DRIVE_RUN run_drive(ENGAGE_BENCH& bench, const DORV_DRIVE_FAMILIES& families, PGM_PROGRAMMING_MODE mode,
                    const std::vector<std::string>& devices, u32 mask,
                    const std::function<void(PGM_CHAIN&)>& prepare = nullptr)
{
    MESSAGE_RECORDER recorder(true);
    DORV_PROGRAMMER programmer;
    EXPECT_TRUE(bench.attach(programmer));
    // The programmer is handed a pointer, so the families, and the script their factories refer
    // to, must outlive the engage call.
    programmer.set_drive_families(&families);
    PGM_CHAIN chain(devices);
    EXPECT_TRUE(chain.all_known());
    // Every device gets the same mask first, so a prepare callback can still change single devices
    // or add children before engage looks at the chain.
    for (u32 i = 0; i < chain.size(); ++i)
        chain[i]->set_operation_mask(mask);
    if (prepare)
        prepare(chain);
    DRIVE_RUN run;
    run.result = programmer.engage(mode, chain.get(), false, nullptr);
    run.messages = recorder.records();
    run.debug = recorder.debug_lines();
    return run;
}

std::vector<std::string> texts(const std::vector<MSG_RECORD>& records)
{
    std::vector<std::string> out;
    for (const MSG_RECORD& r : records)
        out.push_back(r.text);
    return out;
}

// The messages between the start and end time messages.
std::vector<std::string> middle_texts(const DRIVE_RUN& run)
{
    std::vector<std::string> all = texts(run.messages);
    // An EXPECT with an early return, because the fatal assertions of the test library work only
    // in functions returning void. With fewer than two messages, front, back and the range below
    // would have nothing to stand on.
    EXPECT_GE(all.size(), 2u);
    if (all.size() < 2)
        return all;
    EXPECT_EQ(run.messages.front().id, dorv_msg_id::IDORV_PROG_START_TIME);
    EXPECT_EQ(run.messages.back().id, dorv_msg_id::IDORV_PROG_END_TIME);
    return {all.begin() + 1, all.end() - 1};
}

// The log is matched by prefix, so this gives every stage call with its number, in call order.
std::vector<std::string> stages(const DRIVE_SCRIPT& script) { return script.entries_of("UNIFIED.STAGE"); }

// The JTAG order of the unified stages. Each number from 0 to 18 stands here exactly once, and the
// order is not numeric. The calls are not one unbroken run either: other families work between
// some of them, for instance the soft-processor flash after stage 10.
const std::vector<std::string> MODE2_STAGES = {
    "UNIFIED.STAGE(0)",  "UNIFIED.STAGE(2)",  "UNIFIED.STAGE(10)", "UNIFIED.STAGE(8)",  "UNIFIED.STAGE(1)",
    "UNIFIED.STAGE(6)",  "UNIFIED.STAGE(4)",  "UNIFIED.STAGE(7)",  "UNIFIED.STAGE(5)",  "UNIFIED.STAGE(9)",
    "UNIFIED.STAGE(11)", "UNIFIED.STAGE(16)", "UNIFIED.STAGE(12)", "UNIFIED.STAGE(13)", "UNIFIED.STAGE(14)",
    "UNIFIED.STAGE(3)",  "UNIFIED.STAGE(18)", "UNIFIED.STAGE(15)", "UNIFIED.STAGE(17)",
};

}  // namespace

TEST(DriveOrder, JtagModeRunsEveryBlockInItsFixedOrder)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    give_every_family_work(script);
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);

    const DRIVE_RUN run = run_drive(bench, families, PGM_JTAG, {"HV5F30"}, PGM_OP_PROGRAM);

    EXPECT_TRUE(run.result);
    // An unbroken stretch of entries of one family counts as one name. SRAM to VANQ1 therefore
    // appear twice, first for their work and again for their end steps, which wait until the last
    // family of the shared block has done its work.
    EXPECT_THAT(script.families_in_log(),
                ElementsAre("UNIFIED", "ZELMS", "UNIFIED", "SRAM", "ZELMAE", "ZELMII", "CPLD", "VANQ1",
                            // end steps of the shared block
                            "SRAM", "ZELMAE", "ZELMII", "CPLD", "VANQ1",
                            "MOSSGRAVE", "GRD_ASHCOMBE", "UNIFIED", "SOFT_CPU_FLASH", "UNIFIED", "SFL", "QPFL", "NPFL",
                            "PFL", "UNIFIED", "PR", "EKP", "UNIFIED"));
    EXPECT_THAT(stages(script), ElementsAreArray(MODE2_STAGES));
    // END directly follows PROGRAM only in this filtered view; in the full log the work of the
    // other shared families lies between them.
    EXPECT_THAT(script.entries_of("SRAM."),
                ElementsAre("SRAM.INIT_LOCK_DEVICES", "SRAM.SET_ACTIVE_DEVICE@0", "SRAM.SET_TWO_PASS",
                            "SRAM.PROGRAM", "SRAM.END"));
    // The mask asks for programming alone, yet the family is called for each of its steps. Compare
    // ZELMAE in the in-socket test, which goes by the mask and runs no verify for the same
    // request. The 15 is the argument of the normal verify; the stringent one passes 14 and 13
    // instead.
    EXPECT_THAT(script.entries_of("ZELMII."),
                ElementsAre("ZELMII.INIT", "ZELMII.ERASE", "ZELMII.EXAM", "ZELMII.BLANK_CHECK", "ZELMII.PROGRAM",
                            "ZELMII.VERIFY(15)", "ZELMII.SECURE", "ZELMII.END"));
    EXPECT_THAT(script.entries_of("CPLD."),
                ElementsAre("CPLD.INIT", "CPLD.ERASE", "CPLD.EXAM", "CPLD.BLANK_CHECK", "CPLD.PROGRAM", "CPLD.VERIFY",
                            "CPLD.END"));
    // The probe comes before the hardware is requested, so a wrong device on the board is refused
    // while no chain lock is held. VANQ1 has no END entry: giving the hardware back is its end
    // step, and it comes last in the shared block.
    EXPECT_THAT(script.entries_of("VANQ1."),
                ElementsAre("VANQ1.SET_ACTIVE_DEVICE", "VANQ1.PROBE_ANSWERS", "VANQ1.SET_ACTIVE_DEVICE",
                            "VANQ1.STATE_FLAG", "VANQ1.REQUEST_HARDWARE", "VANQ1.READ_SILICON_ID", "VANQ1.EXAM",
                            "VANQ1.BLANK_CHECK", "VANQ1.PROGRAM", "VANQ1.VERIFY", "VANQ1.RELEASE_HARDWARE"));
    // A plus sign marks the making of an object, so MOSSGRAVE is made twice in one operation.
    EXPECT_THAT(script.entries_of("+MOSSGRAVE"), ElementsAre("+MOSSGRAVE", "+MOSSGRAVE"));
    EXPECT_THAT(script.entries_of("GRD_ASHCOMBE.SET_PASS"),
                ElementsAre("GRD_ASHCOMBE.SET_PASS(1)", "GRD_ASHCOMBE.SET_PASS(2)"));
    // The flash devices are checked before INIT, and a failed check ends the block there.
    EXPECT_THAT(script.entries_of("SFL."),
                ElementsAre("SFL.CHECK_FLASH_DEVICES", "SFL.INIT", "SFL.ERASE", "SFL.EXAM", "SFL.BLANK_CHECK",
                            "SFL.PROGRAM", "SFL.VERIFY", "SFL.END"));
    EXPECT_THAT(script.entries_of("EKP."), ElementsAre("EKP.PROGRAM", "EKP.END"));
    // The unified elements are removed after everything else, including the key programming and
    // the last stages, which may still work on them.
    EXPECT_EQ(script.log.back(), "UNIFIED.REMOVE_ELEMENTS");
    EXPECT_THAT(middle_texts(run),
                ElementsAre("Configuration succeeded -- 1 device(s) configured", "Start Serial Flash Loader programming",
                            "End Serial Flash Loader programming", "Examining device 1", "Blank-checking device 1",
                            "Successfully performed operation(s)"));
    // Success needs no unlocking by the unified family; removing its elements is all that happens
    // to it at the end.
    EXPECT_THAT(script.entries_of("UNIFIED.UNLOCK_DEVICES"), IsEmpty());
    // Every session opened on the board must be closed again, and the description names what was
    // left open.
    EXPECT_TRUE(bench.board.sessions().idle()) << bench.board.sessions().describe();
}

TEST(DriveOrder, InSocketModeSkipsTheLoaderBlocksAndRunsActiveSerialInTheSharedBlock)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    give_every_family_work(script);
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);

    const DRIVE_RUN run = run_drive(bench, families, PGM_IN_SOCKET, {"ZLA-A32"}, PGM_OP_PROGRAM);

    EXPECT_TRUE(run.result);
    // ACTIVE_SERIAL works after VANQ1 but ends before it, so the end steps are not simply the work
    // order repeated: VANQ1 gives the hardware back last.
    EXPECT_THAT(script.families_in_log(),
                ElementsAre("UNIFIED", "ZELMS", "UNIFIED", "SRAM", "ZELMAE", "ZELMII", "CPLD", "VANQ1",
                            "ACTIVE_SERIAL", "SRAM", "ZELMAE", "ZELMII", "CPLD", "ACTIVE_SERIAL", "VANQ1", "MOSSGRAVE",
                            "GRD_ASHCOMBE", "EKP", "UNIFIED"));
    // Stages 2, 10, 8 and 1 of the JTAG list are missing here; the fifteen others keep their
    // relative order.
    EXPECT_THAT(stages(script), ElementsAre("UNIFIED.STAGE(0)", "UNIFIED.STAGE(6)", "UNIFIED.STAGE(4)",
                                            "UNIFIED.STAGE(7)", "UNIFIED.STAGE(5)", "UNIFIED.STAGE(9)",
                                            "UNIFIED.STAGE(11)", "UNIFIED.STAGE(16)", "UNIFIED.STAGE(12)",
                                            "UNIFIED.STAGE(13)", "UNIFIED.STAGE(14)", "UNIFIED.STAGE(3)",
                                            "UNIFIED.STAGE(18)", "UNIFIED.STAGE(15)", "UNIFIED.STAGE(17)"));
    // The in-socket ZELMS road, and the socket left idle afterwards.
    EXPECT_THAT(script.entries_of("ZELMS."),
                ElementsAre("ZELMS.INIT", "ZELMS.ERASE", "ZELMS.EXAMINE", "ZELMS.BLANK_CHECK_REQUESTED", "ZELMS.PROGRAM",
                            "ZELMS.VERIFY", "ZELMS.SECURE", "ZELMS.END_ADAPTER", "ZELMS.RELEASE_HARDWARE"));
    // The ZELMAE element goes through its steps by position.
    EXPECT_THAT(script.entries_of("ZELMAE."),
                ElementsAre("ZELMAE.SET_ACTIVE_DEVICE", "ZELMAE.INIT@0", "ZELMAE.READ_SILICON_ID@0", "ZELMAE.ERASE@0",
                            "ZELMAE.PROGRAM@0", "ZELMAE.SET_ACTIVE_DEVICE@0", "ZELMAE.UNLOCK_DEVICES", "ZELMAE.END"));
    // Looking for the construction entry is the stronger check: these families are not even made,
    // rather than made and left idle.
    for (const char* absent : {"SFL", "QPFL", "NPFL", "PFL", "PR", "SOFT_CPU_FLASH", "ASHCOMBE"})
        EXPECT_THAT(script.entries_of(std::string("+") + absent), IsEmpty()) << absent;
    EXPECT_THAT(middle_texts(run), ElementsAre("Configuration succeeded -- 1 device(s) configured",
                                               "Successfully performed operation(s)"));
}

TEST(DriveOrder, RevertedAshcombeRunsInTheSharedBlockInsteadOfGrdAshcombe)
{
    ENGAGE_BENCH bench;
    // The switch has to be on before engage runs, because the choice between the two families is
    // made there.
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
    DRIVE_SCRIPT script;
    give_every_family_work(script);
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);

    const DRIVE_RUN run = run_drive(bench, families, PGM_JTAG, {"HV5F30"}, PGM_OP_PROGRAM);

    EXPECT_TRUE(run.result);
    // With the switch on, the other family is not constructed at all, so the same device cannot be
    // programmed twice.
    EXPECT_THAT(script.entries_of("+GRD_ASHCOMBE"), IsEmpty());
    // The exam comes after programming here, while CPLD and ZELMII are examined before their blank
    // check.
    EXPECT_THAT(script.entries_of("ASHCOMBE."),
                ElementsAre("ASHCOMBE.INIT", "ASHCOMBE.ERASE", "ASHCOMBE.BLANK_CHECK", "ASHCOMBE.PROGRAM",
                            "ASHCOMBE.EXAM", "ASHCOMBE.VERIFY", "ASHCOMBE.END"));
    // ASHCOMBE ends after CPLD and before VANQ1's release.
    EXPECT_LT(script.index_of("CPLD.END"), script.index_of("ASHCOMBE.END"));
    // VANQ1's release must stay last among the end steps, since it gives back the chain lock.
    EXPECT_LT(script.index_of("ASHCOMBE.END"), script.index_of("VANQ1.RELEASE_HARDWARE"));
}

TEST(DriveOrder, FamiliesWithoutWorkAreSkippedButTheUnifiedStagesStillRun)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    // Only SRAM is counted as having work; every other family is missing from the map and so has
    // none.
    script.work["SRAM"] = 1;
    script.steps_succeed = true;
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);

    const DRIVE_RUN run = run_drive(bench, families, PGM_JTAG, {"HV5F30"}, PGM_OP_PROGRAM);

    EXPECT_TRUE(run.result);
    // The unified stages are not gated by the work count, so the complete list is expected
    // although UNIFIED has no entry in the map.
    EXPECT_THAT(stages(script), ElementsAreArray(MODE2_STAGES));
    // The trailing dot limits the match to step calls; an object that is made but runs nothing
    // would still pass.
    for (const char* family : {"ZELMS.", "ZELMII.", "CPLD.", "EKP.", "QPFL."})
        EXPECT_THAT(script.entries_of(family), IsEmpty()) << family;
    // The loader blocks only count their positions.
    for (const char* family : {"NPFL", "PFL", "PR"})
        EXPECT_THAT(script.entries_of(std::string(family) + "."), ElementsAre(std::string(family) + ".POSITIONS"));
    // The SFL block checks the flash devices even without SFL work, and stops there.
    EXPECT_THAT(script.entries_of("SFL."), ElementsAre("SFL.CHECK_FLASH_DEVICES"));
}

namespace {

// One broken step and everything that may still be logged after it. The test itself adds the calls
// and the message shared by all cases, so a row lists only what is special to it.
struct FAILURE_CASE {
    const char* name;
    const char* failing_entry;               // the entry whose answer breaks the result rule
    // Counts and yes-or-no answers share this field. A counting step must answer exactly the
    // family's work: with work 1, both 0 and 2 break the rule, and with work 2 an answer of 1
    // does. For a yes-or-no step 0 is the failure.
    u32 answer;
    std::vector<std::string> steps_after;    // step calls still made after it (before the closing)
    std::vector<std::string> closing_after;  // calls after the unlock_devices(true) of the closing
    std::vector<std::string> extra_messages; // before "Operation failed"
    u32 work = 1;                            // every family's work
};

// Failure output and test lists name the case instead of dumping its bytes.
void PrintTo(const FAILURE_CASE& c, std::ostream* os) { *os << c.name; }

// What a run with one unit of work per family has reported once it is past the loader blocks. The
// last two lines come from the QPFL block, so the cases that fail in key programming or in a late
// unified stage expect all five.
const std::vector<std::string> SFL_MESSAGES = {
    "Configuration succeeded -- 1 device(s) configured", "Start Serial Flash Loader programming",
    "End Serial Flash Loader programming", "Examining device 1", "Blank-checking device 1"};

}  // namespace

// Holds no state of its own; each case builds a fresh bench and script, so no answer leaks from
// one case into the next.
class DriveFailure : public ::testing::TestWithParam<FAILURE_CASE> {};

// A step that breaks the result rule skips every later step and block; the closing
// then frees what the shared block and key programming hold, in its own order.
TEST_P(DriveFailure, SkipsEveryLaterBlockAndClosesDevicesInOrder)
{
    const FAILURE_CASE& c = GetParam();
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    give_every_family_work(script, c.work);
    // A scripted answer takes precedence over the general success set just above, so exactly one
    // step of the run goes wrong.
    script.answers[c.failing_entry] = c.answer;
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);

    const DRIVE_RUN run = run_drive(bench, families, PGM_JTAG, {"HV5F30"}, PGM_OP_PROGRAM);

    EXPECT_FALSE(run.result);
    const std::size_t failed_at = script.index_of(c.failing_entry);
    // A case whose entry is never reached would otherwise compare an empty remainder; this stops
    // the test with a clear cause.
    ASSERT_LT(failed_at, script.log.size());
    std::vector<std::string> after;
    // Starts one past the failing entry, so the failing call itself is not expected again.
    for (const std::string& e : script.entries_after(failed_at + 1)) {
        // Objects are still made (and select all devices on construction), but run nothing.
        if (e[0] == '+' || e.find(".SET_ACTIVE_DEVICE") != std::string::npos)
            continue;
        after.push_back(e);
    }
    // The expected log has three parts: the steps still made by the failing block, the fixed
    // closing, and the extra releases. The closing order differs from the work order: CPLD is
    // unlocked before ZELMII, though ZELMII works first. All six families are unlocked wherever
    // the failure happened, even if they never started.
    std::vector<std::string> expected = c.steps_after;
    for (const char* e : {"UNIFIED.REMOVE_ELEMENTS", "SRAM.UNLOCK_DEVICES", "ZELMAE.UNLOCK_DEVICES",
                          "CPLD.UNLOCK_DEVICES", "ZELMII.UNLOCK_DEVICES", "VANQ1.UNLOCK_DEVICES",
                          "EKP.UNLOCK_DEVICES"})
        expected.push_back(e);
    expected.insert(expected.end(), c.closing_after.begin(), c.closing_after.end());
    EXPECT_THAT(after, ElementsAreArray(expected));
    std::vector<std::string> messages = c.extra_messages;
    messages.push_back("Operation failed");
    EXPECT_THAT(middle_texts(run), ElementsAreArray(messages));
    // The failure message is the last but one, because the end time is reported after it on a
    // failed run too.
    EXPECT_EQ(run.messages[run.messages.size() - 2].id, dorv_msg_id::EDORV_OPERATION_FAILED);
    EXPECT_TRUE(bench.board.sessions().idle()) << bench.board.sessions().describe();
}

// In cpld_program_short each family has 2 units and CPLD.PROGRAM answers 1, so the run fails
// although nothing reported an error. In sram_count the answer 2 against 1 unit fails just the
// same. Some blocks still finish their own end step, as SFL and MOSSGRAVE do, and list it as a
// step after the failure. VANQ1.RELEASE_HARDWARE appears in just two rows: those that fail after
// VANQ1 requested the hardware and before its own end step returned it.
INSTANTIATE_TEST_SUITE_P(
    Steps, DriveFailure,
    ::testing::Values(
        FAILURE_CASE{"unified_first_stage", "UNIFIED.STAGE(0)", 0, {}, {}, {}},
        FAILURE_CASE{"sram_count", "SRAM.PROGRAM", 2, {}, {}, {}},
        // A device lock that fails has closed what it opened: the block fails, nothing is configured.
        FAILURE_CASE{"sram_device_lock", "SRAM.INIT_LOCK_DEVICES", 0, {}, {}, {}},
        FAILURE_CASE{"zelmii_verify_count", "ZELMII.VERIFY(15)", 0, {}, {}, {}},
        FAILURE_CASE{"cpld_program_count", "CPLD.PROGRAM", 3, {}, {}, {}},
        // A count short of the work: some devices were not done.
        FAILURE_CASE{"cpld_program_short", "CPLD.PROGRAM", 1, {}, {}, {}, 2},
        FAILURE_CASE{"sfl_verify_short", "SFL.VERIFY", 1, {"SFL.END"}, {},
                     {"Configuration succeeded -- 2 device(s) configured", "Start Serial Flash Loader programming",
                      "End Serial Flash Loader programming"}, 2},
        FAILURE_CASE{"cpld_erase_bool", "CPLD.ERASE", 0, {}, {}, {}},
        FAILURE_CASE{"vanq2_on_board", "VANQ1.PROBE_ANSWERS", 1, {}, {},
                     {"Can't program VANQ2 device with VANQ1 Programmer Object File in current version of the "
                      "Morvane software"}},
        // The chain lock VANQ1 took is given back even though its end step never ran.
        FAILURE_CASE{"vanq1_after_request", "VANQ1.EXAM", 5, {}, {"VANQ1.RELEASE_HARDWARE"}, {}},
        FAILURE_CASE{"sram_end", "SRAM.END", 0, {}, {"VANQ1.RELEASE_HARDWARE"}, {}},
        FAILURE_CASE{"mossgrave_exam", "MOSSGRAVE.EXAM", ~0u, {"MOSSGRAVE.STEP_ELEMENTS(failed)", "MOSSGRAVE.END"}, {},
                     {"Configuration succeeded -- 1 device(s) configured"}},
        FAILURE_CASE{"grd_ashcombe_program", "GRD_ASHCOMBE.PROGRAM", 0,
                     {"GRD_ASHCOMBE.CLOSE_CHAIN_PROBE"}, {}, {"Configuration succeeded -- 1 device(s) configured"}},
        FAILURE_CASE{"ekp_count", "EKP.PROGRAM", 0, {}, {}, SFL_MESSAGES},
        FAILURE_CASE{"closing_stage", "UNIFIED.STAGE(13)", 0, {}, {}, SFL_MESSAGES}),
    [](const ::testing::TestParamInfo<FAILURE_CASE>& info) { return std::string(info.param.name); });

// A soft-processor flash that fails is a failed operation, never "Successfully performed".
TEST(DriveOrder, FailedSoftProcessorFlashFailsTheOperationAndSkipsTheLaterBlocks)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    give_every_family_work(script);
    // The suffix after @ is the position of the device in the chain, so this breaks the flash step
    // of the first device.
    script.answers["SOFT_CPU_FLASH.DO_UFP@0"] = 0;
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);

    // run_drive builds the chain itself, so the callback is the place to set the flag that sends
    // the first device to the soft-processor flash.
    const DRIVE_RUN run = run_drive(bench, families, PGM_JTAG, {"HV5F30"}, PGM_OP_PROGRAM,
                                    [](PGM_CHAIN& chain) { chain[0]->set_flag(PGM_FLAG_UFP_CHILD); });

    EXPECT_FALSE(run.result);
    EXPECT_THAT(script.entries_of("SOFT_CPU_FLASH."), ElementsAre("SOFT_CPU_FLASH.DO_UFP@0"));
    // The failure falls between stages 10 and 8, so the list breaks off after its third entry and
    // none of the closing stages run.
    EXPECT_THAT(stages(script), ElementsAre("UNIFIED.STAGE(0)", "UNIFIED.STAGE(2)", "UNIFIED.STAGE(10)"));
    // Only step calls are ruled out here. The loader objects may still be constructed after a
    // failure.
    for (const char* family : {"SFL.", "QPFL.", "NPFL.", "PFL.", "PR."})
        EXPECT_THAT(script.entries_of(family), IsEmpty()) << family;
    EXPECT_THAT(script.entries_of("EKP."), ElementsAre("EKP.UNLOCK_DEVICES"));  // only the closing
    EXPECT_THAT(middle_texts(run),
                ElementsAre("Configuration succeeded -- 1 device(s) configured", "Operation failed"));
    EXPECT_TRUE(bench.board.sessions().idle()) << bench.board.sessions().describe();
}

// A family registered without saying which device families it takes claims none: an
// element only it could take is refused before anything runs.
TEST(DriveOrder, AFamilyRegisteredWithoutItsDeviceFamiliesTakesNoElement)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    script.work["CPLD"] = 1;
    script.steps_succeed = true;
    DORV_DRIVE_FAMILIES families;
    // The empty second argument leaves out the test that says which device families are taken. The
    // work count of 1 set above does not make up for it.
    families.set<DORV_CPLD_PORT>(
        [&script](const DORV_DRIVE_CONTEXT& context) { return std::make_unique<FAKE_CPLD>(script, context); }, {});
    EXPECT_FALSE(families.serves(PGM_DEVICE_INDEX::lookup_device("GRD-M11")->family()));

    const DRIVE_RUN run = run_drive(bench, families, PGM_JTAG, {"GRD-M11"}, PGM_OP_PROGRAM);

    EXPECT_FALSE(run.result);
    EXPECT_THAT(script.log, IsEmpty());
    EXPECT_THAT(middle_texts(run), ElementsAre("Programming error: GRD-M11 device at position 1 has no programming "
                                               "algorithm",
                                               "Operation failed"));
}

// An element that asks for work a family may take by its device family, but that the
// family's count does not find, is refused; the same element is driven once the count
// finds it.
TEST(DriveOrder, AnElementIsRefusedWhenNoFamilyCountsItsWork)
{
    // The same chain and request run twice; only the count answered by CPLD differs, so nothing
    // else can explain the change of outcome.
    for (const u32 counted : {0u, 1u}) {
        ENGAGE_BENCH bench;
        DRIVE_SCRIPT script;
        script.steps_succeed = true;
        // Answers the count by function instead of by the map, and finds work for CPLD alone. The
        // last argument is the device position asked about.
        script.work_at = [counted](const std::string& family, u32, u32) -> u32 {
            return family == "CPLD" ? counted : 0;
        };
        const DORV_DRIVE_FAMILIES families = stand_in_families(script);

        // The device's own mask is 0, so the request comes solely from the child element added
        // here. Without looking at the children, the engine would see nothing to do rather than
        // work that nobody takes.
        const DRIVE_RUN run = run_drive(bench, families, PGM_JTAG, {"HV5F30"}, 0, [](PGM_CHAIN& chain) {
            PGM_CHILD_ELEMENT child;
            child.operation_mask = PGM_OP_VERIFY;
            chain[0]->add_child(child);
        });

        EXPECT_EQ(run.result, counted != 0) << counted;
        if (counted == 0) {
            // Asking for the count leaves no trace in the log, so it can be empty although the
            // families were consulted before the refusal.
            EXPECT_THAT(script.log, IsEmpty());
            EXPECT_THAT(middle_texts(run), ElementsAre("Programming error: HV5F30 device at position 1 has no "
                                                       "programming algorithm",
                                                       "Operation failed"));
        } else {
            // The child asks for a verify and the family is called for it exactly once.
            EXPECT_THAT(script.entries_of("CPLD.VERIFY"), ElementsAre("CPLD.VERIFY"));
            EXPECT_THAT(middle_texts(run), ElementsAre("Successfully performed operation(s)"));
        }
    }
}
