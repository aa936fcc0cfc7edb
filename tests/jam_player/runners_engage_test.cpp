// The player road of engage with the action runners: a JAM byte-code program run on
// the virtual board, its messages in order, the result, the progress and the memory
// the program programs.
#include "jam_memory_road_program.h"
#include "jam_test_memory.h"
#include "runners_engage_fixture.h"

#include "base_files/fio_file_system.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_state.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "virtual_board/models/jam_test_memory_program.h"
#include "virtual_board/vb_bits.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Tests whose program reads or changes the memory device use this fixture, which is ready for
// engage once SetUp ends.
class MEMORY_ROAD : public PLAYER_ROAD_TEST {
protected:
    void SetUp() override
    {
        PLAYER_ROAD_TEST::SetUp();
        // The memory has to be on the board before attach registers it as hardware.
        board.add_device(memory);
        attach();
    }

    JAM_TEST_MEMORY memory{MEMORY_ID, MEMORY_BYTES, 2000, 50000};
};

// A board with one plain device, for programs that need no memory.
class PLAIN_ROAD : public PLAYER_ROAD_TEST {
protected:
    // Leaves attach to the test, so that a test can still set board parameters first, as the init
    // list test does.
    void SetUp() override
    {
        PLAYER_ROAD_TEST::SetUp();
        device = &board.add_basic_device("A", 8, MEMORY_ID);
        // The programs below select this register by shifting the 8-bit instruction 0x42, then
        // shift 16 data bits through it.
        device->add_register(0x42, 16);
    }
    VB_BASIC_DEVICE* device = nullptr;
};

TEST_F(MEMORY_ROAD, ProgramWithVerifyProgramsTheMemory)
{
    // A fill that is neither blank nor the image, so the final contents can come only from an
    // erase followed by programming.
    memory.memory().assign(MEMORY_BYTES, 0x3C);
    // Device type 0x04 makes a program request run the PROGRAM action; with type 0 the same
    // request finds no action, as the next test shows.
    give_program(memory_program(), 0x04);

    EXPECT_TRUE(engage(PGM_OP_PROGRAM | PGM_OP_VERIFY));

    EXPECT_EQ(memory.memory(), test_image());
    // One erase and eight page writes show that no page was programmed twice, and the zero
    // refusals that the memory accepted each operation.
    EXPECT_EQ(memory.erases(), 1u);
    EXPECT_EQ(memory.pages_written(), 8u);
    EXPECT_EQ(memory.refused(), 0u);
    EXPECT_THAT(posted(), ElementsAre(status("Programming"), status("Verifying"), succeeded()));
    ASSERT_FALSE(s_percents.empty());
    // Progress may repeat a value but must not go back, and it has to finish at 100.
    EXPECT_TRUE(std::is_sorted(s_percents.begin(), s_percents.end()));
    EXPECT_EQ(s_percents.back(), 100u);
    // The manual clock stands still here because s_advance_at_end is null, so the measured time is
    // zero.
    EXPECT_THAT(messages.debug_lines(), ::testing::Contains("Programming time -- 0 seconds"));
    EXPECT_EQ(s_done_chains, 1);
    EXPECT_EQ(jam_last_action(), 1u);
    // The player opened the whole chain as its own client and gave everything back.
    const auto opens = board.log().calls("scx_open_entire_device_chain");
    // The size is asserted before opens[0] is read, since a missing entry would make that access
    // invalid.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]->text, "JAM Player");
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

TEST_F(MEMORY_ROAD, EachRequestRunsItsActionOnTheMemoryAsItIs)
{
    // One request: how the memory is filled first, the mask and device type that select the
    // action, then the expected result, messages and contents.
    struct CASE {
        const char* what;
        std::function<void(std::vector<u8>&)> prepare;
        u32 mask;
        u32 device_type;
        bool result;
        std::vector<POSTED> posted;
        std::function<std::vector<u8>()> memory_after;  // null: unchanged
    };
    const POSTED verify_error{209000, MSG_POST_ERROR, "Can't verify device"};
    const POSTED blank_error{209002, MSG_POST_ERROR, "Blank-Check failed on device"};
    const auto blank = [] { return std::vector<u8>(MEMORY_BYTES, 0xFF); };
    // The fill functions change the vector in place, as they are given the device's own storage.
    const auto good = [](std::vector<u8>& m) { m = test_image(); };
    const auto erased = [](std::vector<u8>& m) { m.assign(MEMORY_BYTES, 0xFF); };
    // One request runs one main action. Erase with blank check and program ends blank with no
    // "Programming" message, so erase wins and the blank check becomes part of it. Blank check
    // with verify stops at the blank error and never reports a verify.
    const std::vector<CASE> cases = {
        {"verify of a good memory", good, PGM_OP_VERIFY, 0, true, {succeeded()}, nullptr},
        {"verify finds a changed byte",
         [](std::vector<u8>& m) {
             m = test_image();
             // Flips one bit of byte 3 * 128 + 17 = 401. With 128 bytes to a page that lies in
             // page 3, the number the message must name.
             m[3 * 128 + 17] ^= 0x10;
         },
         PGM_OP_VERIFY, 0, false, {status("Verify failed at page 3"), verify_error}, nullptr},
        {"blank check of an erased memory", erased, PGM_OP_BLANK_CHECK, 0, true, {succeeded()}, nullptr},
        {"blank check of a programmed memory", good, PGM_OP_BLANK_CHECK | PGM_OP_VERIFY, 0, false,
         {status("Not blank at page 0"), blank_error}, nullptr},
        {"erase", good, PGM_OP_ERASE, 0, true, {succeeded()}, blank},
        {"erase then blank check", good, PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM, 0x04, true,
         {status("Blank-checking"), succeeded()}, blank},
        {"program without verify", erased, PGM_OP_PROGRAM, 0x04, true, {status("Programming"), succeeded()},
         test_image},
        {"program with blank check", good, PGM_OP_PROGRAM | PGM_OP_BLANK_CHECK, 0x04, true,
         {status("Blank-checking"), status("Programming"), succeeded()}, test_image},
        // Work asked and no action to do it is not a success.
        {"program on a device type without the program action", good, PGM_OP_PROGRAM, 0, false,
         {POSTED{209081, MSG_POST_ERROR,
                 std::string("Requested operation(s) not performed on device ") + DEVICE + " at position 1: program"}},
         nullptr},
        {"examine alone runs nothing", good, PGM_OP_EXAMINE, 0x04, false,
         {POSTED{209081, MSG_POST_ERROR,
                 std::string("Requested operation(s) not performed on device ") + DEVICE + " at position 1: examine"}},
         nullptr},
        {"no operation runs nothing", good, 0, 0x04, true, {}, nullptr},
        {"checksum of a program without that action", good, 0x20, 0x04, false,
         {processing_error("ACTION statement not found")}, nullptr},
    };
    // The cases share one memory and one programmer, so each fills the memory again and loads a
    // fresh bit field.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare(memory.memory());
        // Copied after the fill and before the run, so a case without memory_after proves that the
        // action only read.
        const std::vector<u8> before = memory.memory();
        give_program(memory_program(), c.device_type);
        EXPECT_EQ(engage(c.mask), c.result);
        EXPECT_EQ(posted(), c.posted);
        // Both arms of the choice give a vector by value: the expected contents, or the copy taken
        // before the run.
        EXPECT_EQ(memory.memory(), c.memory_after ? c.memory_after() : before);
        // The host always sees the end of the action, and nothing but 100 when none ran.
        if (!c.posted.empty() && c.posted.front().id != 209081) {
            // Messages with the id 209081 are left out because they mean that no action was
            // started, and so no closing 100 is required.
            ASSERT_FALSE(s_percents.empty());
            EXPECT_EQ(s_percents.back(), 100u);
        }
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

TEST_F(MEMORY_ROAD, TheHostReadsAJbcFileIntoTheElementAndTheUpperCaseJamExtensionMatches)
{
    // Zero differs from both the blank value and the image, so an unprogrammed memory cannot pass.
    memory.memory().assign(MEMORY_BYTES, 0x00);
    // The process id in the directory name keeps test processes that run at the same time from
    // overwriting each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("runners_road_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<u8> image = memory_program();
    // Both names get the same bytes, so only the extension can make the outcomes differ.
    for (const char* name : {"design.jbc", "DESIGN.JAM"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        // The stream is a temporary that is destroyed at the end of this statement. The file is
        // therefore flushed and closed before the element reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                    static_cast<std::streamsize>(image.size()));
        element()->m_file_path = FIO_PATH(path);
        // The file is read through the host's own path instead of give_program, so no device type
        // is set by hand; the request below succeeds only if loading the file supplies it.
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element(), false, nullptr, false,
                                                            PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
        // The program's PROGRAM action is what a program request runs.
        EXPECT_TRUE(engage(PGM_OP_PROGRAM | PGM_OP_VERIFY));
        EXPECT_THAT(posted(), ElementsAre(status("Programming"), status("Verifying"), succeeded()));
        EXPECT_EQ(memory.memory(), test_image());
        // Wipes the result of the first name, so the second must program the memory itself.
        memory.memory().assign(MEMORY_BYTES, 0x00);
    }
    std::filesystem::remove_all(dir);
}

// The in-socket mode takes the same road as the JTAG mode: same verify, same messages and one done
// callback.
TEST_F(MEMORY_ROAD, InSocketModeRunsThePlayerOnTheHardwareChain)
{
    memory.memory() = test_image();
    give_program(memory_program());
    EXPECT_TRUE(engage(PGM_OP_VERIFY, PGM_IN_SOCKET));
    EXPECT_THAT(posted(), ElementsAre(succeeded()));
    EXPECT_EQ(s_done_chains, 1);
}

TEST_F(MEMORY_ROAD, AShortImageIsAFileErrorWithoutJtagTraffic)
{
    const std::vector<u8> image = memory_program();
    // Keeps the first 52 bytes, so the image begins correctly but ends before its contents are
    // complete.
    give_program(std::vector<u8>(image.begin(), image.begin() + 52));
    // Registration and attachment come earlier, so the log and counters are cleared here to make
    // the zero checks below speak of engage alone.
    board.log().clear();
    board.reset_counters();

    EXPECT_FALSE(engage(PGM_OP_VERIFY));

    EXPECT_THAT(posted(), ElementsAre(processing_error("File I/O error")));
    ASSERT_FALSE(s_percents.empty());
    // A file error still ends the progress at 100 and calls the done callback, so the host sees
    // the operation finish.
    EXPECT_EQ(s_percents.back(), 100u);
    // The calls and the clock count are checked separately: neither a scan nor a reset was
    // requested, and no clock cycle reached the board.
    EXPECT_EQ(board.log().count("scx_any_sequence"), 0u);
    EXPECT_EQ(board.log().count("scx_test_logic_reset"), 0u);
    EXPECT_EQ(board.counters().tck_cycles, 0u);
    EXPECT_EQ(s_done_chains, 1);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

// The meaning of an exit code depends on the program's format. Code 11 is a verify failure in
// format 2 but has no message in format 1, where 6 plays that part.
TEST_F(PLAIN_ROAD, AVerifyThatExitsElevenIsAVerifyErrorOnlyInFormatTwo)
{
    attach();
    // Both programs share these instructions, so the format and its action table are the only
    // difference.
    const std::string body = "PSTR \"hello\"\nPRNT\nPSHL 11\nEXIT\n";
    give_program(jbc_assemble(".format 2\n.action VERIFY V\n.procedure V\n" + body));
    EXPECT_FALSE(engage(PGM_OP_VERIFY));
    EXPECT_THAT(posted(), ElementsAre(status("hello"), POSTED{209000, MSG_POST_ERROR, "Can't verify device"}));

    give_program(jbc_assemble(".format 1\n" + body));
    // A code without a message of its own is still a failure: engage returns false although no
    // error is posted.
    EXPECT_FALSE(engage(PGM_OP_VERIFY));
    EXPECT_THAT(posted(), ElementsAre(status("hello")));
}

TEST_F(PLAIN_ROAD, AMissingActionIsReportedByName)
{
    attach();
    // The program offers VERIFY alone, while the request below needs BLANKCHECK. Here an action
    // was chosen and is missing from the program, which gives a processing error, unlike a request
    // for which no action is chosen, which gives 209081.
    give_program(jbc_assemble(".format 2\n.action VERIFY V\n.procedure V\nPSHL 0\nEXIT\n"));
    EXPECT_FALSE(engage(PGM_OP_BLANK_CHECK));
    EXPECT_THAT(posted(), ElementsAre(processing_error("ACTION statement not found")));
}

TEST_F(PLAIN_ROAD, ExitCodesMapToTheirMessages)
{
    attach();
    const POSTED idcode{209001, MSG_POST_ERROR,
                               "JTAG ID code specified in JEDEC STAPL Format File does not match any valid JTAG ID "
                               "codes for device. Verify that the target device's location on the circuit board "
                               "matches the device's location in the device chain."};
    const POSTED failed{209012, MSG_POST_ERROR, "Operation failed"};
    const POSTED blank{209002, MSG_POST_ERROR, "Blank-Check failed on device"};
    const POSTED verify{209000, MSG_POST_ERROR, "Can't verify device"};
    const POSTED configuration{209008, MSG_POST_ERROR, "Configuration failed"};
    // An empty list means that the run fails with nothing between the start and end messages. Two
    // codes may share a message, as 4 and 10 do for "Operation failed". The 64-bit key keeps
    // 0xFFFFFFFF positive, so the program text gets 4294967295.
    const std::vector<std::pair<i64, std::vector<POSTED>>> cases = {
        {0, {succeeded()}}, {1, {}},        {2, {idcode}},         {3, {}},  {4, {failed}},
        {5, {blank}},       {6, {verify}},  {7, {configuration}},  {8, {}},  {9, {configuration}},
        {10, {failed}},     {11, {}},       {12, {}},              {255, {}}, {0xFFFFFFFF, {}},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        // A format-1 program has no action table, so its code runs from the first instruction and
        // the exit code is its whole effect.
        give_program(jbc_assemble(".format 1\nPSHL " + std::to_string(code) + "\nEXIT\n"));
        // Zero is the one code that counts as success, whether or not the others have a message.
        EXPECT_EQ(engage(PGM_OP_VERIFY), code == 0);
        EXPECT_EQ(posted(), expected);
        ASSERT_FALSE(s_percents.empty());
        EXPECT_EQ(s_percents.back(), 100u);
    }

    // A format-2 program exits with the codes of its own format: unrecognised device,
    // not blank, programming failure and verify failure reach the same messages.
    const std::vector<std::pair<i64, std::vector<POSTED>>> format_2_cases = {
        {0, {succeeded()}}, {6, {idcode}}, {9, {blank}}, {10, {failed}}, {11, {verify}},
    };
    for (const auto& [code, expected] : format_2_cases) {
        SCOPED_TRACE(::testing::Message() << "format 2, exit " << code);
        // Format 2 needs the action and its procedure, since the verify request looks the action
        // up by name.
        give_program(jbc_assemble(".format 2\n.action VERIFY V\n.procedure V\nPSHL " + std::to_string(code) +
                                  "\nEXIT\n"));
        EXPECT_EQ(engage(PGM_OP_VERIFY), code == 0);
        EXPECT_EQ(posted(), expected);
        ASSERT_FALSE(s_percents.empty());
        EXPECT_EQ(s_percents.back(), 100u);
    }
}

TEST_F(PLAIN_ROAD, StatusesOfAFailedRunAreReportedWithTheirText)
{
    attach();
    struct CASE {
        const char* what;
        std::vector<u8> image;
        std::vector<POSTED> posted;
    };
    // The leading NOP is there to be overwritten: the image is assembled validly, then the first
    // byte of its code section is replaced.
    std::vector<u8> illegal = jbc_assemble(".format 1\nNOP\nPSHL 0\nEXIT\n");
    illegal[jbc_layout(illegal).code_section] = 0x19;  // no instruction has this code
    // The first three fail while running, the last before any instruction runs. ADD underflows
    // because nothing was pushed, and DIV finds 0 on top of the stack with 1 below it.
    const std::vector<CASE> cases = {
        {"division by zero", jbc_assemble(".format 1\nPSHL 1\nPSHL 0\nDIV\n"), {processing_error("Division by zero")}},
        {"stack underflow", jbc_assemble(".format 1\nADD\n"), {processing_error("Stack error")}},
        {"illegal instruction", illegal, {processing_error("Illegal instruction code")}},
        {"bad first word", std::vector<u8>(64, 0x00), {processing_error("File I/O error")}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        give_program(c.image);
        EXPECT_FALSE(engage(PGM_OP_VERIFY));
        EXPECT_EQ(posted(), c.posted);
    }
}

TEST_F(PLAIN_ROAD, AClientFailureOfTheScansIsReportedAndThenAnUnknownError)
{
    attach();
    // Pushes the length 8 and the value 0x42 for one instruction scan, which is enough to reach
    // the failing client call.
    give_program(jbc_assemble(".format 1\nPSHL 8\nPSHL 0x42\nISS\nPSHL 0\nEXIT\n"));
    // The fault is set after attach and hits the first such call.
    board.faults().fail_call("scx_any_sequence", SCX_ERR_NOT_RESPONDING, 1);
    EXPECT_FALSE(engage(PGM_OP_VERIFY));
    const auto out = posted();
    // Asserted before indexing, because both entries are read below. The order matters too: the
    // client's own error comes first, then the player's status.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, MSG_POST_ERROR);  // the client's error, as every algorithm reports it
    EXPECT_EQ(out[1], processing_error("Unknown error"));
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

// Shows that a stop request is noticed inside a long loop and not merely when the program ends.
TEST_F(PLAIN_ROAD, AStopFromTheFirstProgressCallCancelsWithinAHundredInstructions)
{
    attach();
    // Four instructions and one DR scan per pass, far more passes than the run may take.
    give_program(jbc_assemble(R"(
        .format 1
        .integer I
        PSHL 0
        POPV I
        PSHL body
        PSHL 1000000
        PSHL 1
    body:
        PSHL 16
        PSHV I
        DSS
        NEXT I
        PSHL 0
        EXIT
    )"));
    // The progress function uses this pointer once and then clears it, so the stop is requested by
    // the first percentage and not repeated.
    s_stop_at_first_progress = &programmer;
    // Starts the scan count at zero just before the run, so the bound below covers this run alone.
    board.reset_counters();

    EXPECT_FALSE(engage(PGM_OP_VERIFY));

    EXPECT_THAT(posted(), ElementsAre(cancelled()));
    // At least two values are needed: the one that requested the stop and the closing 100, which a
    // cancelled run reports as well.
    ASSERT_GE(s_percents.size(), 2u);
    EXPECT_EQ(s_percents.front(), 1u);  // the call that asked to stop
    EXPECT_EQ(s_percents.back(), 100u);
    // The stop came at the 100th instruction; the run saw it within 100 more.
    EXPECT_LE(board.counters().dr_scans, 200u / 4u + 1u);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

// A program's length is unknown on its first run, so its percentages stay low until the end. A
// repeat can scale them by the length measured before, if the action is the same.
TEST_F(PLAIN_ROAD, TheTickTotalIsKeptOnlyForARepeatOfTheSameAction)
{
    attach();
    // 2,000 passes of two instructions: 400 ticks in either action.
    give_program(jbc_assemble(R"(
        .format 2
        .integer I
        .action VERIFY LOOP
        .action BLANKCHECK LOOP2
        .procedure LOOP
            PSHL 0
            POPV I
            PSHL body
            PSHL 2000
            PSHL 1
        body:
            NOP
            NEXT I
            RET
        .procedure LOOP2
            PSHL 0
            POPV I
            PSHL body2
            PSHL 2000
            PSHL 1
        body2:
            NOP
            NEXT I
            RET
    )"));
    struct STEP {
        const char* what;
        u32 mask;
        bool learned;  // the percentages follow the real length
    };
    // The order is part of the test, because each step depends on what the one before it left
    // behind. The blank check replaces the total kept for verify, so the fourth step starts
    // unlearned although verify ran twice before.
    const std::vector<STEP> steps = {
        {"first verify", PGM_OP_VERIFY, false},
        {"second verify", PGM_OP_VERIFY, true},
        {"blank check after verify", PGM_OP_BLANK_CHECK, false},
        {"verify after blank check", PGM_OP_VERIFY, false},
        {"verify again", PGM_OP_VERIFY, true},
    };
    for (const STEP& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(engage(step.mask));
        // The closing 100 is left out of the maximum, since it is reported in both cases. The wide
        // gap between 30 and 90 separates the two without fixing exact percentages.
        if (step.learned)
            EXPECT_GE(highest_before_end(), 90u);
        else
            EXPECT_LE(highest_before_end(), 30u);
        EXPECT_EQ(s_percents.back(), 100u);
    }

    // A cancelled run forgets what was learned.
    s_stop_at_first_progress = &programmer;
    // The last step left verify learned, so without the cancelled run the next one would reach 90.
    // The stop pointer is cleared at its first use, so that next run completes.
    EXPECT_FALSE(engage(PGM_OP_VERIFY));
    EXPECT_TRUE(engage(PGM_OP_VERIFY));
    EXPECT_LE(highest_before_end(), 30u);
}

// Key programming changes the clock for the time of the action and restores it afterwards, and its
// printed text is posted without the "Programming status: " prefix.
TEST_F(PLAIN_ROAD, KeyProgrammingSetsTheNominalFrequencyAndPrintsPlainly)
{
    attach();
    give_program(jbc_assemble(R"(
        .format 2
        .note MAX_FREQUENCY "30000000"
        .note MIN_FREQUENCY "1000000"
        .note NOM_FREQUENCY "6000000"
        .action KEY_PROGRAM P DO_KEY_SECURE
        .procedure P
            PSTR "keys"
            PRNT
            PSHL 8
            PSHL 0x42
            ISS
            PSHL 16
            PSHL 0xBEEF
            DSS
            RET
        .procedure DO_KEY_SECURE optional
            PSTR "secured"
            PRNT
            RET
    )"),
                 0x20);

    EXPECT_TRUE(engage(PGM_OP_PROGRAM));

    // The nominal 6000000 Hz is set as 6000 kHz, then control is switched on, and off again after
    // the action. The exact match also rules out other parameter writes.
    EXPECT_THAT(board.parameters().history(),
                ElementsAre(std::pair<std::string, u32>("Set_TCK_Frequency_KHz", 6000),
                            std::pair<std::string, u32>("Set_TCK_Frequency_Control", 1),
                            std::pair<std::string, u32>("Set_TCK_Frequency_Control", 0)));
    EXPECT_THAT(posted(), ElementsAre(POSTED{209006, MSG_POST_INFO, "keys"}, succeeded()));
    // The program shifts 16 bits of 0xBEEF after selecting 0x42, so finding them in the register
    // proves that the scans reached the device.
    EXPECT_EQ(vb_get_bits(device->register_bits(0x42).data(), 0, 16), 0xBEEFu);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();

    // The device type's key-secure bit turns the optional procedure on.
    element()->get_bitfield()->set_option(PGMIO_BITFIELD::OPT_JAM_DEVICE_TYPE, 0xA0);
    EXPECT_TRUE(engage(PGM_OP_PROGRAM));
    EXPECT_THAT(posted(), ElementsAre(POSTED{209006, MSG_POST_INFO, "keys"},
                                      POSTED{209006, MSG_POST_INFO, "secured"}, succeeded()));
}

TEST_F(PLAIN_ROAD, ALockNotRegainedAfterTheFrequencyChangeIsNeverGivenBack)
{
    // The run gives up its handle lock around each frequency change and takes it back;
    // when taking it back fails, the run ends without unlocking a handle it does not hold.
    attach();
    give_program(jbc_assemble(R"(
        .format 2
        .note MAX_FREQUENCY "30000000"
        .note MIN_FREQUENCY "1000000"
        .note NOM_FREQUENCY "6000000"
        .action KEY_PROGRAM P
        .procedure P
            PSHL 8
            PSHL 0x42
            ISS
            RET
    )"),
                 0x20);
    // The run's locks: 1 at its start, 2 after the frequency is raised, 3 after it is restored.
    for (const u32 nth : {2u, 3u}) {
        SCOPED_TRACE(nth);
        board.faults().fail_call("scx_lock", SCX_ERR_NOT_RESPONDING, nth);
        EXPECT_FALSE(engage(PGM_OP_PROGRAM));
        // Looks through all recorded texts, so a success message is caught wherever it was posted.
        EXPECT_THAT(messages.texts(), Not(Contains(succeeded().text)));
        // An unlock without a matching lock, or a scan on a handle that is not locked, would show
        // here. Idle sessions show that the handles were still closed.
        EXPECT_EQ(board.sessions().unbalanced_unlocks(), 0u) << board.sessions().describe();
        EXPECT_EQ(board.sessions().scans_on_unlocked_handles(), 0u) << board.sessions().describe();
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

TEST_F(PLAIN_ROAD, AProgramRequestRunsTheActionsTheDeviceTypeNames)
{
    attach();
    // Each action prints its name; CONFIGURE fails with exit code 7 when asked to.
    const auto program = [](bool configure_fails) {
        std::string text = ".format 2\n";
        for (const char* action : {"CONFIGURE", "PROGRAM", "KEY_PROGRAM", "KEY_CONFIGURE", "ERASE", "BLANKCHECK",
                                   "VERIFY", "READ_CHECKSUM", "EXAMINE"})
            text += std::string(".action ") + action + " P_" + action + "\n";
        for (const char* action : {"CONFIGURE", "PROGRAM", "KEY_PROGRAM", "KEY_CONFIGURE", "ERASE", "BLANKCHECK",
                                   "VERIFY", "READ_CHECKSUM", "EXAMINE"}) {
            text += std::string(".procedure P_") + action + "\nPSTR \"" + action + "\"\nPRNT\n";
            // The && binds tighter than the ?:, so the exit with 7 goes to CONFIGURE alone and
            // only when asked for; the other procedures return normally.
            text += configure_fails && std::string(action) == "CONFIGURE" ? "PSHL 7\nEXIT\n" : "RET\n";
        }
        return jbc_assemble(text);
    };
    struct CASE {
        u32 mask;
        u32 device_type;
        u8 key_flags;
        bool configure_fails;
        std::vector<std::string> actions;  // printed, in order
        bool result;
    };
    // Erase goes before program, program before blank check, blank check before verify, and verify
    // before checksum. For a program request, 0x08 gives CONFIGURE, 0x04 PROGRAM and 0x20
    // KEY_PROGRAM, in that order, so 0x0C runs two. Bit 0x40 gives KEY_CONFIGURE when the key flag
    // is 1, even with 0x20 also set. A failing CONFIGURE keeps PROGRAM from running.
    const std::vector<CASE> cases = {
        {0x81, 0x0C, 0, false, {"ERASE"}, true},
        {0x07, 0x04, 0, false, {"PROGRAM"}, true},
        {0x01, 0x08, 0, false, {"CONFIGURE"}, true},
        {0x01, 0x0C, 0, false, {"CONFIGURE", "PROGRAM"}, true},
        {0x01, 0x0C, 0, true, {"CONFIGURE"}, false},
        {0x01, 0x24, 0, false, {"PROGRAM", "KEY_PROGRAM"}, true},
        {0x01, 0x60, 0, false, {"KEY_PROGRAM"}, true},
        {0x01, 0x60, 1, false, {"KEY_CONFIGURE"}, true},
        {0x01, 0x40, 1, false, {"KEY_CONFIGURE"}, true},
        {0x01, 0x40, 0, false, {}, false},  // no action does the program asked for
        {0x06, 0x0C, 0, false, {"BLANKCHECK"}, true},
        {0x22, 0x0C, 0, false, {"VERIFY"}, true},
        {0x20, 0x0C, 0, false, {"READ_CHECKSUM"}, true},
        {0x08, 0x0C, 0, false, {}, false},  // no action examines
        {0x100, 0x0C, 0, false, {}, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mask " << c.mask << " type " << c.device_type << " key "
                                          << int(c.key_flags) << (c.configure_fails ? " failing" : ""));
        give_program(program(c.configure_fails), c.device_type);
        // Set in each case, zero included, because the element is shared and would keep the flag
        // of an earlier case.
        element()->set_key_flags(c.key_flags);
        EXPECT_EQ(engage(c.mask), c.result);
        std::vector<std::string> printed;
        // Keeps the program's own output and drops errors and the success message, then cuts the
        // prefix so that bare action names remain.
        for (const POSTED& p : posted())
            if (p.id == 209005)
                printed.push_back(p.text.substr(std::string("Programming status: ").size()));
        EXPECT_EQ(printed, c.actions);
    }
}

TEST_F(PLAIN_ROAD, EachActionWritesItsLengthInSecondsToTheDebugLog)
{
    attach();
    std::string text = ".format 2\n";
    // The procedures do nothing but return, so the time measured comes from the clock step alone.
    for (const char* action : {"CONFIGURE", "PROGRAM", "KEY_PROGRAM", "KEY_CONFIGURE", "ERASE", "BLANKCHECK", "VERIFY",
                               "READ_CHECKSUM", "EXAMINE"})
        text += std::string(".action ") + action + " P_" + action + "\n.procedure P_" + action + "\nRET\n";
    const std::vector<u8> image = jbc_assemble(text);
    struct CASE {
        u32 mask;
        u32 device_type;
        u8 key_flags;
        const char* time_line;
    };
    // The wording does not follow the action one to one: the checksum and both key actions are
    // logged as "Programming time", while CONFIGURE has its own text.
    const std::vector<CASE> cases = {
        {PGM_OP_PROGRAM, 0x04, 0, "Programming time -- 3 seconds"},
        {PGM_OP_VERIFY, 0x04, 0, "Verifying time -- 3 seconds"},
        {PGM_OP_BLANK_CHECK, 0x04, 0, "Blank Check time -- 3 seconds"},
        {PGM_OP_PROGRAM, 0x08, 0, "Configuration time -- 3 seconds"},
        {0x20, 0x04, 0, "Programming time -- 3 seconds"},
        {PGM_OP_PROGRAM, 0x20, 0, "Programming time -- 3 seconds"},
        {PGM_OP_PROGRAM, 0x40, 1, "Programming time -- 3 seconds"},
        {PGM_OP_ERASE, 0x04, 0, "Erasing time -- 3 seconds"},
    };
    // From here on, reporting 100 moves the manual clock by ACTION_LENGTH, so each action appears
    // to last exactly 3 seconds.
    s_advance_at_end = &clock;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.time_line);
        give_program(image, c.device_type);
        element()->set_key_flags(c.key_flags);
        EXPECT_TRUE(engage(c.mask));
        EXPECT_THAT(posted(), ElementsAre(succeeded()));
        EXPECT_THAT(messages.debug_lines(), ::testing::Contains(c.time_line));
        // A zero would mean that the time was taken before the end was reported, or that a second
        // action was timed as well.
        EXPECT_THAT(messages.debug_lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("-- 0 seconds"))));
    }

    // The examine action is not a request of engage; its caller opens and locks the chain.
    messages.clear();
    give_program(image);
    programmer.set_percent_complete(0);  // as a new operation starts
    // The test does here what engage does for the other actions: create the context, open the
    // chain, lock it, run, then end. The steps depend on each other, so each is asserted before
    // the next.
    DORV_JBI_CONTEXT context(&programmer);
    ASSERT_NE(context.get_state(), nullptr);
    ASSERT_TRUE(context.open_chain(programmer.get_chain_id()));
    ASSERT_EQ(context.lock(), SCX_OK);
    EXPECT_TRUE(jam_examine(&context, element(), nullptr));
    // Must come before the idle check, since the context holds the chain open and locked until
    // then.
    context.end();
    // Examine shares its wording with the blank check, so the action number 6 is what tells the
    // two apart.
    EXPECT_THAT(messages.debug_lines(), ::testing::Contains("Blank Check time -- 3 seconds"));
    EXPECT_EQ(jam_last_action(), 6u);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

// A format-1 program that prints every DO_ variable the runner gave it.
std::vector<u8> echo_program()
{
    // The order of this list is the order of the printed names, and the expected strings in the
    // test below rely on it.
    static const char* const names[] = {
        "DO_ERASE",         "DO_BLANKCHECK", "DO_PROGRAM",     "DO_VERIFY",          "DO_SECURE",
        "DO_SECURE_ALL",    "DO_CONFIGURE",  "DO_BLANK_CHECK", "DO_READ_USERCODE",   "DO_READ_UES",
        "DO_INIT_CONFIGURATION", "DO_EXAMINE", "DO_REAL_TIME_ISP", "DO_KEY_SECURE", "DO_HALT_ON_CHIP_CC",
        "DO_PFL_AT_HIGH_SPEED"};
    // Each variable starts at 7, and a name is skipped only when its value is 0. A name missing
    // from the output therefore proves that the runner set it to 0, while one it left alone would
    // still be printed.
    std::string text = ".format 1\n";
    for (const char* name : names)
        text += std::string(".integer ") + name + " = 7\n";
    for (const char* name : names)
        text += std::string("PSHV ") + name + "\nJMPZ skip_" + name + "\nPSTR \"" + name + " \"\nskip_" + name + ":\n";
    // The names gather in one message that is posted once at the end. The full stop gives a line
    // to print even when all variables are 0.
    text += "PSTR \".\"\nPRNT\nPSHL 0\nEXIT\n";
    return jbc_assemble(text);
}

TEST_F(PLAIN_ROAD, TheRunnerHandsItsInitListToTheProgram)
{
    struct CASE {
        const char* what;
        u32 mask;
        u32 device_type;
        u8 options;
        bool halt_setting;
        std::string printed;  // the variables that are 1
    };
    // Set before attach, so the value is in place when the programmer takes the hardware, and it
    // holds for all cases.
    board.parameters().set("JtagClock", 24'000'000);
    attach();
    // The second and third cases expect the same text: the option bit 0x80 and the setting each
    // turn on the halt by themselves. A blank check turns on two variables with different
    // spellings, DO_BLANKCHECK and DO_BLANK_CHECK.
    const std::vector<CASE> cases = {
        {"checksum with real-time ISP", 0x20, 0, 0x02, false, "DO_REAL_TIME_ISP DO_PFL_AT_HIGH_SPEED ."},
        {"configure halting on the option", 0x01, 0x08, 0x80, false,
         "DO_CONFIGURE DO_READ_USERCODE DO_HALT_ON_CHIP_CC DO_PFL_AT_HIGH_SPEED ."},
        {"configure halting on the setting", 0x01, 0x08, 0x00, true,
         "DO_CONFIGURE DO_READ_USERCODE DO_HALT_ON_CHIP_CC DO_PFL_AT_HIGH_SPEED ."},
        {"erase with blank check", 0x84, 0, 0x00, false,
         "DO_ERASE DO_BLANKCHECK DO_BLANK_CHECK DO_PFL_AT_HIGH_SPEED ."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the halt setting of the third case, which would otherwise carry over into the
        // fourth.
        cfg_reset();
        if (c.halt_setting)
            cfg_set_value("HALT_ON_CHIP_CC", "on");
        // Written in each case, zero included, so the 0x80 of the second case cannot hide whether
        // the setting works in the third.
        element()->set_option_byte(c.options);
        give_program(echo_program(), c.device_type);
        EXPECT_TRUE(engage(c.mask));
        // The whole list is compared as one string, so an extra variable fails the case just as a
        // missing one does.
        EXPECT_THAT(posted(), ElementsAre(status(c.printed), succeeded()));
    }
}

}  // namespace
