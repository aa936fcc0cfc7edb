// The player road of engage around the runners: a JAM file in source text, an element
// whose file was never read, and the player's chain refused by the JTAG client. Each
// ends false with one clear message, no outcome message of the driver, the
// programming-done callback run and the hardware given back.
#include "drive_test_support.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"

#include "engine/dorv_messages.h"
#include "jam_player/dorv_jbi_runners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using ::testing::ElementsAre;

namespace {

// Counts runs of the callback. It is a global because the programmer takes a plain function, which
// cannot reach the fixture, so SetUp and the case loop set it back to 0 themselves.
int g_done = 0;
void on_done(std::vector<PGM_CHAIN_ELEMENT*>) { ++g_done; }

class ENGAGE_PLAYER_ROAD : public ::testing::Test {
protected:
    // A failed attach is fatal here, so the test body is skipped instead of running engage without
    // hardware.
    void SetUp() override
    {
        jam_runners_reset_for_tests();
        g_done = 0;
        ASSERT_TRUE(bench.attach(programmer));
        programmer.set_drive_families(&families);
        programmer.set_programming_done_device_chain_callback(&on_done);
    }

    // Gives element 0 its file contents from memory; nothing is written to disk under the path.
    // The length goes in as bits, so 64 bytes become 512. The path is set on the element as well,
    // because the messages quote it from there or from the bitfield.
    void give_file(const std::string& path, const std::string& bytes)
    {
        auto bitfield = std::make_unique<PGMIO_BITFIELD>(path);
        bitfield->set_data(std::vector<u8>(bytes.begin(), bytes.end()), static_cast<u64>(bytes.size()) * 8);
        chain[0]->set_bitfield(std::move(bitfield));
        chain[0]->m_file_path = FIO_PATH(path);
    }

    std::vector<POSTED> posted() const { return posted_between_start_and_end(recorder); }

    // Declaration order matters. The families are built from the script, and the programmer is
    // handed a pointer to the families, so both must be constructed before it and destroyed after
    // it. The board and the chain name the same single device.
    ENGAGE_BENCH bench{{"ZLV-V24"}};
    DRIVE_SCRIPT script;
    DORV_DRIVE_FAMILIES families = stand_in_families(script);
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    PGM_CHAIN chain{"ZLV-V24"};
};

TEST_F(ENGAGE_PLAYER_ROAD, AJamFileInSourceTextIsRefusedByName)
{
    give_file("/tmp/design.jam", "' A program in source text\r\nNOTE \"DEVICE\" \"ZLV-V24\";\nACTION PROGRAM = P;\n");
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);

    EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    EXPECT_THAT(posted(), ElementsAre(POSTED{22502, MSG_POST_ERROR,
                                             "Invalid .jam input file '/tmp/design.jam'. The file holds JAM source "
                                             "text; only JAM byte code can be run."}));
    // A count of zero shows that the refusal came before the chain was opened.
    EXPECT_EQ(bench.board.log().count("scx_open_entire_device_chain"), 0u);
    EXPECT_EQ(g_done, 1);
    EXPECT_TRUE(script.log.empty());  // the per-family drive did not run
}

TEST_F(ENGAGE_PLAYER_ROAD, AnElementWhoseFileWasNeverReadEndsAsAFileError)
{
    // The path is set without a bitfield, which is the state of an element whose file was named
    // but not loaded.
    chain[0]->m_file_path = FIO_PATH("/tmp/design.jbc");
    chain[0]->set_operation_mask(PGM_OP_VERIFY);

    EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    EXPECT_THAT(posted(), ElementsAre(POSTED{209004, MSG_POST_ERROR, "Programming error: File I/O error"}));
    EXPECT_EQ(bench.board.log().count("scx_any_sequence"), 0u);
    EXPECT_EQ(g_done, 1);
    EXPECT_TRUE(bench.board.sessions().idle()) << bench.board.sessions().describe();
}

// Both cases run in one fixture, so each pass clears the recorder and the counter first and takes
// its fault off the board at the end.
TEST_F(ENGAGE_PLAYER_ROAD, TheClientRefusingThePlayersChainEndsTheRoad)
{
    struct CASE {
        const char* what;
        std::function<void(VB_BOARD&)> refuse;
        POSTED expected;
    };
    const std::vector<CASE> cases = {
        {"chain held by another application", [](VB_BOARD& b) { b.faults().hold_chain_lock("Other App"); },
         {209035, MSG_POST_ERROR, "Device chain in use"}},
        {"the player's handle cannot be locked",
         [](VB_BOARD& b) { b.faults().fail_call("scx_lock", SCX_ERR_DEVICE_IN_USE, 1, "Other App"); },
         {209042, MSG_POST_ERROR, "Application Other App is using the target device"}},
    };
    // The content is 64 zero bytes. Each case expects just the client's message, so no complaint
    // about the content may appear beside it.
    give_file("/tmp/design.jbc", std::string(64, '\0'));
    chain[0]->set_operation_mask(PGM_OP_VERIFY);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        g_done = 0;
        c.refuse(bench.board);
        // Cleared after the fault is arranged, so the count below covers this engage call alone.
        bench.board.log().clear();

        EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

        EXPECT_THAT(posted(), ElementsAre(c.expected));
        EXPECT_EQ(bench.board.log().count("scx_any_sequence"), 0u);
        EXPECT_EQ(g_done, 1);
        // Without these two calls the held lock of the first case would still be in force when the
        // second one runs.
        bench.board.faults().release_holds();
        bench.board.faults().clear_call_errors();
        EXPECT_TRUE(bench.board.sessions().idle()) << bench.board.sessions().describe();
    }
}

}  // namespace
