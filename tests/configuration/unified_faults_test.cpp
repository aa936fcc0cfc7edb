// What the host sees when the SDM, the flash behind it, the cable or the files fail:
// a clear message, "Operation failed" (or "Operation canceled"), nothing held.
#include "unified_rig.h"

#include "prog_fileio/pgmio_programming_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One way to break a healthy setup, with the error it must lead to.
struct FAULT_CASE {
    const char* name;
    // Runs after the valid file is written and before engage, so it may set a fault on a model,
    // install a progress hook or write a different file over the first.
    std::function<void(UNIFIED_RIG&)> arrange;
    const char* message;  // the start of the one error posted before "Operation failed"
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const FAULT_CASE& c, std::ostream* os) { *os << c.name; }

class UnifiedFaults : public testing::TestWithParam<FAULT_CASE> {};

// Whatever the fault, the host must get exactly two texts, the reason and then the closing line,
// and no session may stay open.
TEST_P(UnifiedFaults, FailWithAClearMessageAndHoldNothing)
{
    UNIFIED_RIG rig(false, true);
    rig.write_sdm_file(0, 16 * 1024, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    GetParam().arrange(rig);

    EXPECT_FALSE(rig.engage());

    const std::vector<std::string> texts = rig.texts_between();
    // Asserted before the indexing below. It also catches a fault that is reported twice.
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    // Only the start is compared, since a message may go on with details that vary, such as the
    // time waited.
    EXPECT_THAT(texts[0], StartsWith(GetParam().message));
    EXPECT_EQ(texts[1], "Operation failed");
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Makes the nth call of scx_access_dr fail with code 82, the number that the messages repeat. The
// count runs over all such calls, so adding or dropping a scan in the engine shifts which step a
// given nth hits.
void nth_scan_fails(UNIFIED_RIG& rig, u32 nth) { rig.board.faults().fail_call("scx_access_dr", 80 + 2, nth); }

// The scan numbers 2, 3 and 9 pick a response poll, a configuration chunk and a flash command, and
// must be adjusted together with the engine's scan sequence. The flash ID is printed with its
// first byte lowest, so 0x11, 0x22, 0x33 appears as 0x332211.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnifiedFaults,
    testing::Values(
        FAULT_CASE{"silent_mailbox", [](UNIFIED_RIG& r) { r.sdm->set_silent(true); },
                   "Programming error: The SDM did not answer (device 1)"},
        FAULT_CASE{"rejected_bitstream", [](UNIFIED_RIG& r) { r.sdm->reject_bitstream(true); },
                   "Programming error: the SDM refused the configuration: the device rejected the bitstream"},
        FAULT_CASE{"wrong_subdevice_id", [](UNIFIED_RIG& r) { r.write_sdm_file(0, 0, 0, 0x7777); },
                   "Programming error: the SDM refused the configuration: the bitstream's sub-device ID does not "
                   "match the device"},
        FAULT_CASE{"error_code_of_a_command",
                   [](UNIFIED_RIG& r) { r.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_QSPI_SET_CS, 0x06); },
                   "Programming error: The SDM refused command 18: no flash at the chip select (device 1)"},
        FAULT_CASE{"wrong_flash_id",
                   [](UNIFIED_RIG& r) { r.flash->set_id_override(std::vector<u8>{0x11, 0x22, 0x33}); },
                   "Programming error: the flash at chip select 0 answers ID 0x332211, not 0x1740EF of QSPI64MB"},
        FAULT_CASE{"flash_timing_out",
                   [](UNIFIED_RIG& r) {
                       // The flash stops finishing its writes once it has taken the first page.
                       r.on_progress = [&r](u32) {
                           // Waiting for the first page program lets the ID check and the earlier
                           // flash commands pass, so the timeout falls in the middle of writing.
                           // Later progress calls merely set the same flag again.
                           if (r.flash->counters().page_programs > 0)
                               r.flash->set_never_ready(true);
                       };
                   },
                   "Programming error: The SDM did not answer (device 1)"},
        FAULT_CASE{"client_error_at_a_configuration_chunk", [](UNIFIED_RIG& r) { nth_scan_fails(r, 3); },
                   "Programming error: Sending to the mailbox failed with JTAG client error 82"},
        FAULT_CASE{"client_error_at_a_response_poll", [](UNIFIED_RIG& r) { nth_scan_fails(r, 2); },
                   "Programming error: Reading the mailbox failed with JTAG client error 82"},
        FAULT_CASE{"client_error_at_a_flash_command", [](UNIFIED_RIG& r) { nth_scan_fails(r, 9); },
                   "Programming error: Sending to the mailbox failed with JTAG client error 82"}),
    [](const testing::TestParamInfo<FAULT_CASE>& info) { return std::string(info.param.name); });

// A mailbox that never answers: the one error says which device, which command it waited
// for and how long, so a slow cable is told from a dead device.
TEST(UnifiedFaults, AMailboxThatNeverAnswersNamesTheDeviceTheCommandAndTheTimeWaited)
{
    UNIFIED_RIG rig(false, true);
    rig.write_sdm_file(0, 16 * 1024, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    rig.sdm->set_silent(true);

    EXPECT_FALSE(rig.engage());

    const std::vector<std::string> texts = rig.texts_between();
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    // The whole text has to match, so nothing may follow the time. A wait in milliseconds must not
    // be zero: "350 ms" and "2.5 s" match, "0 ms" does not. The brackets around the device number
    // are escaped because they would otherwise form a group.
    EXPECT_TRUE(std::regex_match(texts[0], std::regex(std::string("Programming error: The SDM did not answer \\(device 1\\): "
                                                                  "the SDM of ") +
                                                      UNIFIED_RIG::SDM_DEVICE +
                                                      " at position 1: command [0-9]+ still busy after "
                                                      "([1-9][0-9]* ms|[0-9]+\\.[0-9] s)")))
        << texts[0];
    EXPECT_EQ(texts[1], "Operation failed");
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// The progress hook serves as the clock: it asks for the stop once pages are being written, and
// engage must then end early as canceled, not as failed.
TEST(UnifiedFaults, AStopFromASecondThreadDuringALongFlashWriteCancels)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file(0, 512 * 1024, PGM_OP_PROGRAM);
    // The hook keeps references to this flag and to the rig, so both have to outlive engage. The
    // flag limits the stop request to one.
    bool asked = false;
    rig.on_progress = [&](u32) {
        // A stop before the first page program would cancel an earlier stage and leave the flash
        // write untested.
        if (asked || rig.flash->counters().page_programs == 0)
            return;
        asked = true;
        // Joining at once means that the request has been made from another thread before the hook
        // returns, so the test does not depend on thread timing.
        std::thread([&] { rig.programmer.set_user_stop(true); }).join();
    };

    EXPECT_FALSE(rig.engage());

    EXPECT_TRUE(asked);
    EXPECT_THAT(rig.texts_between(), ElementsAre("Operation canceled"));
    // 512 KiB in pages of 256 bytes is 2048 page programs. Fewer shows that the write was cut
    // short.
    EXPECT_LT(rig.flash->counters().page_programs, 512u * 1024 / 256);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Input files that cannot be used: the reason, false, and nothing sent to the SDM.
TEST(UnifiedFaults, BadInputFilesSendNothingToTheSdm)
{
    // Each case takes the path of a valid file and damages or removes that file. The message is
    // the start of the first text expected.
    struct CASE {
        const char* name;
        std::function<void(const std::string& path)> spoil;
        const char* message;
    };
    const CASE cases[] = {
        {"missing", [](const std::string& path) { std::remove(path.c_str()); }, "Cannot find "},
        {"empty", [](const std::string& path) { std::ofstream(path, std::ios::trunc); }, "Can't use programming file"},
        {"truncated",
         [](const std::string& path) {
             std::vector<u8> bytes;
             // The bytes are read before the file is opened again, because opening it with trunc
             // empties it.
             PGMIO_PROGRAMMING_FILE::read_file_bytes(FIO_PATH(path), bytes);
             std::ofstream(path, std::ios::binary | std::ios::trunc)
                 .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() / 2));
         },
         "Programming file "},
        {"malformed_stream",
         [](const std::string& path) {
             PGMIO_PROGRAMMING_FILE file;
             std::string error;
             PGMIO_PROGRAMMING_FILE::read(FIO_PATH(path), file, error);
             // A private copy of the bitstream, so that it can be changed and wrapped in a new
             // file.
             std::vector<u8> bytes(file.sections[0].data(), file.sections[0].data() + file.sections[0].n_bytes());
             // XOR flips one bit, so the byte changes whatever it held: 0x00 becomes 0x40 and 0x41
             // becomes 0x01.
             bytes[50] ^= 0x40;  // inside the firmware section: its CRC fails
             // The damaged stream goes into a newly written programming file with the same device
             // and operations. The container is then well formed, and only the check of the stream
             // inside can turn it down.
             PGMIO_PROGRAMMING_FILE spoiled;
             spoiled.device_name = file.device_name;
             spoiled.operation_mask = file.operation_mask;
             spoiled.set_device_data(bytes, bytes.size() * 8);
             spoiled.write(FIO_PATH(path));
         },
         "Can't use programming file"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case starts the command counter at zero and keeps one case's damage
        // out of the next.
        UNIFIED_RIG rig(false, false);
        c.spoil(rig.write_sdm_file());

        EXPECT_FALSE(rig.engage());

        const std::vector<std::string> texts = rig.texts_between();
        // A failed assertion here leaves the whole test, so the remaining cases do not run.
        ASSERT_FALSE(texts.empty());
        // Only the first and last texts are checked, which leaves room for further messages
        // between the reason and the closing line.
        EXPECT_THAT(texts.front(), StartsWith(c.message)) << testing::PrintToString(texts);
        EXPECT_EQ(texts.back(), "Operation failed");
        // Zero commands shows that the file was turned down before the mailbox was used at all.
        EXPECT_EQ(rig.sdm->commands_received(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle());
    }
}

}  // namespace
