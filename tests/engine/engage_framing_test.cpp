// The framing of engage: start and end messages, the hardware check, the chain
// check, the player road's refusal, progress at the start and end, the working chain
// and the programming-done callback.
#include "drive_test_support.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"

#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_device_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The callback is a plain function, so the chains it receives are kept in a global. Every test
// that installs it clears the list first, or chains from an earlier test would be counted. The
// elements are pointers, so tests compare them by identity with chain[i].
std::vector<std::vector<PGM_CHAIN_ELEMENT*>> g_done_chains;
void on_programming_done(std::vector<PGM_CHAIN_ELEMENT*> chain) { g_done_chains.push_back(chain); }

// Keeps each reported percentage in call order, repeats included, so a test can check the exact
// sequence and not just the last value.
std::vector<unsigned int> g_percents;
void on_percent(unsigned int percent) { g_percents.push_back(percent); }

// Matches a whole line exactly, so a debug line with extra text before or after it does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(EngageFraming, WithoutHardwareOnlyTheStartUnavailableAndEndMessagesArePosted)
{
    // The bench is never attached to the programmer, which is why the refusal names the hardware
    // "Unknown".
    ENGAGE_BENCH bench;
    MESSAGE_RECORDER recorder(true);
    DORV_PROGRAMMER programmer;
    PGM_CHAIN chain{"GEN-X8"};

    EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    const auto records = recorder.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, dorv_msg_id::IDORV_PROG_START_TIME);
    EXPECT_EQ(records[0].type, MSG_POST_INFO);
    // rfind with start position 0 can match only at the beginning, so this is a starts-with check;
    // the text after the prefix is left unchecked.
    EXPECT_EQ(records[0].text.rfind("Started Programmer operation at ", 0), 0u);
    EXPECT_EQ(records[1].id, dorv_msg_id::EDORV_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(records[1].type, MSG_POST_ERROR);
    EXPECT_EQ(records[1].text, "Can't access programming hardware Unknown");
    EXPECT_EQ(records[2].id, dorv_msg_id::IDORV_PROG_END_TIME);
    EXPECT_EQ(records[2].text.rfind("Ended Programmer operation at ", 0), 0u);
    const auto debug = recorder.debug_lines();
    EXPECT_TRUE(has_line(debug, "Engage"));
    EXPECT_TRUE(has_line(debug, "Request Hardware"));
    // The request failed, so there is nothing to release. The illegal-chain test below gets past
    // the request and does expect this line.
    EXPECT_FALSE(has_line(debug, "Release Hardware"));
    // The programmer keeps the caller's own chain pointer even when the operation is refused at
    // the hardware check.
    EXPECT_EQ(programmer.get_device_chain(), chain.get());
}

TEST(EngageFraming, AnIllegalChainEndsWithTheDebugLineAndTheReasonAndNoOutcome)
{
    STAND_IN_ENGAGE rig(true);
    ASSERT_TRUE(rig.attach());
    g_done_chains.clear();
    rig.programmer.set_programming_done_device_chain_callback(&on_programming_done);
    PGM_CHAIN chain{"GEN-X8", "GEN-X8", "GEN-X8"};
    // Both positions start out wrong and equal. That they end as 0 and 1 shows engage renumbers
    // the elements before the chain check refuses them.
    chain[0]->m_chain_position = 7;
    chain[1]->m_chain_position = 7;
    chain[1]->set_operation_mask(PGM_OP_PROGRAM);  // a generic device cannot be programmed

    EXPECT_FALSE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    EXPECT_THAT(rig.recorder.ids(), ElementsAre(dorv_msg_id::IDORV_PROG_START_TIME, dorv_msg_id::EDORV_PROCESSING_ERROR,
                                                dorv_msg_id::IDORV_PROG_END_TIME));
    // The position in the message counts from 1, so the element with m_chain_position 1 is
    // reported at position 2. 0x1 is the mask of the single operation asked for.
    EXPECT_EQ(rig.recorder.texts()[1],
              "Programming error: GEN-X8 device at position 2 can't take operations 0x1 in JTAG mode");
    const auto debug = rig.recorder.debug_lines();
    EXPECT_TRUE(has_line(debug, "Illegal device chain"));
    EXPECT_TRUE(has_line(debug, "Release Hardware"));
    EXPECT_EQ(chain[0]->m_chain_position, 0u);
    EXPECT_EQ(chain[1]->m_chain_position, 1u);
    EXPECT_THAT(rig.script.log, IsEmpty());
    // A chain refused by the check never reaches the programming-done callback, unlike the refusal
    // of a JBC file in the next test.
    EXPECT_THAT(g_done_chains, IsEmpty());
}

TEST(EngageFraming, AJbcFileInAChainOfTwoIsRefusedAndTheCallbackStillRuns)
{
    STAND_IN_ENGAGE rig(false, {"GEN-X8", "GEN-X8"});
    ASSERT_TRUE(rig.attach());
    g_done_chains.clear();
    rig.programmer.set_programming_done_device_chain_callback(&on_programming_done);
    PGM_CHAIN chain{"GEN-X8", "GEN-X8"};
    // The extension is in capitals and must still be recognised. The test creates no such file:
    // the refusal is about a player file sharing a chain with another element.
    chain[1]->m_file_path = FIO_PATH("/tmp/design.JBC");

    EXPECT_FALSE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    const auto records = rig.recorder.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].id, dorv_msg_id::EDORV_MULTIPLE_CHAINS);
    EXPECT_EQ(records[1].type, MSG_POST_ERROR);
    EXPECT_EQ(records[1].text, "Multiple files specified in Programmer");
    // The callback runs exactly once although engage returned false, and it gets both elements in
    // chain order.
    ASSERT_EQ(g_done_chains.size(), 1u);
    EXPECT_THAT(g_done_chains[0], ElementsAre(chain[0], chain[1]));
    EXPECT_THAT(rig.script.log, IsEmpty());  // no family was built
    EXPECT_TRUE(rig.bench.board.sessions().idle()) << rig.bench.board.sessions().describe();
}

TEST(EngageFraming, TheWorkingChainLeavesOutDummyPositionsAndRenumbers)
{
    // The board has two devices for a host chain of three, because the dummy position stands for
    // no device on the board.
    STAND_IN_ENGAGE rig(false, {"GEN-X8", "GEN-X8"});
    ASSERT_TRUE(rig.attach());
    g_done_chains.clear();
    rig.programmer.set_programming_done_device_chain_callback(&on_programming_done);
    PGM_CHAIN chain{"GEN-X8", PGM_DUMMY_PART_NAME, "GEN-X8"};

    EXPECT_TRUE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    ASSERT_EQ(g_done_chains.size(), 1u);
    EXPECT_THAT(g_done_chains[0], ElementsAre(chain[0], chain[2]));
    EXPECT_EQ(chain[0]->m_chain_position, 0u);
    // The third element moves from index 2 to position 1 once the dummy is left out. The number is
    // written into the host's own element, even though the host's list keeps its three entries.
    EXPECT_EQ(chain[2]->m_chain_position, 1u);
    EXPECT_EQ(chain.size(), 3u);  // the host's chain is not changed
    EXPECT_THAT(rig.recorder.texts(), ::testing::Contains("Successfully performed operation(s)"));
}

TEST(EngageFraming, ProgressIsResetAtTheStartOnlyWhenItMovedAndEndsAt100)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    script.steps_succeed = true;
    const DORV_DRIVE_FAMILIES families = stand_in_families(script);
    MESSAGE_RECORDER recorder;
    PGM_CHAIN chain{"GEN-X8"};

    // A host without progress function or meter runs twice: the second start must
    // not report the reset to a function that is not there.
    {
        DORV_PROGRAMMER quiet;
        ASSERT_TRUE(bench.attach(quiet));
        quiet.set_drive_families(&families);
        EXPECT_TRUE(quiet.engage(PGM_JTAG, chain.get(), false, nullptr));
        EXPECT_EQ(dorv_last_percent(), 100u);
        EXPECT_TRUE(quiet.engage(PGM_JTAG, chain.get(), false, nullptr));
    }

    // The last percentage outlives the programmer that reported it and is still 100 here. Without
    // this reset the next engage would report a 0 first and the list below would be 0, 100.
    dorv_progress_reset_for_tests();
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(bench.attach(programmer));
    programmer.set_drive_families(&families);
    g_percents.clear();
    // Starts at a value that is neither 0 nor 100, so reading 100 later proves that engage wrote
    // to the meter.
    unsigned int meter = 55;
    programmer.set_progress_func(&on_percent);
    programmer.set_external_progress_meter(&meter);
    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    EXPECT_THAT(g_percents, ElementsAre(100u));  // nothing to reset on the first operation
    EXPECT_EQ(meter, 100u);
    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    // The second run starts with the percentage left at 100, so it adds a 0 for the reset and then
    // its own 100.
    EXPECT_THAT(g_percents, ElementsAre(100u, 0u, 100u));
    EXPECT_EQ(meter, 100u);
}

TEST(EngageFraming, AFailedOperationDoesNotReport100)
{
    STAND_IN_ENGAGE rig;
    rig.script.work["CPLD"] = 1;
    // The CPLD family counts work, so it is put to use, and its INIT step then answers 0, which
    // fails the operation.
    rig.script.answers["CPLD.INIT"] = 0;
    ASSERT_TRUE(rig.attach());
    g_percents.clear();
    rig.programmer.set_progress_func(&on_percent);
    PGM_CHAIN chain{"GEN-X8"};

    EXPECT_FALSE(rig.programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    // An empty list rules out a reset to 0 as well as the final 100.
    EXPECT_THAT(g_percents, IsEmpty());
}

// A mode may come from a chain-description file: an unknown one is refused with a
// message, never an internal error, and no element is legal in it.
TEST(EngageFraming, AnUnknownModeIsRefusedAndIllegalForAnyElement)
{
    ENGAGE_BENCH bench;
    MESSAGE_RECORDER recorder(true);
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(bench.attach(programmer));
    // With no elements in the list, the refusal can come only from the mode itself.
    std::vector<PGM_CHAIN_ELEMENT*> empty;
    // Starts as true so that the false checked below must have come from engage.
    bool result = true;
    EXPECT_NO_THROW(result = programmer.engage(static_cast<PGM_PROGRAMMING_MODE>(7), &empty, false, nullptr));
    EXPECT_FALSE(result);
    const std::vector<POSTED> between = posted_between_start_and_end(recorder);
    EXPECT_EQ(between, (std::vector<POSTED>{{209004, MSG_POST_ERROR, "Programming error: unknown programming mode 7"}}));

    recorder.clear();
    PGM_CHAIN chain{"GEN-X8"};
    // With an element in the chain, a mode below the known range ends as an illegal chain.
    EXPECT_FALSE(programmer.engage(static_cast<PGM_PROGRAMMING_MODE>(-1), chain.get(), false, nullptr));
    EXPECT_TRUE(has_line(recorder.debug_lines(), "Illegal device chain"));
}

TEST(EngageFraming, ActiveSerialWithoutItsAlgorithmSucceedsOnlyWhenNothingIsAsked)
{
    ENGAGE_BENCH bench;
    DORV_DRIVE_FAMILIES none;
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(bench.attach(programmer));
    programmer.set_drive_families(&none);
    // No operation mask is set on this element, so the missing algorithm has nothing to leave
    // undone.
    PGM_CHAIN idle{"ASC-S16"};
    EXPECT_TRUE(programmer.engage(PGM_ACTIVE_SERIAL, idle.get(), false, nullptr));
    EXPECT_THAT(recorder.texts(), ::testing::Contains("Successfully performed operation(s)"));

    recorder.clear();
    PGM_CHAIN asked{"ASC-S16"};
    asked[0]->set_operation_mask(PGM_OP_PROGRAM);
    EXPECT_FALSE(programmer.engage(PGM_ACTIVE_SERIAL, asked.get(), false, nullptr));
    const auto texts = recorder.texts();
    // Start, outcome and end only: in this mode the missing algorithm brings no separate message
    // with a reason, as the JTAG road gives.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Operation failed");
}

TEST(EngageFraming, ActiveSerialRoadRunsTheStepsAskedForAndEnds)
{
    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    script.work["ACTIVE_SERIAL"] = 1;
    script.steps_succeed = true;
    // The family counts work for any mask that includes examine or verify and none for others: a
    // query for erase alone gives 0, so no erase step may appear in the log.
    script.work_at = [](const std::string& family, u32 op_mask, u32) -> u32 {
        return family == "ACTIVE_SERIAL" && (op_mask & (PGM_OP_EXAMINE | PGM_OP_VERIFY)) != 0 ? 1 : 0;
    };
    const DORV_DRIVE_FAMILIES families = stand_in_families(script, {DORV_DRIVE_FAMILY_ID::ACTIVE_SERIAL});
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(bench.attach(programmer));
    programmer.set_drive_families(&families);
    g_done_chains.clear();
    programmer.set_programming_done_device_chain_callback(&on_programming_done);
    PGM_CHAIN chain{"ASC-S16"};
    chain[0]->set_operation_mask(PGM_OP_EXAMINE);

    EXPECT_TRUE(programmer.engage(PGM_ACTIVE_SERIAL, chain.get(), false, nullptr));

    // The whole log is compared in order: the family is built and initialised, its addressing and
    // registers are settled, then the steps run and END comes last. VERIFY runs although the
    // element asks only for an examine, because the steps follow the work the family counts.
    EXPECT_THAT(script.log, ElementsAre("+ACTIVE_SERIAL", "ACTIVE_SERIAL.INIT", "ACTIVE_SERIAL.AS_USES_BANK_REGISTER",
                                        "ACTIVE_SERIAL.AS_FOUR_BYTE_ADDRESSING", "ACTIVE_SERIAL.AS_REGISTER_SETUP",
                                        "ACTIVE_SERIAL.EXAM", "ACTIVE_SERIAL.VERIFY", "ACTIVE_SERIAL.END"));
    EXPECT_THAT(g_done_chains, IsEmpty());  // no programming-done callback in this mode
    const auto texts = recorder.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Successfully performed operation(s)");
}
