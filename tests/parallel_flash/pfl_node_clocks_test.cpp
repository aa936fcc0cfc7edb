// The idle clocks of the loader node's accesses as the cable sees them: every
// data-register access is followed by two idle clocks and, on a fast cable, preceded by
// its extra clocks; a node instruction is followed by one. Clocks that follow each other
// reach the cable in one call.
#include "pfl_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CLOCK_TALLY {
    u32 word_pairs = 0;        // loader word accesses directly after another
    u32 word_pairs_wrong = 0;  // ... with other than 2 + extra idle clocks between them
    u32 split_idles = 0;       // idle clocks in a row sent as more than one call
    u32 instruction_loads = 0; // a word access, then a node instruction
    u32 instruction_loads_wrong = 0;
};

// Walks the board's log: `data_ir` is the hub's node-data instruction, `word_bits` the
// loader's bus word access length.
CLOCK_TALLY tally(const VB_OPERATION_LOG& log, u64 data_ir, u64 node_ir, u32 word_bits, u32 extra)
{
    CLOCK_TALLY t;
    u64 ir = ~0ull;
    bool last_was_word = false;
    u32 idle = 0;
    u32 idle_calls = 0;
    for (const VB_LOG_ENTRY& e : log.entries()) {
        if (e.function == "scx_run_test_idle") {
            idle += static_cast<u32>(e.args.at(0));
            ++idle_calls;
            continue;
        }
        // A wait or a flush between idle clocks keeps them apart (the clocks before it
        // go out before it).
        if (e.function == "scx_delay" || e.function == "scx_flush") {
            idle_calls = 0;
            continue;
        }
        const bool ir_scan = e.function == "scx_access_ir";
        const bool dr_scan = e.function == "scx_access_dr";
        if (!ir_scan && !dr_scan)
            continue;
        if (idle_calls > 1)
            ++t.split_idles;
        if (ir_scan && last_was_word && e.args.at(0) == node_ir) {
            ++t.instruction_loads;
            t.instruction_loads_wrong += idle != 2;
        }
        const bool word = dr_scan && ir == data_ir && e.args.at(0) == word_bits;
        if (word && last_was_word) {
            ++t.word_pairs;
            t.word_pairs_wrong += idle != 2 + extra;
        }
        if (ir_scan)
            ir = e.args.at(0);
        last_was_word = word;
        idle = 0;
        idle_calls = 0;
    }
    return t;
}

TEST(PflNodeClocks, BufferedProgrammingKeepsTheIdleClocksOfEveryAccessOnAFastCable)
{
    PFL_RIG rig;
    cfg_set_value("PGM_IP_FORCE_USE_FAST_VEXTOR", "on");
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(64));
    rig.add_loader(loader(6, 16, 22));
    const std::vector<u8> image = flash_image(64, 600, 5);
    PFL_FLASH_SECTION section = flash_section("CFI_64Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    section.partitions.push_back({"boot", 0, 128 * 1024});
    ASSERT_TRUE(rig.load_file({section}));
    rig.board.log().set_enabled(true);
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, image.size()), image);

    const CLOCK_TALLY t = tally(rig.board.log(), rig.fpga->hub().data_instruction(),
                                rig.fpga->hub().node_instruction_instruction(), 17, 2);
    // 600 bytes: ten buffers of 32 words written, then read back.
    EXPECT_GT(t.word_pairs, 500u);
    EXPECT_EQ(t.word_pairs_wrong, 0u) << "two idle clocks after a word access and two extra ones before the next";
    EXPECT_GT(t.instruction_loads, 0u);
    EXPECT_EQ(t.instruction_loads_wrong, 0u) << "two idle clocks after a word access, none extra before an instruction";
    EXPECT_EQ(t.split_idles, 0u) << "idle clocks in a row reach the cable as one call";
}

}  // namespace
