// JTAG client errors at a flash status read and in the raw-chain part of end: a
// message naming the error, a false result, no hub, node, handle or lock left behind.
#include "pfl_rig.h"

#include "debughub_api/sld_api.h"

#include <gtest/gtest.h>

namespace {

void expect_nothing_left(const PFL_RIG& rig)
{
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
    EXPECT_EQ(counts.locked_nodes, 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

bool has_error(const PFL_RIG& rig, u32 id, const std::string& text)
{
    for (const POSTED& p : rig.messages())
        if (p.type == MSG_POST_ERROR && p.id == id && p.text == text)
            return true;
    return false;
}

// An AMD-style part's ready poll during erase: a client failure there ends the poll
// with the hub error, not a wait through the whole time budget and "Erase failure".
TEST(PflClientErrors, FailedTransferAtTheAmdReadyPollFailsTheEraseWithTheHubError)
{
    PFL_RIG rig;
    VB_CFI_FLASH_PARAMS params = amd_x16(64);
    params.regions = {{128, 64 * 1024}};
    VB_CFI_FLASH& flash = rig.add_flash(params);
    rig.add_loader(loader(6, 16, 22));
    PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM, flash_image(64, 0x100, 44));
    s.partitions.push_back({"p", 0, 0x40000});
    ASSERT_TRUE(rig.load_file({s}));
    bool armed = false;
    rig.on_progress = [&](u32 percent) {
        // After the first sector's erase: every transfer of the next poll fails.
        if (!armed && percent > 0 && !rig.has_text("Programming device(s)")) {
            armed = true;
            rig.board.faults().fail_every_call("scx_flush", SCX_ERR_NET_DOWN, "cable unplugged");
        }
    };
    EXPECT_FALSE(rig.engage());
    rig.board.faults().clear_call_errors();
    ASSERT_TRUE(armed);
    EXPECT_TRUE(has_error(rig, 209053, "Unexpected error in JTAG server -- error code 7"))
        << ::testing::PrintToString(rig.texts());
    EXPECT_FALSE(rig.has_text("Erase failure on device number 1")) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.block_erases(0), 1u);
    expect_nothing_left(rig);
}

TEST(PflClientErrors, FailedTransferAtAStatusPollFailsTheBlockWithTheHubError)
{
    // Word mode polls the status at the end of each erase block: the poll's first flush
    // sends the block's words, the second brings the status word. Without retries
    // either failure fails the program step.
    for (const u32 nth : {1u, 2u}) {
        PFL_RIG rig;
        cfg_set_value("PGM_PFL_PGM_N_RETRY", "1");
        VB_CFI_FLASH_PARAMS small_blocks = kelvo_x16(16);
        small_blocks.regions = {{256, 8 * 1024}};
        VB_CFI_FLASH& flash = rig.add_flash(small_blocks);
        rig.add_loader(loader(6, 16, 20));
        PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, flash_image(16, 0x4000, 41));
        s.partitions.push_back({"p", 0, 0x4000});
        ASSERT_TRUE(rig.load_file({s}));
        bool armed = false;
        rig.on_progress = [&](u32) {
            if (!armed && rig.has_text("Programming device(s)")) {
                armed = true;
                // The program pass flushes only at its status polls.
                rig.board.faults().fail_call("scx_flush", SCX_ERR_NET_DOWN, nth, "cable unplugged");
            }
        };
        EXPECT_FALSE(rig.engage()) << nth;
        EXPECT_TRUE(armed);
        EXPECT_TRUE(has_error(rig, 209053, "Unexpected error in JTAG server -- error code 7"))
            << nth << ::testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.texts().back(), "Operation failed");
        EXPECT_FALSE(rig.has_text("Performing verification on device(s)"));
        EXPECT_EQ(flash.block_erases(0), 1u);
        expect_nothing_left(rig);
    }
}

// Word mode queues a block's words in rounds of the same steps, and the node's queue runs
// whenever it grows long, inside a round or at its end: a client failure in such a run
// fails the program with the hub error, and the flash holds the words before it.
TEST(PflClientErrors, FailedScanAmongAWordModeBlocksWordsFailsTheProgramWithTheHubError)
{
    for (const u32 nth : {3001u, 21845u, 21846u, 40000u}) {
        PFL_RIG rig;
        cfg_set_value("PGM_PFL_PGM_N_RETRY", "1");
        VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
        rig.add_loader(loader(6, 16, 20));
        const std::vector<u8> image = flash_image(16, 0x10000, 43);
        PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM, image);
        s.partitions.push_back({"p", 0, 0x10000});
        ASSERT_TRUE(rig.load_file({s}));
        bool armed = false;
        rig.on_progress = [&](u32) {
            if (!armed && rig.has_text("Programming device(s)")) {
                armed = true;
                // Two data scans a word: the command, then the word.
                rig.board.faults().fail_call("scx_access_dr", SCX_ERR_NET_DOWN, nth, "cable unplugged");
            }
        };
        EXPECT_FALSE(rig.engage()) << nth;
        rig.board.faults().clear_call_errors();
        EXPECT_TRUE(armed);
        EXPECT_TRUE(has_error(rig, 209053, "Unexpected error in JTAG server -- error code 7"))
            << nth << ::testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.texts().back(), "Operation failed") << nth;
        // The words before the failed scan went in, in address order; none after the word
        // in flight, whose program command went out without its word (the next cycle the
        // part saw, whatever it was, became its data). The flash was erased first: a word
        // not programmed reads all ones.
        const std::vector<u8> held = flash.bytes(0, image.size());
        u64 programmed = 0;
        while (programmed < held.size() && held[programmed] == image[programmed]) ++programmed;
        EXPECT_GT(programmed, 0u) << nth;
        EXPECT_LT(programmed, image.size()) << nth;
        for (u64 i = programmed / 2 * 2 + 2; i < held.size(); ++i)
            ASSERT_EQ(held[i], 0xFF) << nth << " byte " << i << " of " << programmed;
        expect_nothing_left(rig);
    }
}

struct END_CASE {
    const char* label;
    const char* function;  // the client call that fails in end's raw-chain path
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const END_CASE& c, std::ostream* os) { *os << c.label; }

class PflEndErrors : public ::testing::TestWithParam<END_CASE> {};

TEST_P(PflEndErrors, ReportedAndNothingLeftLocked)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    const std::vector<u8> image = flash_image(16, 4000, 42);
    PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM, image);
    s.partitions.push_back({"p", 0, 0x20000});
    ASSERT_TRUE(rig.load_file({s}));
    bool armed = false;
    rig.on_progress = [&](u32 percent) {
        // The program pass is the last step: its 100 % comes right before end.
        if (!armed && percent == 100 && rig.has_text("Programming device(s)")) {
            armed = true;
            rig.board.faults().fail_every_call(GetParam().function, SCX_ERR_NET_DOWN, "cable unplugged");
        }
    };
    EXPECT_FALSE(rig.engage());
    rig.board.faults().clear_call_errors();
    EXPECT_TRUE(armed);
    EXPECT_EQ(flash.bytes(0, 4000), std::vector<u8>(image.begin(), image.begin() + 4000)) << "programmed before end";
    bool reported = false;
    for (const POSTED& p : rig.messages())
        reported = reported || (p.type == MSG_POST_ERROR && p.text == "Can't find JTAG Server");
    EXPECT_TRUE(reported) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.texts().back(), "Operation failed") << ::testing::PrintToString(rig.texts());
    expect_nothing_left(rig);
}

const END_CASE END_CASES[] = {
    {"Lock", "scx_lock"},
    {"InstructionScan", "scx_access_ir_multiple"},
    {"DataScan", "scx_access_dr_multiple"},
    {"Flush", "scx_flush"},
};
INSTANTIATE_TEST_SUITE_P(RawChain, PflEndErrors, ::testing::ValuesIn(END_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
