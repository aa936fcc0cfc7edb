// dorv_program_device_in_chain and dorv_export_program_device_in_chain on boards
// with FPGA models.
#include "engine/dorv_entry_functions.h"
#include "engine/dorv_progress.h"
#include "entry_test_board.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_pof_image_writer.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace {

constexpr u32 HARDWARE_ID = 7301;
// Text of message 209029, which the entry function posts for failures of its own.
const std::string FAILURE = "Can't invoke Programmer to configure device";

std::vector<std::string> texts_between(const MESSAGE_RECORDER& recorder)
{
    return texts_between_start_and_end(recorder);
}

// Lists the files in the system's temporary folder whose names begin with DORVPGI_; rfind with
// position 0 matches at the start of the name and nowhere else. Callers compare a list from before
// with one from after, so files that were already there do no harm.
std::set<std::string> converted_files()
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        if (entry.path().filename().string().rfind("DORVPGI_", 0) == 0)
            names.insert(entry.path().string());
    return names;
}

// One FPGA (or more) on a registered board, with a bitstream file for position 0.
struct ENTRY_RIG {
    // before: devices that come ahead of the FPGA in the chain.
    explicit ENTRY_RIG(const std::string& fpga = "HV5F30", const std::function<void(VB_BOARD&)>& before = {})
        : model(entry_fpga_params(fpga)), payload(entry_payload(entry_config_bits(fpga), 7))
    {
        dorv_progress_reset_for_tests();
        // Runs before the FPGA is added, so these devices take the lower positions and the FPGA
        // moves back: with one such device it sits at index 1. An empty function would throw when
        // called, hence the test.
        if (before)
            before(board);
        // The board works on this model itself and not on a copy, so tests read the outcome of a
        // configuration from the rig's model.
        board.add_device(model);
        file = dir.file("a.dsb");
        entry_write_sram_file(file, fpga, payload, entry_config_bits(fpga));
    }
    // Kept apart from the constructor so that a test can add more devices to the board before the
    // hardware becomes visible under its ID.
    void register_hardware() { hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(HARDWARE_ID, "USB-Vextor [USB-0]", board); }

    ENTRY_TEMP_DIR dir;
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL model;
    std::vector<u8> payload;
    std::string file;
    // Declared last so that it is destroyed first: the registration refers to the board and must
    // end while the board still exists. The folder is declared first and is removed last.
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> hardware;
};

}  // namespace

// Makes two successful calls on one board, first through the plain function and then through the
// exported one, and compares the memory of each model with the payload of its file.
TEST(EntryProgram, OneFpgaIsConfiguredFromItsFile)
{
    ENTRY_RIG rig;
    rig.register_hardware();
    MESSAGE_RECORDER recorder;
    unsigned int meter = 0;
    // The status word reaches the configuration step, which clears bit 0 for a device
    // whose internal flash it did not have to write.
    unsigned int status = 0xFF;
    // The device index counts from 0 while the messages count from 1, so index 0 is reported as
    // device index 1. The status goes in as 0xFF and comes back as 0xFE, with bit 0 cleared and
    // the other bits kept.
    EXPECT_TRUE(dorv_program_device_in_chain(HARDWARE_ID, 0, rig.file.c_str(), &meter, -1, &status));
    EXPECT_EQ(status, 0xFEu);
    EXPECT_EQ(texts_between(recorder), (std::vector<std::string>{
                                           "Configuring device index 1",
                                           "Device 1 contains JTAG ID code 0x05A30EFF",
                                           "Configuration succeeded -- 1 device(s) configured",
                                           "Successfully performed operation(s)",
                                       }));
    EXPECT_EQ(meter, 100u);
    EXPECT_TRUE(rig.model.user_mode());
    EXPECT_EQ(rig.model.configuration_memory(), rig.payload);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();

    // The exported form: same road, result also in the caller's byte.
    VB_FPGA_SRAM_MODEL second(entry_fpga_params("HV5F60"));
    // Added after the hardware was registered. The second call still finds it at index 1, so the
    // chain is read anew on each call and not remembered from the first.
    rig.board.add_device(second);
    const std::string file_b = rig.dir.file("b.dsb");
    const std::vector<u8> payload_b = entry_payload(entry_config_bits("HV5F60"), 99);
    entry_write_sram_file(file_b, "HV5F60", payload_b, entry_config_bits("HV5F60"));
    // Drops the messages of the first call, so the list below belongs to the second one.
    recorder.clear();
    // Starts as false, so a true afterwards must have been written by the call.
    bool result = false;
    // The progress pointer may be null. The message still speaks of 1 device configured, because
    // the count covers the device this call worked on and not the one configured before.
    EXPECT_TRUE(dorv_export_program_device_in_chain(HARDWARE_ID, 1, file_b.c_str(), nullptr, &result));
    EXPECT_TRUE(result);
    EXPECT_EQ(texts_between(recorder), (std::vector<std::string>{
                                           "Configuring device index 2",
                                           "Device 2 contains JTAG ID code 0x05A60EFF",
                                           "Configuration succeeded -- 1 device(s) configured",
                                           "Successfully performed operation(s)",
                                       }));
    EXPECT_EQ(second.configuration_memory(), payload_b);
}

// Each case gets a fresh rig and fails before the device is configured. The call must then post
// the failure message alone, with no start or end message around it.
TEST(EntryProgram, OwnFailuresPostOnlyTheFailureMessage)
{
    struct CASE {
        const char* name;
        std::function<void(ENTRY_RIG&)> arrange;
        u32 hardware_id;
        u32 device_index;
        // The empty default lets cases without a leading device leave this out, and the rig then
        // skips the step.
        std::function<void(VB_BOARD&)> before = {};
    };
    // One device on the board makes index 1 the first invalid one. In the two cases with a
    // nameless device the target itself is in order, yet the call fails, because each device of
    // the chain must be identified. When the nameless device comes first, the FPGA is at index 1,
    // so that index is valid there.
    const CASE cases[] = {
        {"index equal to the device count", [](ENTRY_RIG&) {}, HARDWARE_ID, 1},
        {"unknown hardware", [](ENTRY_RIG&) {}, HARDWARE_ID + 50, 0},
        {"chain lock held elsewhere", [](ENTRY_RIG& r) { r.board.faults().hold_chain_lock("Other App"); }, HARDWARE_ID, 0},
        {"chain read fails", [](ENTRY_RIG& r) { r.board.faults().fail_call("scx_read_device_chain", 87, 1); },
         HARDWARE_ID, 0},
        {"device without ID code or name after the target",
         [](ENTRY_RIG& r) { r.board.add_basic_device("", 4, std::nullopt); }, HARDWARE_ID, 0},
        {"device without ID code or name before the target", [](ENTRY_RIG&) {}, HARDWARE_ID, 1,
         [](VB_BOARD& b) { b.add_basic_device("", 4, std::nullopt); }},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ENTRY_RIG rig("HV5F30", c.before);
        rig.register_hardware();
        // Runs after the registration, so faults meet the entry function's own calls and not the
        // set-up.
        c.arrange(rig);
        MESSAGE_RECORDER recorder;
        unsigned int meter = 0;
        EXPECT_FALSE(
            dorv_program_device_in_chain(c.hardware_id, c.device_index, rig.file.c_str(), &meter, -1, nullptr));
        // Exactly one record is allowed, and the assertion also guards the index 0 read below.
        ASSERT_EQ(recorder.records().size(), 1u) << ::testing::PrintToString(recorder.texts());
        EXPECT_EQ(recorder.records()[0].id, 209029u);
        EXPECT_EQ(recorder.records()[0].text, FAILURE);
        // The model has not reached the end of a configuration, so the failure came before any
        // complete load.
        EXPECT_FALSE(rig.model.conf_done());
        rig.board.faults().release_holds();
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// Uses a call that is bound to fail early, so the clock message, if there is one, stands right
// before the failure message.
TEST(EntryProgram, AutoAdjustedClockIsReportedWhenItChanged)
{
    struct CASE {
        u32 before;
        std::optional<u32> after;
        std::vector<std::string> texts;
    };
    // The unit is the largest that gives a whole number: 6000000 is shown as 6 MHz and 24000 as 24
    // kHz, but 1500 stays in Hz because it is not a whole number of kHz. An unchanged clock, a
    // clock of 0 and a missing value post no clock message.
    const CASE cases[] = {
        {24000000, 6000000, {"Hardware frequency is auto-adjusted to 6 MHz", FAILURE}},
        {6000000, 24000, {"Hardware frequency is auto-adjusted to 24 kHz", FAILURE}},
        {6000000, 1500, {"Hardware frequency is auto-adjusted to 1500 Hz", FAILURE}},
        {24000000, 24000000, {FAILURE}},
        {24000000, 0, {FAILURE}},
        {24000000, std::nullopt, {FAILURE}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.texts.front());
        ENTRY_RIG rig;
        rig.register_hardware();
        rig.board.parameters().set("JtagClockAutoAdjust", 1);
        rig.board.parameters().set("JtagClock", c.before);
        // The target is what the board changes the clock to during the call; JtagClock above is
        // the value from before, with which it is compared.
        rig.board.parameters().set_auto_adjust_target(c.after);
        MESSAGE_RECORDER recorder;
        // Index 1 is past the one device: the call ends right after the chain read.
        EXPECT_FALSE(dorv_program_device_in_chain(HARDWARE_ID, 1, rig.file.c_str(), nullptr, -1, nullptr));
        EXPECT_EQ(recorder.texts(), c.texts);
        // Two texts mean that the clock message is expected, and it must come first.
        if (c.texts.size() == 2) {
            EXPECT_EQ(recorder.records()[0].id, 20419u);
        }
    }
    {
        // A suppressed information message posts nothing.
        ENTRY_RIG rig;
        rig.register_hardware();
        rig.board.parameters().set("JtagClockAutoAdjust", 1);
        rig.board.parameters().set("JtagClock", 24000000);
        rig.board.parameters().set_auto_adjust_target(6000000);
        MESSAGE_RECORDER recorder;
        // Same clocks as in the first case above, so the change would be reported were its ID not
        // suppressed. The failure message has another ID and still appears.
        MSG_INDEX::get_default_index().set_suppressed(20419);
        EXPECT_FALSE(dorv_program_device_in_chain(HARDWARE_ID, 1, rig.file.c_str(), nullptr, -1, nullptr));
        EXPECT_EQ(recorder.texts(), std::vector<std::string>{FAILURE});
    }
    {
        // Auto-adjust off: the clock is not compared at all.
        ENTRY_RIG rig;
        // JtagClockAutoAdjust is not set here, while the clock and the target are those that give
        // a message when it is 1.
        rig.register_hardware();
        rig.board.parameters().set("JtagClock", 24000000);
        rig.board.parameters().set_auto_adjust_target(6000000);
        MESSAGE_RECORDER recorder;
        EXPECT_FALSE(dorv_program_device_in_chain(HARDWARE_ID, 1, rig.file.c_str(), nullptr, -1, nullptr));
        EXPECT_EQ(recorder.texts(), std::vector<std::string>{FAILURE});
    }
}

// Programs the FPGA at index 0 while a second device behind it has to be identified in one of four
// ways. Success shows that the record found for that neighbour was good enough to work with the
// chain.
TEST(EntryProgram, OtherDevicesAreFoundByNameBaseNameIdOrAsTemporaryRecords)
{
    struct CASE {
        const char* name;
        std::string reported_name;
        u32 ir_length;
        u32 idcode;
    };
    const u32 gen_x8 = PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode();
    // The first two cases carry an ID code that the table does not know, as the last case shows,
    // so the name must have led to the record. In "/HV5F60" nothing stands before the slash, so
    // the name gives no match and the ID code of GEN-X8 decides. MYSTERY matches neither way and
    // gets a temporary record.
    const CASE cases[] = {
        {"by name", "GEN-X8", 8, 0x0ABCDEFFu},
        {"by the name before the slash", "GEN-X8/rev2", 8, 0x0ABCDEFFu},
        {"a leading slash goes to the ID code", "/HV5F60", 8, gen_x8},
        {"unknown ID code: temporary record", "MYSTERY", 6, 0x0ABCDEFFu},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ENTRY_RIG rig;
        // Added behind the FPGA, so the target keeps index 0 in all cases.
        rig.board.add_basic_device(c.reported_name, c.ir_length, c.idcode);
        rig.register_hardware();
        // Taken before the call and compared afterwards: a temporary record must be gone again
        // once the call returns.
        const u32 records_before = PGM_DEVICE_INDEX::n_user_devices();
        MESSAGE_RECORDER recorder;
        EXPECT_TRUE(dorv_program_device_in_chain(HARDWARE_ID, 0, rig.file.c_str(), nullptr, -1, nullptr))
            << ::testing::PrintToString(recorder.texts());
        EXPECT_EQ(rig.model.configuration_memory(), rig.payload);
        EXPECT_EQ(PGM_DEVICE_INDEX::n_user_devices(), records_before);
        // The temporary record's name is built from the ID code in eight hex digits, so 0x0ABCDEFF
        // gives UNKNOWN_0ABCDEFF. Looking it up by name confirms that this very record was
        // removed.
        EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("UNKNOWN_0ABCDEFF"), nullptr);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// Passes a programming file image instead of a bitstream file. The call writes a converted file
// into the temporary folder, configures from it and deletes it.
TEST(EntryProgram, ProgrammingFileImageIsConvertedAndRemovedAfterTheCall)
{
    ENTRY_RIG rig;
    rig.register_hardware();
    const std::string image = rig.dir.file("a.dpi");
    {
        const std::vector<u8> bytes =
            PGMIO_POF_IMAGE_WRITER::make_image("HV5F30", PGM_OP_PROGRAM, rig.payload, entry_config_bits("HV5F30"));
        // The stream is a temporary object that ends with this statement, so the file is flushed
        // and closed before the entry function opens it.
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    // Taken right before the call, so a converted file left behind would show up as a difference.
    const std::set<std::string> before = converted_files();
    MESSAGE_RECORDER recorder;
    EXPECT_TRUE(dorv_program_device_in_chain(HARDWARE_ID, 0, image.c_str(), nullptr, -1, nullptr))
        << ::testing::PrintToString(recorder.texts());
    EXPECT_EQ(rig.model.configuration_memory(), rig.payload);
    EXPECT_EQ(converted_files(), before);
    // The clean-up covers the converted file; the caller's own image must still be there.
    EXPECT_TRUE(std::filesystem::exists(image));
}

// Checks that a file error is reported once, by the code that read the file, and is not followed
// by the entry function's general failure message.
TEST(EntryProgram, RefusedFilesEndTheCallWithTheFileLibrarysMessageOnly)
{
    ENTRY_RIG rig;
    rig.register_hardware();
    struct CASE {
        const char* name;
        std::string file;
        u32 id;
    };
    const std::string broken_image = rig.dir.file("broken.dpi");
    {
        std::vector<u8> bytes = PGMIO_POF_IMAGE_WRITER::make_image("HV5F30", PGM_OP_PROGRAM, rig.payload, entry_config_bits("HV5F30"));
        // XOR flips one bit whatever its value was, so the byte is sure to differ. Writing a fixed
        // value could happen to leave it unchanged.
        bytes[20] ^= 0x40;  // the CRC no longer matches
        std::ofstream(broken_image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
    }
    // The first path is not created, so opening it fails. The second file exists and can be read,
    // but its contents are rejected, which gives a different ID.
    const CASE cases[] = {
        {"missing file", rig.dir.file("missing.dsb"), 213001},
        {"broken image", broken_image, 213111},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        MESSAGE_RECORDER recorder;
        EXPECT_FALSE(dorv_program_device_in_chain(HARDWARE_ID, 0, c.file.c_str(), nullptr, -1, nullptr));
        // Must hold before record 0 is read, and it also rules out a silent failure.
        ASSERT_FALSE(recorder.records().empty());
        EXPECT_EQ(recorder.records()[0].id, c.id);
        // Looks through all records, since the general message 209029 would come after the file's
        // own.
        for (const auto& r : recorder.records())
            EXPECT_NE(r.id, 209029u);
        EXPECT_FALSE(rig.model.conf_done());
    }
}
