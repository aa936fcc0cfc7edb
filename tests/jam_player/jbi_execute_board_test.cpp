// Byte-code programs run by jbi_execute on the virtual board: a flash-like memory is
// erased, programmed, blank-checked and verified; frequency control, stop, progress,
// waits and exports as the board and the host see them.
#include "jam_board_fixture.h"
#include "jam_memory_program_text.h"
#include "jam_test_memory.h"
#include "jbc_builder.h"

#include "virtual_board/vb_bits.h"

#include <gmock/gmock.h>

#include <thread>

using ::testing::ElementsAre;

namespace {

// Assembles byte-code programs, runs them with execute() and checks the memory, the board's log
// and counters, and the recorded messages. MEMORY_PROGRAMS puts the memory between two devices and
// runs the actions of one large program; PROGRAMS has a single device and short programs written
// in the tests. Both fixtures add their devices first and then call open(), which opens and locks
// the chain. The engine's status is the return value, while a program's EXIT shows in
// last_exit_code, so a failed verify still returns 0. MEMORY_ID must equal the literal that
// CHECK_ID compares with.
constexpr u32 MEMORY_ID = 0x0A5A5093;
// 1024 bytes are the 8192 bits of DATA, or eight pages of 1024 bits, which is why the page loops
// end at 7. A new size needs all three changed together.
constexpr u32 MEMORY_BYTES = 1024;

// TDI -> A (IR 4) -> memory (IR 8) -> C (IR 6) -> TDO.
const std::string MEMORY_PROGRAM = R"(
    .format 2
    .boolean_array DATA 8192 = @image compressed
    .boolean_array ONES 1024 = @ones
    .boolean_array PAGE 1024
    .integer I
    .action PROGRAM P_INIT P_ERASE DO_BLANKCHECK P_WRITE DO_VERIFY
    .action VERIFY V_INIT V_CHECK
    .action BLANKCHECK B_INIT B_CHECK
    .action ERASE E_INIT E_ERASE

    .procedure P_INIT
        CALL SETUP
        CALL CHECK_ID
        RET
    .procedure P_ERASE
        CALL ERASE_CHIP
        RET
    .procedure DO_BLANKCHECK optional
        CALL BLANK_ALL
        RET
    .procedure P_WRITE
        PSTR "Programming"
        PRNT
        CALL WRITE_ALL
        RET
    .procedure DO_VERIFY recommended
        CALL VERIFY_ALL
        RET
    .procedure V_INIT
        CALL SETUP
        CALL CHECK_ID
        RET
    .procedure V_CHECK
        CALL VERIFY_ALL
        RET
    .procedure B_INIT
        CALL SETUP
        CALL CHECK_ID
        RET
    .procedure B_CHECK
        CALL BLANK_ALL
        RET
    .procedure E_INIT
        CALL SETUP
        CALL CHECK_ID
        RET
    .procedure E_ERASE
        CALL ERASE_CHIP
        RET

    .procedure SETUP)" +
                                       std::string(JAM_MEMORY_PADDINGS) + R"(
        RET

    .procedure CHECK_ID
        PSHL 8
        PSHL 0x06
        ISS
        PSHL 32
        PSHL 0
        DSSC
        PSHL 0x0A5A5093
        EQU
        JMPZ bad_id
        RET
    bad_id:
        PSTR "Unexpected ID code"
        PRNT
        PSHL 6
        EXIT

    .procedure WAIT_READY
    poll:
        PSHL 8
        PSHL 0x13
        ISS
        PSHL 8
        PSHL 0
        DSSC
        PSHL 1
        AND
        JMPZ ready
        PSHL 50
        PSHL 0
        WAIT IDLE IDLE
        JMP poll
    ready:
        RET

    .procedure ERASE_CHIP
        PSHL 8
        PSHL 0x14
        ISS
        PSHL 8
        PSHL 0xE5
        DSS
        PSHL 0
        PSHL 100
        WAIT IDLE IDLE
        CALL WAIT_READY
        RET

    .procedure ADDRESS_ZERO
        PSHL 8
        PSHL 0x10
        ISS
        PSHL 32
        PSHL 0
        DSS
        RET

    .procedure WRITE_ALL
        CALL ADDRESS_ZERO
)" + jam_memory_page_loop(0x11, "write_page", 7) + JAM_MEMORY_WRITE_PAGE + R"(
        RET

    .procedure VERIFY_ALL
        CALL ADDRESS_ZERO
)" + jam_memory_page_loop(0x12, "verify_page", 7) + R"(
        PSHL 1024
        PSHL 0
        PSHL 0
        DSC PAGE PAGE
        PSHL 1024
        PSHL 0
        PSHV I
        PSHL 1024
        MULT
        PSHL 0
        CMPA PAGE DATA ONES
        JMPZ verify_failed
        NEXT I
        RET
    verify_failed:
        PSTR "Verify failed at page "
        PSHV I
        PINT
        PRNT
        PSHL 11
        EXIT

    .procedure BLANK_ALL
        CALL ADDRESS_ZERO
)" + jam_memory_page_loop(0x12, "blank_page", 7) + R"(
        PSHL 1024
        PSHL 0
        PSHL 0
        DSC PAGE PAGE
        PSHL 1024
        PSHL 0
        PSHL 0
        PSHL 0
        CMPA PAGE ONES ONES
        JMPZ not_blank
        NEXT I
        RET
    not_blank:
        PSTR "Not blank at page "
        PSHV I
        PINT
        PRNT
        PSHL 9
        EXIT
)";

// A fixed pattern in which a misplaced page or byte is likely to show. Byte 0 is 0xFF, the same as
// erased, but byte 1 is 7, so a blank check of this image already fails at page 0.
std::vector<u8> test_image()
{
    std::vector<u8> image(MEMORY_BYTES);
    for (u32 i = 0; i < MEMORY_BYTES; ++i)
        image[i] = static_cast<u8>((i * 7) ^ (i >> 3) ^ (i % 5 == 0 ? 0xFF : 0x00));
    return image;
}

class MEMORY_PROGRAMS : public JAM_BOARD_TEST {
protected:
    void SetUp() override
    {
        JAM_BOARD_TEST::SetUp();
        // The IR lengths 4 here and 6 for C must agree with IPO 4 and IPR 6 in
        // JAM_MEMORY_PADDINGS; otherwise the memory's instructions would land shifted in the scan.
        board.add_basic_device("A", 4, 0x0A000093u);
        board.add_device(memory);
        board.add_basic_device("C", 6, 0x0C000093u);
        open();
        // The 128 bytes of ones fill one page of 1024 bits. The program uses them twice: as the
        // mask that makes CMPA compare every bit, and as the expected content of a blank page.
        image = jbc_assemble(MEMORY_PROGRAM, {{"image", test_image()}, {"ones", std::vector<u8>(128, 0xFF)}});
    }

    std::vector<std::string> texts() const { return messages.texts(); }

    JAM_TEST_MEMORY memory{MEMORY_ID, MEMORY_BYTES, 2000, 50000};
    std::vector<u8> image;
};

TEST_F(MEMORY_PROGRAMS, ProgramErasesChecksWritesAndVerifies)
{
    // The memory starts neither blank nor programmed, so the erase has to work before the blank
    // check and the writes can succeed.
    memory.memory().assign(MEMORY_BYTES, 0x3C);
    // DO_BLANKCHECK is marked optional in the program, so the run asks for it by name. Had the
    // erase left a bit at 0, the program would leave through not_blank before writing.
    ASSERT_EQ(execute(image, "PROGRAM", {"DO_BLANKCHECK=1"}), 0);
    EXPECT_EQ(last_exit_code, 0);
    EXPECT_EQ(memory.memory(), test_image());
    EXPECT_EQ(memory.erases(), 1u);
    EXPECT_EQ(memory.pages_written(), 8u);
    EXPECT_EQ(memory.refused(), 0u);
    // The blank check and the verify print on failure only, which leaves the text of P_WRITE as
    // the single message of a good run.
    EXPECT_THAT(texts(), ElementsAre("Programming status: Programming"));
    EXPECT_TRUE(board.sessions().idle() == false);  // the caller's lock and handle stay
}

TEST_F(MEMORY_PROGRAMS, ActionsAgainstTheMemoryAsItIs)
{
    struct CASE {
        const char* what;
        std::function<void(std::vector<u8>&)> prepare;
        const char* action;
        // The code as jbi_execute reports it, not the number in the program text: verify_failed
        // exits with 11 and is seen here as 6, not_blank exits with 9 and is seen as 5.
        i32 exit_code;
        std::vector<std::string> texts;
    };
    // The changed byte is 3 * 128 + 17 = 401, and a page holds 128 bytes, hence page 3 in the
    // message. Flipping one bit with XOR makes a mismatch certain whatever the image holds there.
    const std::vector<CASE> cases = {
        {"verify of a good memory", [](std::vector<u8>& m) { m = test_image(); }, "VERIFY", 0, {}},
        {"verify finds a changed byte", [](std::vector<u8>& m) { m = test_image(); m[3 * 128 + 17] ^= 0x10; },
         "VERIFY", 6, {"Programming status: Verify failed at page 3"}},
        {"blank check of an erased memory", [](std::vector<u8>& m) { m.assign(MEMORY_BYTES, 0xFF); }, "BLANKCHECK",
         0, {}},
        {"blank check of a programmed memory", [](std::vector<u8>& m) { m = test_image(); }, "BLANKCHECK", 5,
         {"Programming status: Not blank at page 0"}},
        {"erase", [](std::vector<u8>& m) { m = test_image(); }, "ERASE", 0, {}},
    };
    for (const CASE& c : cases) {
        messages.clear();
        c.prepare(memory.memory());
        // Taken after prepare, so that verify and blank check can be shown to leave the contents
        // alone, even when they find a fault. ERASE is the one action here that may change them.
        const std::vector<u8> before = memory.memory();
        ASSERT_EQ(execute(image, c.action), 0) << c.what;
        EXPECT_EQ(last_exit_code, c.exit_code) << c.what;
        EXPECT_EQ(texts(), c.texts) << c.what;
        if (std::string(c.action) == "ERASE")
            EXPECT_EQ(memory.memory(), std::vector<u8>(MEMORY_BYTES, 0xFF)) << c.what;
        else
            EXPECT_EQ(memory.memory(), before) << c.what;
    }
}

TEST_F(MEMORY_PROGRAMS, AnotherDeviceInThePlaceOfTheMemoryIsRefused)
{
    // Same size and same neighbours as the fixture's memory but another ID code, so CHECK_ID is
    // what tells them apart.
    JAM_TEST_MEMORY other(0x0B0B0093u, MEMORY_BYTES, 0, 0);
    VB_BOARD other_board;
    other_board.add_basic_device("A", 4, 0x0A000093u);
    other_board.add_device(other);
    other_board.add_basic_device("C", 6, 0x0C000093u);
    // The fixture's context is closed here, and TearDown skips its own closing once the pointer is
    // null. Its board stays registered as hardware 7, so the second board takes 8.
    context->end();
    context.reset();
    SCX_HARDWARE_REGISTRATION hw(8, "USB-Vextor [USB-1]", other_board);
    DORV_PROGRAMMER p;
    ASSERT_TRUE(p.set_hardware(8));
    DORV_JBI_CONTEXT ctx(&p);
    ASSERT_TRUE(ctx.open_chain(p.get_chain_id()));
    ASSERT_EQ(ctx.lock(), 0);
    // The list of init strings ends with a null pointer; here it is empty. execute() adds the same
    // terminator for the other tests.
    const char* init[] = {nullptr};
    i32 error_address = -1;
    i32 exit_code = -1;
    EXPECT_EQ(jbi_execute(ctx.get_state(), image.data(), static_cast<u32>(image.size()), "PROGRAM", init,
                          &error_address, &exit_code, nullptr),
              0);
    // The program leaves with EXIT 6 from bad_id, reported as 2. P_INIT runs before P_ERASE, so
    // the foreign device must not have been erased.
    EXPECT_EQ(exit_code, 2);
    EXPECT_EQ(other.erases(), 0u);
    EXPECT_THAT(texts(), ElementsAre("Programming status: Unexpected ID code"));
    ctx.end();
}

TEST_F(MEMORY_PROGRAMS, ScansAreBatchedIntoFewClientCalls)
{
    // open() has already talked to the board. Clearing the counters and the log leaves just the
    // calls of the run to be counted against the limits below, which are ceilings and not exact
    // numbers.
    board.reset_counters();
    board.log().clear();
    ASSERT_EQ(execute(image, "PROGRAM"), 0);
    const u64 round_trips = board.counters().round_trips;
    // Captures and the busy polls flush; the eight pages themselves go out together.
    EXPECT_LE(board.log().count("scx_any_sequence"), 40u);
    EXPECT_LE(round_trips, 45u);
    EXPECT_EQ(memory.memory(), test_image());
}

TEST_F(MEMORY_PROGRAMS, ARunOpensWithAResetAndSixteenIdleClocks)
{
    // Without this the log would begin with the calls made by open(), and the first two entries
    // would not be those of the run.
    board.log().clear();
    ASSERT_EQ(execute(image, "VERIFY"), 0);
    const auto functions = board.log().functions();
    ASSERT_GE(functions.size(), 3u);
    EXPECT_EQ(functions[0], "scx_test_logic_reset");
    EXPECT_EQ(functions[1], "scx_run_test_idle");
    EXPECT_EQ(board.log().calls("scx_run_test_idle")[0]->args.at(0), 16u);
}

TEST_F(MEMORY_PROGRAMS, ProgressReachesTheHostAndAStopEndsTheRun)
{
    // Static because the progress function is a lambda without captures; it can reach a static
    // variable but not a local one. It outlives the test body, so it is emptied before use.
    static std::vector<unsigned int> percents;
    percents.clear();
    programmer.set_progress_func([](unsigned int p) { percents.push_back(p); });
    unsigned int meter = 0;
    programmer.set_external_progress_meter(&meter);
    ASSERT_EQ(execute(image, "PROGRAM"), 0);
    ASSERT_FALSE(percents.empty());
    // The host must not see progress go backwards; equal values in a row are allowed. The external
    // meter has to end on the last value reported.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(meter, percents.back());
    const unsigned int first_run_end = percents.back();

    // The second run of the action, on the memory as the first found it, knows its
    // length.
    percents.clear();
    // Clears the progress of the first run so that the percentages start afresh. The length
    // learned from that run survives, which is why this run can end higher than the first.
    dorv_progress_reset_for_tests();
    memory.memory().assign(MEMORY_BYTES, 0xFF);
    ASSERT_EQ(execute(image, "PROGRAM"), 0);
    ASSERT_FALSE(percents.empty());
    EXPECT_GT(percents.back(), first_run_end);
    EXPECT_GE(percents.back(), 90u);

    // The stop is already set when the run starts, so the first check of the interpreter ends it.
    // pages_written() keeps counting over the runs, so the difference is compared.
    programmer.set_user_stop(true);
    const u32 pages = memory.pages_written();
    EXPECT_EQ(execute(image, "PROGRAM"), JBI_USER_ABORT);
    EXPECT_LT(memory.pages_written() - pages, 8u);  // cut short within 100 instructions
    // execute() presets the address to -1, so a value from 0 up shows that the engine recorded
    // where it stopped.
    EXPECT_GE(last_error_address, 0);
    programmer.set_user_stop(false);
}

TEST_F(MEMORY_PROGRAMS, ShortImagesTouchNothing)
{
    board.log().clear();
    // The first 52 bytes alone make an unusable image, refused before any client call. The log is
    // read before the next run, so the claim of no calls covers this image only; the unknown
    // action is checked by its status.
    EXPECT_EQ(execute(std::vector<u8>(image.begin(), image.begin() + 52), "PROGRAM"), JBI_IO_ERROR);
    EXPECT_EQ(board.log().size(), 0u);
    EXPECT_EQ(execute(image, "NO_SUCH_ACTION"), JBI_ACTION_NOT_FOUND);
}

// ---------------------------------------------------------------- on a single device

class PROGRAMS : public JAM_BOARD_TEST {
protected:
    // With one device on the chain the programs need no paddings. Instruction 0x42 selects a
    // 16-bit register, where the tests can read back what a program scanned in.
    void SetUp() override
    {
        JAM_BOARD_TEST::SetUp();
        device = &board.add_basic_device("A", 8, 0x0A000093u);
        device->add_register(0x42, 16);
        open();
    }
    VB_BASIC_DEVICE* device = nullptr;
};

// Builds a KEY_PROGRAM action that prints, then scans 0xBEEF into register 0x42. notes goes before
// the action and needs no final line break; tail has to end the procedure, with an EXIT or with an
// instruction that fails.
std::vector<u8> key_program(const std::string& notes, const std::string& tail)
{
    return jbc_assemble(".format 2\n" + notes + R"(
        .action KEY_PROGRAM P
        .procedure P
        PSTR "keys"
        PRNT
        PSHL 8
        PSHL 0x42
        ISS
        PSHL 16
        PSHL 0xBEEF
        DSS
        )" + tail + "\n");
}

// The notes give hertz, the client parameter takes kilohertz: 6000000 here becomes 6000 in
// Set_TCK_Frequency_KHz.
const char* const FREQUENCY_NOTES = R"(
    .note MAX_FREQUENCY "30000000"
    .note MIN_FREQUENCY "1000000"
    .note NOM_FREQUENCY "6000000"
)";

TEST_F(PROGRAMS, KeyProgrammingSetsAndRestoresTheFrequency)
{
    ASSERT_EQ(execute(key_program(FREQUENCY_NOTES, "PSHL 0\nEXIT"), "KEY_PROGRAM"), 0);
    EXPECT_EQ(last_exit_code, 0);
    // The order counts: the frequency is set, then control is switched on, and the closing 0
    // switches it off again after the program.
    EXPECT_THAT(board.parameters().history(),
                ElementsAre(std::pair<std::string, u32>("Set_TCK_Frequency_KHz", 6000),
                            std::pair<std::string, u32>("Set_TCK_Frequency_Control", 1),
                            std::pair<std::string, u32>("Set_TCK_Frequency_Control", 0)));
    // The key data went out before the frequency was given back.
    const auto& entries = board.log().entries();
    // Both indexes are overwritten at each match and so end on the last one. The last
    // scx_set_parameter is the one that gives the frequency back, and a scan logged after it would
    // have run without control.
    size_t last_sequence = 0;
    size_t restore = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].function == "scx_any_sequence")
            last_sequence = i;
        if (entries[i].function == "scx_set_parameter")
            restore = i;
    }
    EXPECT_LT(last_sequence, restore);
    // Read from the device itself, so the scan is known to have arrived and not just to have been
    // sent.
    EXPECT_EQ(vb_get_bits(device->register_bits(0x42).data(), 0, 16), 0xBEEFu);
    // With frequency control the print takes its plain form.
    ASSERT_EQ(messages.records().size(), 1u);
    EXPECT_EQ(messages.records()[0].id, 209006u);
    EXPECT_EQ(messages.records()[0].text, "keys");
    EXPECT_EQ(board.sessions().handles().size(), 1u);
}

TEST_F(PROGRAMS, KeyProgrammingWithoutControlChangesNoParameter)
{
    struct CASE {
        const char* what;
        std::string notes;
    };
    const std::vector<CASE> cases = {
        {"no MIN_FREQUENCY", ".note MAX_FREQUENCY \"3\"\n.note NOM_FREQUENCY \"2\""},
        {"control not needed", std::string(FREQUENCY_NOTES) + ".note NEED_FREQUENCY_CONTROL \"0\""},
    };
    // The history is not cleared between runs, so it stays empty only if no case sets a parameter.
    // The run with NOM_FREQUENCY 0 adds entries and therefore has to come after the loop.
    for (const CASE& c : cases) {
        ASSERT_EQ(execute(key_program(c.notes, "PSHL 0\nEXIT"), "KEY_PROGRAM"), 0) << c.what;
        EXPECT_TRUE(board.parameters().history().empty()) << c.what;
    }
    // A nominal frequency of 0 sets no frequency and never switches control on: both the opening
    // and the closing call write 0.
    ASSERT_EQ(execute(key_program(".note MAX_FREQUENCY \"3\"\n.note MIN_FREQUENCY \"1\"\n.note NOM_FREQUENCY \"0\"",
                                  "PSHL 0\nEXIT"),
                      "KEY_PROGRAM"),
              0);
    EXPECT_THAT(board.parameters().history(),
                ElementsAre(std::pair<std::string, u32>("Set_TCK_Frequency_Control", 0),
                            std::pair<std::string, u32>("Set_TCK_Frequency_Control", 0)));
}

TEST_F(PROGRAMS, AFailingKeyProgramKeepsItsStatusAndRestores)
{
    // DIV with 0 on top of the stack fails after the key data. The switch back to 0 still happens,
    // and its success must not replace the status of the failed program.
    EXPECT_EQ(execute(key_program(FREQUENCY_NOTES, "PSHL 1\nPSHL 0\nDIV"), "KEY_PROGRAM"), JBI_DIVIDE_BY_ZERO);
    ASSERT_EQ(board.parameters().history().size(), 3u);
    EXPECT_EQ(board.parameters().history().back(), (std::pair<std::string, u32>("Set_TCK_Frequency_Control", 0)));

    // Now the client refuses a parameter call. The program itself would exit with 0, so the
    // failure status comes from the frequency control alone, and the user is told why.
    board.faults().fail_call("scx_set_parameter", SCX_ERR_NOT_RESPONDING, 1);
    messages.clear();
    EXPECT_EQ(execute(key_program(FREQUENCY_NOTES, "PSHL 0\nEXIT"), "KEY_PROGRAM"), JBI_JTAG_CLIENT_FAILURE);
    EXPECT_THAT(messages.texts(), ::testing::Contains("Current hardware doesn't support security key programming"));
    // The handle is locked again for the caller whatever failed, once.
    EXPECT_TRUE(state()->lock.held());
    ASSERT_EQ(board.sessions().handles().size(), 1u);
    EXPECT_EQ(board.sessions().handles().begin()->second.lock_count, 1u);
}

TEST_F(PROGRAMS, AFailureOfTheLastFlushFailsTheRun)
{
    // The one scan captures nothing and no wait follows it, so it is still queued when the program
    // reaches EXIT 0. Its error comes up in the flush at the end and has to override the good
    // exit.
    const auto image = jbc_assemble(R"(
        .format 1
        PSHL 8
        PSHL 0x42
        ISS
        PSHL 0
        EXIT
    )");
    board.faults().fail_call("scx_any_sequence", SCX_ERR_NOT_RESPONDING, 1);
    EXPECT_EQ(execute(image), JBI_JTAG_CLIENT_FAILURE);
}

TEST_F(PROGRAMS, WaitsDelayOnTheBoardAndExportsReachThePinAndTheHook)
{
    static std::vector<std::string> exported;
    exported.clear();
    // The hook has no captures either, hence the static list. It turns each call into one text:
    // KEY with bits 0 to 7 and the value 0x5A gives "KEY 0 7 90", and " user" would follow if the
    // user pointer were set.
    state()->export_hook = [](const char* name, const u8* data, i32 right, i32 left, void* user) {
        exported.push_back(std::string(name) + " " + std::to_string(right) + " " + std::to_string(left) + " " +
                           std::to_string(vb_get_bits(data, 0, 8)) + (user == nullptr ? "" : " user"));
    };
    const auto image = jbc_assemble(R"(
        .format 1
        .boolean_array KEY 8 = 0x5A
        PSHL 1
        EXPT "SET_NCS"
        PSHL 0
        PSHL 1500
        WAIT IDLE IDLE
        PSHL 7
        PSHL 0
        EXPV KEY
        PSHL 0
        EXIT
    )");
    const u64 before = board.now_ns();
    ASSERT_EQ(execute(image), 0);
    // 1500 microseconds are 1500000 ns. The scans and clocks of the run may add board time, so
    // this is a lower limit, while the single scx_delay call below is checked exactly.
    EXPECT_GE(board.now_ns() - before, 1500000u);
    ASSERT_EQ(board.log().count("scx_delay"), 1u);
    EXPECT_EQ(board.log().calls("scx_delay")[0]->args.at(0), 1500u);
    // EXPT "SET_NCS" with 1 raises the pin bit of mask 8. It does not appear in the hook's list,
    // which holds the array export only.
    EXPECT_EQ(board.pins() & 8u, 8u);
    EXPECT_THAT(exported, ElementsAre("KEY 0 7 90"));
}

// A WAIT of 2^31 idle clocks (bit 31 set: an unsigned count, not an error) reaches the
// board whole, while the player's queues keep their first size.
TEST_F(PROGRAMS, ALongWaitClocksTheBoardWithoutGrowingTheQueues)
{
    const auto image = jbc_assemble(R"(
        .format 1
        PSHL 0x80000000
        PSHL 0
        WAIT IDLE DRPAUSE
        PSHL 0
        EXIT
    )");
    ASSERT_EQ(execute(image), 0);
    EXPECT_EQ(last_exit_code, 0);
    // The opening reset's 16, the wait, and the clock that leaves IDLE for DRPAUSE.
    EXPECT_EQ(device->rti_clocks(), 16u + 0x80000000u + 1u);
    EXPECT_EQ(board.tap(0).state(), VB_TAP_STATE::PAUSE_DR);
    EXPECT_EQ(state()->queue_capacity, DORV_JBI_STATE::INITIAL_QUEUE_BITS);
}

// A stop request ends a program in its wait, whatever the state it waits in, long
// before the clocks or microseconds it asked for.
struct STOPPED_WAIT {
    const char* state;
    // Each case sets either cycles or microseconds and leaves the other 0; the test skips the
    // limit for the one that is 0.
    u32 cycles;
    u32 microseconds;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const STOPPED_WAIT& c, std::ostream* os) { *os << c.state; }

class STOPPED_WAITS : public PROGRAMS, public ::testing::WithParamInterface<STOPPED_WAIT> {};

TEST_P(STOPPED_WAITS, AStopFromAnotherThreadEndsALongWait)
{
    const STOPPED_WAIT c = GetParam();
    const std::string code = ".format 1\nPSHL " + std::to_string(c.cycles) + "\nPSHL " +
                             std::to_string(c.microseconds) + "\nWAIT " + c.state + " " + c.state +
                             "\nPSHL 0\nEXIT\n";
    const auto image = jbc_assemble(code);
    // The host's stop lands before the wait: the program is far shorter than the
    // hundred instructions between the interpreter's own stop checks.
    std::thread host([this] { programmer.set_user_stop(true); });
    // Joining before the run makes the result repeatable: the flag is set from another thread, yet
    // is certain to be there when the WAIT begins.
    host.join();
    const u64 tck_before = board.counters().tck_cycles;
    const u64 ns_before = board.now_ns();
    EXPECT_EQ(execute(image), JBI_USER_ABORT);
    programmer.set_user_stop(false);
    if (c.cycles != 0) {
        // A wait that ran to its end would have clocked at least c.cycles, so a smaller count
        // proves that it was cut short and not stopped afterwards.
        EXPECT_LT(board.counters().tck_cycles - tck_before, u64{c.cycles});
    }
    if (c.microseconds != 0) {
        // Widened before the multiplication: 0xFFFFFFFF microseconds are about 4.29e12 ns, far
        // more than 32 bits hold.
        EXPECT_LT(board.now_ns() - ns_before, u64{c.microseconds} * 1000);
    }
    EXPECT_EQ(state()->queue_capacity, DORV_JBI_STATE::INITIAL_QUEUE_BITS);
}

// Four cases wait by clocks, one in each state a WAIT can name here, and the last waits by time,
// which has to notice the stop as well.
INSTANTIATE_TEST_SUITE_P(EveryStableState, STOPPED_WAITS,
                         ::testing::Values(STOPPED_WAIT{"IDLE", 0xFFFFFFFFu, 0}, STOPPED_WAIT{"DRPAUSE", 0xFFFFFFFFu, 0},
                                           STOPPED_WAIT{"IRPAUSE", 0xFFFFFFFFu, 0},
                                           STOPPED_WAIT{"RESET", 0xFFFFFFFFu, 0},
                                           STOPPED_WAIT{"IDLE", 0, 0xFFFFFFFFu}));

}  // namespace
