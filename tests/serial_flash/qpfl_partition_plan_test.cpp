// The quad-SPI erase plan over a table of partition layouts: which sectors are
// erased, and which pieces of partitions that keep their data an erase wipes.
// Expected sectors and pieces are written out by hand from each layout.
#include "serial_flash/dorv_qpfl_partition_plan.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr u64 SECTOR = 0x1000;
constexpr u64 FILE_BYTES = 0x8000;  // eight sectors
constexpr u32 E = PGM_OP_ERASE;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// The expected form of a DORV_QPFL_KEPT_PIECE. `where` is a std::string so that the defaulted
// comparison compares its text; `end` is exclusive.
struct PIECE {
    u32 record;
    u64 start, end;
    std::string where;
    bool operator==(const PIECE&) const = default;
};

// Both expected lists are compared in order: sectors ascending, and within a sector the pieces by
// record number.
struct LAYOUT {
    const char* what;
    std::vector<DORV_QPFL_PARTITION> records;  // record 0 is the whole image
    std::vector<u64> erased;                   // sector starts
    std::vector<PIECE> kept;
};

// Record 0 for a layout. Its operations count for every partition: with erase or program here, no
// partition keeps its data.
DORV_QPFL_PARTITION whole(u32 mask) { return {mask, 0, FILE_BYTES}; }

}  // namespace

TEST(QpflPartitionPlan, ErasesOnlyAskedSectorsAndListsTheKeptPiecesTheyWipe)
{
    // A piece is cut at sector borders and named by its place in the sector. In the sector 0x1000
    // to 0x2000, 0x1800 to 0x1C00 touches neither border and is "Middle", 0x1800 to 0x2000 is
    // "End", 0x1000 to 0x1800 is "Front", and the full range is "Whole". One partition from 0x800
    // to 0x2800 over three erased sectors thus gives three pieces.
    const LAYOUT layouts[] = {
        {"a kept partition shorter than a sector, behind the updated one",
         {whole(0), {EPV, 0, 0x1800}, {0, 0x1800, 0x1C00}},
         {0x0, 0x1000},
         {{2, 0x1800, 0x1C00, "Middle"}}},
        {"a kept partition of exactly one sector, behind: nothing shared",
         {whole(0), {EPV, 0, 0x1000}, {0, 0x1000, 0x2000}},
         {0x0},
         {}},
        {"a kept partition longer than a sector: only the shared sector is erased",
         {whole(0), {EPV, 0, 0x1800}, {0, 0x1800, 0x4800}},
         {0x0, 0x1000},
         {{2, 0x1800, 0x2000, "End"}}},
        {"a kept partition in front of the updated one",
         {whole(0), {0, 0, 0x1800}, {EPV, 0x1800, 0x3000}},
         {0x1000, 0x2000},
         {{1, 0x1000, 0x1800, "Front"}}},
        {"kept partitions sharing a sector at either end",
         {whole(0), {0, 0, 0x1800}, {E, 0x1800, 0x2800}, {0, 0x2800, 0x5000}},
         {0x1000, 0x2000},
         {{1, 0x1000, 0x1800, "Front"}, {3, 0x2800, 0x3000, "End"}}},
        {"several kept partitions in one erased sector",
         {whole(0), {E, 0, 0x400}, {0, 0x400, 0x800}, {PGM_OP_VERIFY, 0x800, 0xC00}},
         {0x0},
         {{2, 0x400, 0x800, "Middle"}, {3, 0x800, 0xC00, "Middle"}}},
        {"a partition asking program only is rewritten, not kept",
         {whole(0), {E, 0, 0x800}, {PGM_OP_PROGRAM, 0x800, 0x1800}},
         {0x0},
         {}},
        {"a kept partition reaching over a whole erased sector (overlapping records)",
         {whole(0), {E, 0, 0x3000}, {0, 0x800, 0x2800}},
         {0x0, 0x1000, 0x2000},
         {{2, 0x800, 0x1000, "End"}, {2, 0x1000, 0x2000, "Whole"}, {2, 0x2000, 0x2800, "Front"}}},
        {"the whole image asks erase: every sector, nothing kept",
         {whole(E), {0, 0, 0x1800}},
         {0x0, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000},
         {}},
        {"the whole image asks program: its partitions keep nothing",
         {whole(PGM_OP_PROGRAM), {E, 0, 0x800}, {0, 0x800, 0x1000}},
         {0x0},
         {}},
        {"no partition asks erase", {whole(0), {PGM_OP_VERIFY, 0, 0x2000}, {0, 0x2000, 0x4000}}, {}, {}},
    };
    for (const LAYOUT& l : layouts) {
        SCOPED_TRACE(l.what);
        const std::vector<DORV_QPFL_SECTOR_PLAN> plan = dorv_qpfl_plan_erase(l.records, FILE_BYTES, SECTOR);
        // 0x8000 / 0x1000 = 8 entries: the plan has one for each sector, erased or not. A wrong
        // size ends the test here.
        ASSERT_EQ(plan.size(), FILE_BYTES / SECTOR);
        std::vector<u64> erased;
        std::vector<PIECE> kept;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].start, i * SECTOR);
            EXPECT_EQ(plan[i].end, (i + 1) * SECTOR);
            // A sector that is not erased must list no kept pieces, since nothing in it is wiped.
            if (plan[i].erased)
                erased.push_back(plan[i].start);
            else
                EXPECT_TRUE(plan[i].kept.empty());
            for (const DORV_QPFL_KEPT_PIECE& p : plan[i].kept)
                kept.push_back({p.record, p.start, p.end, p.where});
        }
        EXPECT_EQ(erased, l.erased);
        EXPECT_EQ(kept, l.kept);
    }
}

TEST(QpflPartitionPlan, EachSectorNamesThePartitionsThatMeetIt)
{
    const std::vector<DORV_QPFL_PARTITION> records = {whole(0), {EPV, 0, 0x1800}, {0, 0x1800, 0x4800}};
    // 0x5000 bytes make five sectors. Record 1 ends at 0x1800 and record 2 starts there, so the
    // second sector names both; the last one, from 0x4000, still meets record 2, which ends at
    // 0x4800.
    const auto plan = dorv_qpfl_plan_erase(records, 0x5000, SECTOR);
    ASSERT_EQ(plan.size(), 5u);
    // Record 0 covers every sector but is not named in these lists.
    EXPECT_EQ(plan[0].records, (std::vector<u32>{1}));
    EXPECT_EQ(plan[1].records, (std::vector<u32>{1, 2}));
    EXPECT_EQ(plan[2].records, (std::vector<u32>{2}));
    EXPECT_EQ(plan[4].records, (std::vector<u32>{2}));
    // A file that ends inside a sector still plans that sector.
    EXPECT_EQ(dorv_qpfl_plan_erase(records, 0x4801, SECTOR).size(), 5u);
    // Without records there is no plan at all, not even unerased sectors, so its size cannot be
    // taken from the file's length.
    EXPECT_TRUE(dorv_qpfl_plan_erase({}, 0x4000, SECTOR).empty());
}

TEST(QpflPartitionPlan, BytesOfAPartitionOutsideTheOperationTakeNoPart)
{
    const std::vector<DORV_QPFL_PARTITION> records = {whole(0), {EPV, 0, 0x1800}, {PGM_OP_VERIFY, 0x1800, 0x2000}};
    // Ends are exclusive: 0x17FF is the last byte of record 1, and 0x1800 already belongs to
    // record 2, which asks verify only.
    EXPECT_TRUE(dorv_qpfl_byte_takes_part(records, 0x17FF, PGM_OP_PROGRAM));
    EXPECT_FALSE(dorv_qpfl_byte_takes_part(records, 0x1800, PGM_OP_PROGRAM));
    EXPECT_TRUE(dorv_qpfl_byte_takes_part(records, 0x1800, PGM_OP_VERIFY));
    EXPECT_FALSE(dorv_qpfl_byte_takes_part(records, 0x1800, PGM_OP_BLANK_CHECK));
    // A byte in no partition takes part even though record 0 asks nothing here; only a partition
    // that lacks the operation takes its bytes out.
    EXPECT_TRUE(dorv_qpfl_byte_takes_part(records, 0x3000, PGM_OP_PROGRAM)) << "outside every partition";
    // Here the whole image asks program, which overrides the partition's empty mask, so its bytes
    // take part and it keeps nothing.
    const std::vector<DORV_QPFL_PARTITION> all = {whole(PGM_OP_PROGRAM), {0, 0x1800, 0x2000}};
    EXPECT_TRUE(dorv_qpfl_byte_takes_part(all, 0x1800, PGM_OP_PROGRAM));
    // Verify alone still counts as keeping: it neither erases nor programs.
    EXPECT_TRUE(dorv_qpfl_keeps_data(records, 2));
    EXPECT_FALSE(dorv_qpfl_keeps_data(records, 1));
    EXPECT_FALSE(dorv_qpfl_keeps_data(all, 1));
}
