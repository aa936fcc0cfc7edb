// The programmer object as a host uses it: hardware on a board, clock queries,
// callbacks, progress and the stop flag.
#include "framework_test_support.h"

#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace framework_test;

namespace {

// Exercises the programmer through the calls a host makes, with a virtual board registered as
// hardware. Tests that need a chain call set_hardware first, since it fills the record the
// accessors report. The last percentage belongs to the process, not to one programmer, so tests
// that use hardware or check percentages open with PROCESS_STATE_RESET. Reported percentages come
// back through g_reported, a global because the progress callback is a plain function with no
// capture.
std::vector<unsigned> g_reported;
void record_percent(unsigned percent)
{
    g_reported.push_back(percent);
}

// The registration is given the board, so the board is declared first: it is built before the
// registration and destroyed after it.
struct BOARD_WITH_HARDWARE {
    VB_BOARD board;
    SCX_HARDWARE_REGISTRATION registration;
    explicit BOARD_WITH_HARDWARE(u32 id, u32 features = 0) : registration(id, "USB-Vextor [USB-0]", board, features)
    {
        board.add_basic_device("ONE", 8, 0x0E008EFFu);
    }
};

}  // namespace

TEST(Programmer, HardwareOnABoardGivesItsRecord)
{
    PROCESS_STATE_RESET reset;
    BOARD_WITH_HARDWARE hw(7, SCX_FEATURE_SOCKET_PROGRAMMER);
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder(true);

    ASSERT_TRUE(programmer.set_hardware(7));
    EXPECT_EQ(programmer.get_chain_id(), hw.registration.chain());
    EXPECT_EQ(programmer.get_scx_pid(), 7u);
    EXPECT_STREQ(programmer.get_scx_hardware_name(), "USB-Vextor [USB-0]");
    EXPECT_EQ(programmer.get_scx_feautures(), SCX_FEATURE_SOCKET_PROGRAMMER);
    EXPECT_TRUE(programmer.request_hardware());
    EXPECT_TRUE(programmer.release_hardware());
    // The recorder exists before set_hardware runs, so the exact match also proves that choosing
    // hardware writes no debug line of its own.
    EXPECT_EQ(recorder.debug_lines(), (std::vector<std::string>{"Request Hardware", "Release Hardware"}));
    EXPECT_TRUE(recorder.records().empty());
    // The programmer claims nothing on the board.
    EXPECT_TRUE(hw.board.sessions().idle()) << hw.board.sessions().describe();
}

TEST(Programmer, UnknownHardwareLeavesNoRecord)
{
    PROCESS_STATE_RESET reset;
    BOARD_WITH_HARDWARE hw(7);
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));

    // A second choice that the client does not know drops the first record too.
    EXPECT_FALSE(programmer.set_hardware(99));
    EXPECT_EQ(programmer.get_chain_id(), nullptr);
    EXPECT_EQ(programmer.get_scx_pid(), 0u);
    EXPECT_EQ(programmer.get_scx_hardware_name(), nullptr);
    EXPECT_EQ(programmer.get_scx_feautures(), 0u);
    // With the record gone the request has to fail; success here would mean the chain of hardware
    // 7 was still in use.
    EXPECT_FALSE(programmer.request_hardware());
}

TEST(Programmer, JtagClockQueriesReadTheServerParameters)
{
    PROCESS_STATE_RESET reset;
    BOARD_WITH_HARDWARE hw(7);
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));
    SCX_CHAIN* chain = programmer.get_chain_id();

    // Set after set_hardware, so a clock value remembered from the moment the hardware was chosen
    // would fail the next check.
    hw.board.parameters().set("JtagClock", 24000000);
    EXPECT_EQ(programmer.get_jtagclk(chain), 24000000u);
    EXPECT_FALSE(programmer.is_jtagclk_auto_adjust_enabled(chain));
    hw.board.parameters().set("JtagClockAutoAdjust", 1);
    EXPECT_TRUE(programmer.is_jtagclk_auto_adjust_enabled(chain));

    // A client error gives 0 and "off".
    hw.board.faults().fail_call("scx_get_parameter", 87, 1);
    // The board still holds 24000000 and an auto-adjust of 1, so the 0 here and the false below
    // can only come from the failed call.
    EXPECT_EQ(programmer.get_jtagclk(chain), 0u);
    hw.board.faults().fail_call("scx_get_parameter", 87, 1);
    EXPECT_FALSE(programmer.is_jtagclk_auto_adjust_enabled(chain));
}

// A unit is taken only if it divides the clock without remainder. 1500000 is not a whole number of
// MHz, so it becomes 1500 kHz, and 1234 is not a whole number of kHz, so it stays in Hz. Zero
// gives an empty text, not "0 Hz".
TEST(Programmer, ClockTextUsesTheLargestExactUnit)
{
    DORV_PROGRAMMER programmer;
    const std::vector<std::pair<unsigned long, std::string>> cases = {
        {0, ""},
        {6000000, "6 MHz"},
        {24000, "24 kHz"},
        {1500000, "1500 kHz"},
        {1234, "1234 Hz"},
        {3000000000ul, "3000 MHz"},  // above 2^31 still reads unsigned
    };
    for (const auto& [hz, text] : cases)
        EXPECT_EQ(programmer.convert_jtagclk_to_string(hz, true), text) << hz;
}

TEST(Programmer, CallbacksAndAccessorsKeepWhatTheHostSets)
{
    DORV_PROGRAMMER programmer;
    EXPECT_EQ(programmer.get_progress_func(), nullptr);
    EXPECT_EQ(programmer.get_remove_element_callback(), nullptr);
    EXPECT_EQ(programmer.get_programming_done_device_chain_callback(), nullptr);
    EXPECT_EQ(programmer.get_device_chain(), nullptr);
    // The only one of these accessors that is not null on a new programmer.
    EXPECT_NE(programmer.get_lumoii_programmer(), nullptr);
    EXPECT_EQ(programmer.get_unified_custom_programmer(), nullptr);
    EXPECT_EQ(programmer.get_unified_custom_engine(), nullptr);
    EXPECT_EQ(programmer.get_bkp_programmer(), nullptr);
    EXPECT_EQ(programmer.get_bkp_provision_func(), nullptr);

    // Lambdas without a capture convert to plain function pointers, the form the getters are
    // compared in below.
    auto remove = [](PGM_CHAIN_ELEMENT*) {};
    auto done = [](std::vector<PGM_CHAIN_ELEMENT*>) {};
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    programmer.set_progress_func(&record_percent);
    programmer.set_remove_element_callback(remove);
    programmer.set_programming_done_device_chain_callback(done);
    programmer.set_device_chain(&chain);
    EXPECT_EQ(programmer.get_progress_func(), &record_percent);
    EXPECT_EQ(programmer.get_remove_element_callback(), static_cast<void (*)(PGM_CHAIN_ELEMENT*)>(remove));
    EXPECT_EQ(programmer.get_programming_done_device_chain_callback(),
              static_cast<void (*)(std::vector<PGM_CHAIN_ELEMENT*>)>(done));
    // The getter returns the caller's own vector, not a copy.
    EXPECT_EQ(programmer.get_device_chain(), &chain);
}

TEST(Programmer, PercentIsReportedOnlyWhenItChanges)
{
    PROCESS_STATE_RESET reset;
    // The global outlives each test, so percentages left by an earlier one must go before the
    // exact comparison.
    g_reported.clear();
    DORV_PROGRAMMER programmer;
    // 77 is never sent as a percentage, so the final 100 shows that the meter was really written.
    unsigned meter = 77;
    programmer.set_progress_func(&record_percent);
    programmer.set_external_progress_meter(&meter);

    // The process starts at 0: a first 0 is not reported.
    for (unsigned p : {0u, 10u, 10u, 40u, 40u, 100u})
        programmer.set_percent_complete(p);
    // Traced from the starting 0: 0 is no change, 10 is reported, the second 10 is dropped, 40 is
    // reported, the second 40 is dropped, and 100 is reported.
    EXPECT_EQ(g_reported, (std::vector<unsigned>{10, 40, 100}));
    EXPECT_EQ(meter, 100u);
    EXPECT_EQ(dorv_last_percent(), 100u);

    // The last percentage is shared: another programmer does not repeat 100.
    DORV_PROGRAMMER other;
    // This programmer has the function installed, so its silence can only come from the shared
    // last percentage.
    other.set_progress_func(&record_percent);
    other.set_percent_complete(100);
    EXPECT_EQ(g_reported.size(), 3u);
}

// A host that never set a progress function runs two operations: the second start
// resets a progress the first left at 100, which once called the missing function.
TEST(Programmer, HostWithoutProgressFunctionRunsTwoOperations)
{
    PROCESS_STATE_RESET reset;
    PGMDEV_DEV_INFO_MANAGER::install();
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("HV5F30");
    // The family is read through this pointer below, so a failed lookup has to end the test here.
    ASSERT_NE(device, nullptr);
    // The model at the device's own configuration length, so the file fits the device.
    const VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params("HV5F30");
    const u64 CONFIG_BITS = params.config_bits;
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga(params);
    board.add_device(fpga);
    SCX_HARDWARE_REGISTRATION hardware(7, "USB-Vextor [USB-0]", board);

    const std::string file = (std::filesystem::temp_directory_path() / "programmer_two_operations.dsb").string();
    // Board, model and registration live across both rounds while programmer, chain and recorder
    // are new in each, so what carries over is the device's state and the process-wide progress.
    for (int operation = 0; operation < 2; ++operation) {
        SCOPED_TRACE(operation);
        std::vector<u8> payload(CONFIG_BITS / 8);
        // The operation number shifts every byte by 7: the first payload starts 1, 14, 27 and the
        // second 8, 21, 34. Contents left by the first round therefore cannot pass for the second.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<u8>(i * 13 + 7 * operation + 1);
        std::string error;
        ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(
            file, PGMIO_SRAM_IMAGE::make("HV5F30", device->family(), params.idcode, payload,
                                         static_cast<u32>(CONFIG_BITS)),
            error))
            << error;
        // The first host has only a meter, the second neither meter nor function.
        DORV_PROGRAMMER programmer;
        unsigned meter = 0;
        programmer.set_external_progress_meter(operation == 0 ? &meter : nullptr);
        ASSERT_TRUE(programmer.set_hardware(7));
        PGM_CHAIN chain{"HV5F30"};
        chain[0]->set_operation_mask(PGM_OP_PROGRAM);
        chain[0]->m_file_path = FIO_PATH(file);
        MESSAGE_RECORDER recorder;

        EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

        EXPECT_TRUE(fpga.user_mode());
        EXPECT_EQ(fpga.configuration_memory(), payload);
        EXPECT_THAT(recorder.texts(), ::testing::Contains("Successfully performed operation(s)"));
        // This 100 is also the setup for the next round, whose start then has a changed percentage
        // to deal with and no function to call.
        EXPECT_EQ(dorv_last_percent(), 100u);
        if (operation == 0) {
            EXPECT_EQ(meter, 100u);
        }
    }
    std::filesystem::remove(file);
}

TEST(Programmer, StopFlagSetFromASecondThreadIsSeen)
{
    DORV_PROGRAMMER programmer;
    EXPECT_FALSE(programmer.get_user_stop());

    std::atomic<bool> seen{false};
    std::thread poller([&] {
        // If the flag never became visible this loop would not end, so that failure shows as a
        // hang in the join below, not as a failed check.
        while (!programmer.get_user_stop())
            std::this_thread::yield();
        seen = true;
    });
    std::thread host([&] { programmer.set_user_stop(true); });
    host.join();
    poller.join();
    EXPECT_TRUE(seen.load());
    EXPECT_TRUE(programmer.get_user_stop_ptr()->load());

    // Reading the flag does not clear it; it stays set until the host lowers it.
    programmer.set_user_stop(false);
    EXPECT_FALSE(programmer.get_user_stop());
}
