// Fuse files of a device with a secure device manager: rows blown through the SDM,
// read back into the element's fuse record, and refused files.
#include "unified_rig.h"

#include "prog_fileio/pgmio_fuse.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using ::testing::ElementsAre;

// Holds a fuse file on disk for as long as the object lives. The object's own address goes into
// the file name, so two live objects never share a file. A copy would carry the same path and
// delete the file when it dies, so keep each one in place.
struct FUSE_FILE {
    std::string path;
    explicit FUSE_FILE(const std::string& text)
        : path(testing::TempDir() + "unified_fuse_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".fuse")
    {
        // The unnamed stream closes at the end of this statement, so the whole text is on disk
        // before a test engages the rig.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~FUSE_FILE() { std::remove(path.c_str()); }
};

// The text of a fuse file written by hand: rows, then the CRC line.
std::string fuse_text(const std::string& rows, u32 crc) { return rows + "crc 0x" + fmt::format("{:08X}", crc) + "\n"; }

// Sets only the first element of the chain. The path is not opened here, so a missing or bad file
// shows up when the rig is engaged.
void ask_for_fuses(UNIFIED_RIG& rig, const std::string& path, u32 ops)
{
    rig.host[0]->sdm().fuse_paths = {path};
    rig.host[0]->sdm().fuse_operation_mask = ops;
}

TEST(UnifiedFuses, RowsAreBlownOnceAndASecondWriteFails)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    // One row for each of the three banks: row 2 in bank 0, row 8 in bank 1 and row 16 in bank 2.
    const FUSE_FILE file(PGMIO_FUSE::format_fuse_text({{2, 0x00AB}, {8, 0x12345678}, {16, 0x3}}));
    ask_for_fuses(rig, file.path, PGM_OP_PROGRAM);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    EXPECT_EQ(rig.sdm->fuse_row(2), 0x00ABu);
    EXPECT_EQ(rig.sdm->fuse_row(8), 0x12345678u);
    EXPECT_EQ(rig.sdm->fuse_row(16), 0x3u);
    // Row 9 is not in the file, so it must stay unblown beside row 8.
    EXPECT_EQ(rig.sdm->fuse_row(9), 0u);

    // The second run meets the same file and the fuses already blown. The recorder is emptied so
    // that the texts checked below belong to that run.
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    const std::vector<std::string> texts = rig.texts_between();
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    EXPECT_THAT(texts[0], testing::StartsWith("Programming error: fuse row 2: The SDM refused command 32"));
    EXPECT_EQ(texts[1], "Operation failed");
    EXPECT_TRUE(rig.board.sessions().idle());
}

TEST(UnifiedFuses, ExamineReadsEveryBankButHiddenRows)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    rig.sdm->blow_fuse_row(3, 0x0F0F);
    rig.sdm->blow_fuse_row(7, 0x5555);  // hidden
    rig.sdm->blow_fuse_row(9, 0xCAFE0001);
    rig.sdm->blow_fuse_row(17, 0x7);
    // The file names only row 8, yet the examine fills the readback of all three banks.
    const FUSE_FILE file(PGMIO_FUSE::format_fuse_text({{8, 0}}));
    ask_for_fuses(rig, file.path, PGM_OP_EXAMINE);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    PGMIO_FUSE* fuse = rig.host[0]->get_fuse_info();
    // Row 7 was blown with 0x5555 but reads as 0 because it is hidden, while row 3 shows its
    // value.
    EXPECT_THAT(fuse->get_readback(0), ElementsAre(0u, 0u, 0u, 0x0F0Fu, 0u, 0u, 0u, 0u));
    // Bank 1 starts at row 8, so row 9 is its entry 1. Bank 2 starts at row 16, which puts row 17
    // at entry 1 there.
    EXPECT_THAT(fuse->get_readback(1), ElementsAre(0u, 0xCAFE0001u, 0u, 0u, 0u, 0u, 0u, 0u));
    EXPECT_THAT(fuse->get_readback(2), ElementsAre(0u, 0x7u, 0u, 0u));
    EXPECT_EQ(rig.sdm->fuse_row(8), 0u) << "a read blows nothing";
}

TEST(UnifiedFuses, BadFuseFilesAreRefusedBeforeAnyRowIsBlown)
{
    struct CASE {
        const char* name;
        std::string text;  // empty: no file
        const char* message;
    };
    const CASE cases[] = {
        {"missing", "", "Cannot find "},
        {"bad_crc", fuse_text("8 0x1\n", 0x12345678), "File "},
        {"no_crc_line", "8 0x1\n", "File "},
        {"bits_outside_the_write_mask", PGMIO_FUSE::format_fuse_text({{2, 0x10000}}), "File "},
        {"row_outside_the_map", PGMIO_FUSE::format_fuse_text({{40, 1}}), "File "},
        {"no_rows", PGMIO_FUSE::format_fuse_text({}), "File "},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        UNIFIED_RIG rig(false, false);
        rig.write_sdm_file();
        // Declared outside the condition so that the file outlives the engage below.
        std::unique_ptr<FUSE_FILE> file;
        std::string path = testing::TempDir() + "no_such.fuse";
        if (!c.text.empty()) {
            file = std::make_unique<FUSE_FILE>(c.text);
            path = file->path;
        }
        ask_for_fuses(rig, path, PGM_OP_PROGRAM);

        EXPECT_FALSE(rig.engage());

        const std::vector<std::string> texts = rig.texts_between();
        ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
        EXPECT_THAT(texts[0], testing::StartsWith(c.message));
        if (!c.text.empty()) {
            EXPECT_EQ(texts[0], "File " + path + " is corrupted.");
        }
        EXPECT_EQ(texts[1], "Operation failed");
        // The banks hold 8, 8 and 4 rows, so rows 0 to 19 cover them all.
        for (u32 row = 0; row < 20; ++row)
            EXPECT_EQ(rig.sdm->fuse_row(row), 0u);
    }
}

}  // namespace
