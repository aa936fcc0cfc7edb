// VANQ2 configuration devices end to end: a host chain, engage in mode 2, the
// device models on the board. Each case checks the messages in order, the result,
// what the devices hold afterwards and that nothing is left open.
#include "cpld_rig.h"
#include "support/posted_texts.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

// Drives VANQ2 configuration devices through complete runs of a CPLD_RIG. A test adds device
// models to the chain, writes a programming file for a chain index, arms a fault if it needs one,
// and then engages. Some tests hook on_progress, which is called while engage is running, to
// change a device or stop the run at a known point of a pass. Afterwards the posted texts, the
// words held by the models and their counters tell which steps ran. Files are given by chain index
// from 0, while the messages number devices from 1.
constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Joins eight bytes into one word, lowest byte first: bytes 01 02 followed by six zeros give
// 0x0201. Word w starts at byte w * 8, so word 100 starts at byte 800. An index beyond the image
// throws from at().
u64 word_of(const std::vector<u8>& image, u32 w)
{
    u64 value = 0;
    for (u32 b = 0; b < 8; ++b)
        value |= u64{image.at(static_cast<size_t>(w) * 8 + b)} << (8 * b);
    return value;
}

// Two VANQ2 around a device in bypass, both asked to program and verify.
struct TWO_DEVICES {
    // The initialisers add the devices in the order of the chain: index 0, the bypassed device at
    // 1, then index 2. The files therefore go to 0 and 2, and the messages speak of devices 1 and
    // 3.
    explicit TWO_DEVICES(u32 operations = PROGRAM_VERIFY, u32 option_byte = 0)
        : first(rig.add_vanq2("VQ2-C64")), other(rig.add_other("GEN-X8")), second(rig.add_vanq2("VQ2-C64L"))
    {
        rig.write_file(0, 1, operations, 0, option_byte);
        rig.write_file(2, 2, operations, 0, option_byte);
    }
    // Must stay the first member. Members are initialised in declaration order, and the references
    // below are bound to models that the rig creates.
    CPLD_RIG rig;
    VB_VANQ2_MODEL& first;
    VB_BASIC_DEVICE& other;
    VB_VANQ2_MODEL& second;
};

TEST(CpldEngage, TwoDevicesAndABypassedOneAreProgrammedAndVerified)
{
    // The option byte 1 asks for the start of the FPGA, which configurations_initiated() counts
    // further down.
    TWO_DEVICES t(PROGRAM_VERIFY, 1);
    EXPECT_TRUE(t.rig.engage());

    EXPECT_EQ(t.rig.texts_between(),
              (TEXTS{"Device 1 contains JTAG ID code 0x0C264EFF", "Device 3 contains JTAG ID code 0x0C265EFF",
                     "Device 1 silicon ID is VQD02", "Device 3 silicon ID is VQD12",
                     "Erasing VANQ2 configuration device(s)", "Programming device(s)",
                     "Performing verification on device(s)", "Successfully performed operation(s)"}));
    // The arrays hold the files, with the completion bit cleared by the end step.
    EXPECT_EQ(t.first.image(), t.rig.programmed_image(0));
    EXPECT_EQ(t.second.image(), t.rig.programmed_image(2));
    // One scan per word, and word 0 once more at the end.
    EXPECT_EQ(t.first.words_programmed(), CPLD_RIG::WORDS + 1);
    // WORDS is 26496, so the count is 26497: the end step writes word 0 a second time.
    EXPECT_EQ(t.second.words_programmed(), CPLD_RIG::WORDS + 1);
    EXPECT_EQ(t.first.erases(), 1u);
    EXPECT_FALSE(t.first.in_isp());
    EXPECT_FALSE(t.second.in_isp());
    // The option asks for the FPGA behind each device to be started.
    EXPECT_EQ(t.first.configurations_initiated(), 1u);
    EXPECT_EQ(t.second.configurations_initiated(), 1u);
    // All ones is the JTAG BYPASS instruction, so the device in the middle must have seen nothing
    // else.
    for (u64 instruction : t.other.instruction_history())
        EXPECT_EQ(instruction, 0xFFu);
    ASSERT_FALSE(t.rig.progress.empty());
    EXPECT_EQ(t.rig.progress.back(), 100u);
    EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
}

TEST(CpldEngage, ProgressOfTheProgramPassReaches100AtTheLastWord)
{
    // Program alone, so that no verify pass adds a second run of percentages.
    TWO_DEVICES t(PGM_OP_PROGRAM);
    std::vector<u32> written_at;
    // Notes the word count at the first 100 and ignores later ones. The vector serves as an
    // optional value: empty means that 100 was not reached.
    t.rig.on_progress = [&](u32 percent) {
        if (percent == 100 && written_at.empty())
            written_at.push_back(t.first.words_programmed());
    };
    EXPECT_TRUE(t.rig.engage());
    ASSERT_EQ(written_at.size(), 1u);
    // 26496 and not 26497: the 100 belongs to the pass over the array and comes before the end
    // step writes word 0 again.
    EXPECT_EQ(written_at.front(), CPLD_RIG::WORDS);
    // Every percentage of the pass in order, each once.
    const auto start = std::find(t.rig.progress.begin(), t.rig.progress.end(), 1u);
    ASSERT_NE(start, t.rig.progress.end());
    // Cuts out the stretch from the first 1 to the first 100. The + 1 takes in the 100 itself and
    // needs that 100 to be found.
    std::vector<u32> pass(start, std::find(start, t.rig.progress.end(), 100u) + 1);
    std::vector<u32> expected;
    for (u32 p = 1; p <= 100; ++p)
        expected.push_back(p);
    // A skipped, repeated or reordered percentage makes the vectors differ.
    EXPECT_EQ(pass, expected);
}

TEST(CpldEngage, AFlippedBitInDeviceTwoFailsVerifyAndLeavesWordZero)
{
    TWO_DEVICES t(PROGRAM_VERIFY, 1);
    bool programmed = false;
    t.rig.on_progress = [&](u32 percent) {
        // The verify pass starts from 0 after the program pass reached 100.
        if (percent == 100)
            programmed = true;
        else if (percent == 0 && programmed) {
            // Flips bit 17 after programming is complete and before the word is read back. XOR
            // would restore the bit if applied twice, so the flag is dropped at once and further
            // reports of 0 in this pass change nothing.
            t.second.set_word(5000, t.second.word(5000) ^ (1ull << 17));
            programmed = false;
        }
    };
    EXPECT_FALSE(t.rig.engage());
    const TEXTS texts = t.rig.texts_between();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(TEXTS(texts.end() - 3, texts.end()),
              (TEXTS{"Performing verification on device(s)", "Verify failure on device number 3", "Operation failed"}));
    // The fault is in one device, and the other must not be blamed for it.
    EXPECT_FALSE(contains(texts, "Verify failure on device number 1"));
    // Word 0 keeps the completion bit of the file; the FPGAs are not started.
    EXPECT_EQ(t.first.word(0), word_of(t.rig.image(0), 0));
    // The end step, which would clear the completion bit in word 0, is skipped after the failed
    // verify, so both devices still hold the file's own word 0.
    EXPECT_EQ(t.second.word(0), word_of(t.rig.image(2), 0));
    // The option byte asked for the start, yet a failed verify holds it back for both devices,
    // including the one that passed.
    EXPECT_EQ(t.first.configurations_initiated(), 0u);
    EXPECT_EQ(t.second.configurations_initiated(), 0u);
    EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
}

// Without programming in the run a device holds the completion bit cleared. Verify
// reads every word it judges: a stale word where the file is blank fails it as one in
// the file's data does.
TEST(CpldEngage, VerifyOnlyExpectsTheCompletionBitClearedAndReadsEveryWord)
{
    constexpr u32 BLANK_FIRST = 10000, BLANK_WORDS = 3000;  // words the file leaves erased
    // Lies far outside the array, so it cannot be mistaken for a word to spoil.
    constexpr u32 NONE = ~0u;
    struct CASE {
        const char* what;
        bool completion_cleared;
        u32 stale_word;
        bool result;
    };
    // The file has the completion bit set and verify expects it cleared, so a device holding the
    // exact file fails. The stale words are 11234, inside the blank range 10000 to 12999, and 700,
    // outside it.
    const CASE cases[] = {
        {"programmed device", true, NONE, true},
        {"device never completed", false, NONE, false},
        {"a stale word where the file is blank", true, BLANK_FIRST + 1234, false},
        {"a stale word in the file's data", true, 700, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CPLD_RIG rig;
        VB_VANQ2_MODEL& device = rig.add_vanq2();
        rig.write_file(0, 3, PGM_OP_VERIFY);
        // Takes the image just written as a base, blanks its middle and writes it back for the
        // same chain index, so the file has both data and an erased stretch.
        std::vector<u8> bytes = rig.image(0);
        std::fill(bytes.begin() + BLANK_FIRST * 8, bytes.begin() + (BLANK_FIRST + BLANK_WORDS) * 8, 0xFF);
        rig.write_image(0, bytes, u64{CPLD_RIG::WORDS} * 64, PGM_OP_VERIFY);
        // programmed_image is the file with the completion bit cleared, as a finished run leaves
        // it; image is the file as it stands.
        const std::vector<u8> held = c.completion_cleared ? rig.programmed_image(0) : rig.image(0);
        for (u32 w = 0; w < CPLD_RIG::WORDS; ++w)
            device.set_word(w, word_of(held, w));
        // Guards the setup: if word 11234 were not erased here, the blank-range case would test
        // ordinary data.
        ASSERT_EQ(device.word(BLANK_FIRST + 1234), ~u64{0});
        if (c.stale_word != NONE)
            device.set_word(c.stale_word, 0x1234);
        EXPECT_EQ(rig.engage(), c.result);
        const TEXTS texts = rig.texts_between();
        EXPECT_TRUE(contains(texts, "Performing verification on device(s)"));
        if (c.result) {
            EXPECT_EQ(texts.back(), "Successfully performed operation(s)");
        } else {
            ASSERT_GE(texts.size(), 2u);
            EXPECT_EQ(TEXTS(texts.end() - 2, texts.end()),
                      (TEXTS{"Verify failure on device number 1", "Operation failed"}));
        }
        // Verify must leave the array alone, whether it passes or fails.
        EXPECT_EQ(device.words_programmed(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(CpldEngage, ExamineReadsTheArrayWithTheCompletionBitSet)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& device = rig.add_vanq2();
    rig.write_file(0, 4, PGM_OP_EXAMINE);
    // The device holds the completion bit cleared, as after a finished run, while the result is
    // compared with the file, where it is set. Examine therefore has to put the bit back.
    const std::vector<u8> held = rig.programmed_image(0);
    for (u32 w = 0; w < CPLD_RIG::WORDS; ++w)
        device.set_word(w, word_of(held, w));
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(contains(rig.texts_between(), "Examining devices"));
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    // The lines below go through the pointer, so a missing bitfield must end the test here.
    ASSERT_NE(bitfield, nullptr);
    EXPECT_EQ(bitfield->name(), "Programmer");
    ASSERT_EQ(bitfield->get_bit_size(), u64{CPLD_RIG::WORDS} * 64);
    const std::vector<u8> examined(bitfield->get_base_address(),
                                   bitfield->get_base_address() + bitfield->get_byte_size());
    EXPECT_EQ(examined, rig.image(0));
}

TEST(CpldEngage, BlankCheckPassesOnErasedDevicesAndNamesTheOneThatIsNot)
{
    // Nothing is written to the models first; they start out erased.
    TWO_DEVICES t(PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(t.rig.engage());
    EXPECT_TRUE(contains(t.rig.texts_between(), "Blank-checking device(s)"));

    TWO_DEVICES u(PGM_OP_BLANK_CHECK);
    // Spoils the last word, index 26495, so a check that stops early would wrongly pass.
    u.first.set_word(CPLD_RIG::WORDS - 1, 0);
    EXPECT_FALSE(u.rig.engage());
    const TEXTS texts = u.rig.texts_between();
    EXPECT_EQ(TEXTS(texts.end() - 2, texts.end()), (TEXTS{"Blank-Check failure on device number 1", "Operation failed"}));
    EXPECT_TRUE(u.rig.board.sessions().idle()) << u.rig.board.sessions().describe();
}

// Puts both kinds of silicon in one chain, so the rev C handling must not disturb its neighbour,
// whose image is checked too.
TEST(CpldEngage, RevCSiliconIsReaddressedEveryBlock)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& rev_c = rig.add_vanq2("VQ2-C64", true);
    VB_VANQ2_MODEL& later = rig.add_vanq2("VQ2-C64L", false);
    rig.write_file(0, 5, PROGRAM_VERIFY);
    rig.write_file(1, 6, PROGRAM_VERIFY);
    EXPECT_TRUE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Device 1 silicon ID is VQC01"));
    const auto debug = rig.recorder.debug_lines();
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(),
                            [](const std::string& l) { return l.find("CPLD - using rev C algorithm") != std::string::npos; }));
    EXPECT_EQ(rev_c.image(), rig.programmed_image(0));
    EXPECT_EQ(later.image(), rig.programmed_image(1));
    // The verify pass loaded the address once per 128-word block.
    const auto& history = rev_c.instruction_history();
    // 26496 / 128 = 207 address loads. The count covers the whole run, so programming must add
    // none of its own.
    EXPECT_EQ(std::count(history.begin(), history.end(), rev_c.params().ins_address), CPLD_RIG::WORDS / 128);
}

TEST(CpldEngage, LaterSiliconIsAddressedOncePerReadPass)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& device = rig.add_vanq2();
    rig.write_file(0, 7, PROGRAM_VERIFY);
    EXPECT_TRUE(rig.engage());
    const auto& history = device.instruction_history();
    // Programming and verifying together load the address a single time; after that the device
    // steps through the array by itself.
    EXPECT_EQ(std::count(history.begin(), history.end(), device.params().ins_address), 1);
}

// Faults of the device: each fails the run and leaves nothing open.
TEST(CpldEngage, DeviceFaultsFailTheRun)
{
    // arm sets the fault on the model just before the run. last_step is the text expected directly
    // before the closing failure.
    struct CASE {
        const char* what;
        std::function<void(VB_VANQ2_MODEL&)> arm;
        u32 operations;
        std::string last_step;
    };
    // The two programming faults stop the run inside the program pass, so that step is the last
    // one named. The stuck bit goes unnoticed while programming and comes out in the verify.
    const CASE cases[] = {
        {"error bit after programming", [](VB_VANQ2_MODEL& m) { m.fail_next_program(); }, PGM_OP_PROGRAM,
         "Programming device(s)"},
        {"word time over 500 us", [](VB_VANQ2_MODEL& m) { m.set_word_us(600); }, PGM_OP_PROGRAM,
         "Programming device(s)"},
        {"stuck bit", [](VB_VANQ2_MODEL& m) { m.stick_bit(100, 3); }, PROGRAM_VERIFY,
         "Verify failure on device number 1"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CPLD_RIG rig;
        VB_VANQ2_MODEL& device = rig.add_vanq2();
        rig.write_file(0, 8, c.operations);
        // An erased cell reads 1. If the file also wanted 1 there, the stuck bit would match it
        // and verify would pass. Bit 3 of word 100 is bit 3 of byte 800, so new file contents are
        // tried until that bit is 0. The std::string makes the comparison one of text and not of
        // pointers.
        if (c.what == std::string("stuck bit")) {
            // The stuck cell must be one the file clears.
            while ((word_of(rig.image(0), 100) >> 3) & 1)
                rig.write_file(0, static_cast<u8>(rig.image(0)[800] + 9), c.operations);
        }
        c.arm(device);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], c.last_step);
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_EQ(device.configurations_initiated(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(CpldEngage, WrongSiliconIdOrIdCodeWritesNothing)
{
    // An idcode of 0 leaves the model's own ID code in place.
    struct CASE {
        const char* what;
        u32 silicon_id;
        u32 idcode;
        std::string message;
    };
    // The twin is the VQ2-C64L, whose silicon ID is VQD12 and whose ID code is 0x0C265EFF. The
    // last case keeps the right silicon ID, so the ID code alone has to stop the run.
    const CASE cases[] = {
        {"silicon ID of no VANQ2", vanq2_silicon_id_value("XYZ01"), 0, SIID_ERROR_1},
        {"silicon ID of the twin", vanq2_silicon_id_value("VQD12"), 0, SIID_ERROR_1},
        {"ID code of the twin", vanq2_silicon_id_value("VQD02"), 0x0C265EFF,
         "Can't configure device. Expected JTAG ID code 0x0C264EFF for device 1, but found JTAG ID code 0x0C265EFF."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CPLD_RIG rig;
        VB_VANQ2_MODEL& device = rig.add_vanq2();
        device.set_silicon_id(c.silicon_id);
        if (c.idcode != 0)
            device.set_idcode(c.idcode);
        rig.write_file(0, 9, PROGRAM_VERIFY);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        // Matches the start of a text, so a message may carry further detail after the expected
        // part.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                [&](const std::string& t) { return t.rfind(c.message, 0) == 0; }))
            << ::testing::PrintToString(texts);
        EXPECT_EQ(texts.back(), "Operation failed");
        // Both identity checks come before the erase, so a wrong device keeps its contents.
        EXPECT_EQ(device.words_programmed(), 0u);
        EXPECT_EQ(device.erases(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(CpldEngage, ATruncatedFileIsRefusedAndNothingIsWritten)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& device = rig.add_vanq2();
    const std::string path = rig.write_file(0, 15, PROGRAM_VERIFY);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    // A file that cannot be loaded ends the run with its own message alone; no closing line
    // follows it.
    ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.front().rfind("Programming file " + path + " is not valid: ", 0), 0u) << texts.front();
    EXPECT_EQ(device.words_programmed(), 0u);
    EXPECT_EQ(device.erases(), 0u);
}

TEST(CpldEngage, AnImageThatDoesNotFitTheDeviceIsRefusedWithItsReason)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& device = rig.add_vanq2();
    // One byte short of the array: 26496 * 64 - 8 = 1695736 bits against 1695744. Even so small a
    // difference is refused.
    const std::string path = rig.write_file(0, 10, PROGRAM_VERIFY, u64{CPLD_RIG::WORDS} * 64 - 8);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Programming file " + path +
                                    " is not valid: the image holds 1695736 bits, device VQ2-C64 holds 1695744"))
        << ::testing::PrintToString(texts);
    EXPECT_EQ(device.words_programmed(), 0u);
    EXPECT_EQ(device.erases(), 0u);
}

// Client errors at the points the passes depend on.
TEST(CpldEngage, ClientErrorsFailTheRunAndCloseTheDevices)
{
    struct CASE {
        const char* what;
        const char* call;
        u32 nth;
    };
    // nth counts calls of the named function within the run, so these numbers depend on how many
    // locks, delays and flushes come earlier. Adding or removing such a call in the engine moves
    // the fault to another step.
    const CASE cases[] = {
        {"chain lock of init", "scx_lock", 1},
        {"lock of the program step", "scx_lock", 3},
        {"a delay of the program pass", "scx_delay", 40},
        {"a flush of the program pass", "scx_flush", 8},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CPLD_RIG rig;
        VB_VANQ2_MODEL& device = rig.add_vanq2();
        rig.write_file(0, 11, PROGRAM_VERIFY);
        rig.board.faults().fail_call(c.call, 2, c.nth);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Operation failed");
        // A failed client call must not be overlooked and end in a success message.
        EXPECT_FALSE(contains(texts, "Successfully performed operation(s)"));
        EXPECT_EQ(device.configurations_initiated(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(CpldEngage, AStopFromAnotherThreadCancelsTheProgramPass)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& device = rig.add_vanq2();
    rig.write_file(0, 12, PGM_OP_PROGRAM);
    bool stopped = false;
    rig.on_progress = [&](u32 percent) {
        if (percent == 10 && !stopped) {
            stopped = true;
            // The join makes sure the stop is set before the callback returns, so the pass meets
            // it at a fixed point although it comes from another thread.
            std::thread([&] { rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    // A stop by the user has its own closing text and is not reported as a failure.
    EXPECT_EQ(texts.back(), "Operation canceled");
    EXPECT_FALSE(contains(texts, "Operation failed"));
    // Shows that the pass was cut short and not merely reported as canceled after its last word.
    EXPECT_LT(device.words_programmed(), CPLD_RIG::WORDS);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

}  // namespace

namespace {

TEST(CpldEngage, AnEraseThatNeverEndsFailsAfterItsBudget)
{
#if defined(__SANITIZE_ADDRESS__)
    // Two million instrumented scans take minutes; the plain build runs the whole budget.
    GTEST_SKIP() << "the full poll budget runs in the build without sanitizers";
#endif
    CPLD_RIG rig;
    VB_VANQ2_MODEL& device = rig.add_vanq2("VQ2-C64");
    rig.write_file(0, 13, PGM_OP_PROGRAM);
    device.set_endless_erase(true);
    // Two million polls: the client's call log would only slow them down.
    rig.board.log().set_enabled(false);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    // The checks below reach back to the third text from the end.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.end()[-3], "Erasing VANQ2 configuration device(s)");
    // One report: the device, its position, the step and the time waited.
    EXPECT_TRUE(std::regex_match(texts.end()[-2], std::regex("Programming error: VQ2-C64 at position 1: bulk erase still busy "
                                                             "after ([0-9]+ ms|[0-9]+\\.[0-9] s)")))
        << texts.end()[-2];
    // The timeout must be reported once and not again by the callers it passes through.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("still busy after") != std::string::npos; }),
              1);
    EXPECT_EQ(texts.back(), "Operation failed");
    // 2,000,000 polls of 10 us, each one status read.
    EXPECT_EQ(device.status_reads(), 2000000u);
    EXPECT_EQ(device.words_programmed(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(CpldEngage, AClientErrorAtTheStatusReadFailsTheErase)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& device = rig.add_vanq2();
    rig.write_file(0, 14, PGM_OP_PROGRAM);
    // IDCODE and silicon-ID reads come first, then the status polls of the erase.
    rig.board.faults().fail_call("scx_access_dr_multiple", 2, 3);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_TRUE(contains(texts, "Erasing VANQ2 configuration device(s)"));
    // A status that could not be read must not pass for a finished erase, so programming does not
    // begin.
    EXPECT_FALSE(contains(texts, "Programming device(s)"));
    EXPECT_EQ(device.words_programmed(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

}  // namespace
