// The loaders' scans reach the board's models alike however the board takes them: on
// its fast paths unwatched, with the operation log on, with a call listener, and edge
// by edge. A word-mode program with a block-CRC verify of the parallel flash loader, and
// a NAND program with a page-header verify, leave the same memory, model counts, board
// counters, board time, messages and progress each way.
#include "nand_rig.h"
#include "pfl_rig.h"

#include "support/board_watch.h"
#include "support/same_tap_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class PATH { QUIET, LOGGED, LISTENED, EDGES };
const PATH PATHS[] = {PATH::QUIET, PATH::LOGGED, PATH::LISTENED, PATH::EDGES};

const char* path_name(PATH p)
{
    switch (p) {
    case PATH::LOGGED: return "with the log on";
    case PATH::LISTENED: return "with a call listener";
    case PATH::EDGES: return "edge by edge";
    case PATH::QUIET: break;
    }
    return "unwatched";
}

void take_path(VB_BOARD& board, PATH path, std::vector<std::string>& heard)
{
    if (path == PATH::EDGES)
        board.set_fast_path(false);
    else
        watch_board(board, path == PATH::LOGGED ? BOARD_WATCH::LOGGED
                           : path == PATH::LISTENED ? BOARD_WATCH::LISTENED
                                                    : BOARD_WATCH::QUIET,
                    heard);
}

// What a run leaves that a user (or the model) can see.
struct OUTCOME {
    bool ok = false;
    std::vector<u8> memory;
    std::vector<u64> model_counts;
    VB_COUNTERS counters;
    u64 board_ns = 0;
    std::vector<std::string> texts;
    std::vector<u32> progress;
};

void expect_same(const OUTCOME& a, const OUTCOME& b, PATH path)
{
    SCOPED_TRACE(path_name(path));
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_TRUE(a.memory == b.memory);
    EXPECT_EQ(a.model_counts, b.model_counts);
    expect_same_traffic(a.counters, b.counters);
    EXPECT_EQ(a.board_ns, b.board_ns);
    EXPECT_EQ(a.texts, b.texts);
    EXPECT_EQ(a.progress, b.progress);
}

constexpr u32 BLOCK_VERIFY_SETTING = 81;

OUTCOME pfl_run(PATH path, const std::vector<u8>& image, u64 partition)
{
    PFL_RIG rig;
    cfg_set_value("PGM_FLASH_USE_WORD_PGM_MODE", "on");
    cfg_set_user_ini_int_value(BLOCK_VERIFY_SETTING, 1);
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    VB_PFL_NODE& node = rig.add_loader(loader(6, 16, 20));
    PFL_FLASH_SECTION section = flash_section("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    section.partitions.push_back({"data", 0, partition});
    EXPECT_TRUE(rig.load_file({section}));
    std::vector<std::string> heard;
    take_path(rig.board, path, heard);
    OUTCOME o;
    o.ok = rig.engage();
    unwatch_board(rig.board);
    o.memory = flash.bytes(0, partition);
    o.model_counts = {flash.words_programmed(), node.bus_writes(), node.bus_reads(), node.crc_runs(),
                      flash.block_erases(0)};
    o.counters = rig.board.counters();
    o.board_ns = rig.board.now_ns();
    o.texts = rig.texts();
    o.progress = rig.progress;
    return o;
}

TEST(LoaderBoardPaths, ParallelFlashWordProgramAndBlockCrcVerifyAlikeEveryWay)
{
    const u64 partition = 12 * 1024;
    const std::vector<u8> image = flash_image(16, partition, 5);
    const OUTCOME quiet = pfl_run(PATH::QUIET, image, partition);
    ASSERT_TRUE(quiet.ok) << ::testing::PrintToString(quiet.texts);
    // The file's data is in the flash, and the verify read it back by block CRCs.
    EXPECT_TRUE(quiet.memory == std::vector<u8>(image.begin(), image.begin() + partition));
    EXPECT_EQ(quiet.model_counts[0], partition / 2);
    EXPECT_GT(quiet.model_counts[3], 0u);
    for (PATH path : PATHS)
        if (path != PATH::QUIET) expect_same(quiet, pfl_run(path, image, partition), path);
}

OUTCOME nand_run(PATH path, u32 bus_width, const std::vector<u8>& data)
{
    NAND_RIG rig(VB_NAND_PARAMS::large(128, bus_width));
    cfg_set_value("DORV_NPFL_DISABLE_VERIFY_WITH_HEADER", "OFF");
    const u64 start = rig.nand->block_data_bytes();
    EXPECT_TRUE(rig.load_file({{start, data, PGM_OP_PROGRAM | PGM_OP_VERIFY, ""}}, 0x780000));
    std::vector<std::string> heard;
    take_path(rig.board, path, heard);
    OUTCOME o;
    o.ok = rig.engage();
    unwatch_board(rig.board);
    o.memory = rig.logical_bytes(start, data.size());
    for (u32 page = 0; page < 4; ++page) {
        const std::vector<u8> raw = rig.nand->page_data(1, page);  // spare area included
        o.memory.insert(o.memory.end(), raw.begin(), raw.end());
    }
    o.model_counts = {rig.nand->programs(), rig.nand->page_reads(), rig.nand->erases(), rig.nand->protocol_errors(),
                      rig.node->header_reads(), rig.node->early_header_reads()};
    o.counters = rig.board.counters();
    o.board_ns = rig.board.now_ns();
    o.texts = rig.texts();
    o.progress = rig.progress;
    return o;
}

TEST(LoaderBoardPaths, NandProgramAndHeaderVerifyAlikeEveryWay)
{
    for (u32 bus_width : {8u, 16u}) {
        SCOPED_TRACE(std::to_string(bus_width) + "-bit bus");
        // Four pages: zeros and ones in whole header groups, random bytes elsewhere.
        std::vector<u8> data = nand_data(4 * 2048, 13);
        std::fill(data.begin(), data.begin() + 64, 0x00);
        std::fill(data.begin() + 2048 + 256, data.begin() + 2048 + 320, 0xFF);
        const OUTCOME quiet = nand_run(PATH::QUIET, bus_width, data);
        ASSERT_TRUE(quiet.ok) << ::testing::PrintToString(quiet.texts);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), quiet.memory.begin()));
        EXPECT_GT(quiet.model_counts[4], 0u);
        for (PATH path : PATHS)
            if (path != PATH::QUIET) expect_same(quiet, nand_run(path, bus_width, data), path);
    }
}

}  // namespace
