// Partitions that ask neither erase nor program keep the flash's own data byte for
// byte, whatever the file holds for them, while their neighbours are erased,
// programmed and verified; a bulk erase that would wipe them is refused.
#include "qpfl_rig.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

constexpr u64 KB = 1024;
constexpr u64 MB = 1024 * 1024;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// One flash layout with what engage must do to it. Partitions are given as start and length, not
// start and end: {"B", 0x1800, 0x3000, 0} covers 0x1800 to 0x47FF.
struct KEPT_CASE {
    const char* what;
    std::vector<QPFL_PARTITION> partitions;  // kept ones have operations 0
    // Counts every sector that an erased partition touches, shared ones included: A at 0 to 0x17FF
    // touches the sectors at 0 and 0x1000, so 2, although it fills only half of the second.
    u32 sector_erases;                       // 4-KB sectors erased
    bool on_chip;
};

}  // namespace

TEST_F(QPFL_TEST, KeptPartitionsHoldTheirOwnDataThroughEngage)
{
    // In the cases with B in front, A starts at 0x1880, inside both the sector at 0x1000 and the
    // page at 0x1800, so B's last 0x80 bytes lie in a page that A programs. With kept partitions
    // on both sides, A covers 0x1100 to 0x20FF and shares its first sector with B and its last
    // with C.
    const KEPT_CASE cases[] = {
        {"kept partition longer than a sector, behind (starts before a sector and ends after it)",
         {{"A", 0, 0x1800, EPV}, {"B", 0x1800, 0x3000, 0}}, 2, false},
        {"kept partition in front, sharing a page", {{"B", 0, 0x1880, 0}, {"A", 0x1880, 0x1780, EPV}}, 2, false},
        {"the same, verified on chip", {{"B", 0, 0x1880, 0}, {"A", 0x1880, 0x1780, EPV}}, 2, true},
        {"kept partitions on both sides, verified on chip",
         {{"B", 0, 0x1100, 0}, {"A", 0x1100, 0x1000, EPV}, {"C", 0x2100, 0x2F00, 0}}, 2, true},
        {"kept partition of exactly one sector", {{"A", 0, 0x1000, EPV}, {"B", 0x1000, 0x1000, 0}}, 1, false},
        {"a kept partition that is only verified", {{"A", 0, 0x1800, EPV}, {"B", 0x1800, 0x800, 0}}, 2, false},
    };
    for (const KEPT_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case: the fixture restores settings only when the whole test ends, so the
        // on-chip switch of one case would otherwise reach the cases after it.
        CFG_SCOPED_RESET settings;
        if (c.on_chip)
            cfg_set_user_ini_int_value(81, 1);
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
        const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 0x5000, 5);
        // The flash already holds other data than the file everywhere the test looks.
        const std::vector<u8> before = QPFL_RIG::make_image(1 * MB, 0x5000, 91);
        // 0x5000 bytes cover the furthest partition end in the table (C: 0x2100 + 0x2F00), so no
        // kept partition is compared with unwritten flash.
        rig.preload(fpga, before, 0, 0x5000);
        rig.set_file(fpga, "QSPI_8Mb", 0, image, c.partitions);

        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        for (const QPFL_PARTITION& p : c.partitions) {
            SCOPED_TRACE(p.name);
            // A kept partition must still show the data preloaded with seed 91; the others must
            // show the file's data of seed 5. Bytes outside the partitions are not compared.
            const std::vector<u8>& expected = p.operations == 0 ? before : image;
            EXPECT_EQ(rig.read_back(fpga, p.start, p.bytes),
                      std::vector<u8>(expected.begin() + static_cast<std::ptrdiff_t>(p.start),
                                      expected.begin() + static_cast<std::ptrdiff_t>(p.start + p.bytes)));
        }
        // The count shows that shared sectors really were erased, so the kept bytes in them had to
        // be written back rather than left alone.
        EXPECT_EQ(rig.flash(fpga).counters().subsector_erases, c.sector_erases);
        EXPECT_EQ(rig.flash(fpga).counters().bulk_erases, 0u);
        EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
        EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
        EXPECT_TRUE(rig.handles_released());
    }
}

TEST_F(QPFL_TEST, AKeptPartitionThatDiffersFromTheFileStillFailsItsOwnVerify)
{
    // B asks verify only: its bytes are compared with the file, and they differ.
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 0x3000, 5);
    // Only B's range, 0x1800 to 0x2FFF, gets the other data. B asks no program, so nothing
    // replaces it with the file's bytes before its verify.
    rig.preload(fpga, QPFL_RIG::make_image(1 * MB, 0x3000, 91), 0x1800, 0x1800);
    rig.set_file(fpga, "QSPI_8Mb", 0, image, {{"A", 0, 0x1800, EPV}, {"B", 0x1800, 0x1800, PGM_OP_VERIFY}});
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts(), testing::Contains("Verification failed for device number 1"));
    EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
}

TEST_F(QPFL_TEST, BulkEraseIsRefusedWhenAPartitionKeepsItsData)
{
    // Asks for one erase of the whole flash, which would take B's range along with A's.
    cfg_set_value("PGM_QPFL_BULK_ERASE", "on");
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    const std::vector<u8> before = QPFL_RIG::make_image(1 * MB, 0x3000, 91);
    rig.preload(fpga, before, 0, 0x3000);
    rig.set_file(fpga, "QSPI_8Mb", 0, QPFL_RIG::make_image(1 * MB, 0x3000, 5),
                 {{"A", 0, 0x1800, EPV}, {"B", 0x1800, 0x1800, 0}});

    EXPECT_FALSE(rig.engage());
    // The message counts partitions from 1 and gives an exclusive end: B is the second, and 0x1800
    // + 0x1800 = 0x3000.
    EXPECT_THAT(rig.texts(),
                testing::Contains("Programming error: the bulk erase that PGM_QPFL_BULK_ERASE asks for would erase the "
                                  "data that partition 2 (0x00001800 - 0x00003000) of device 1 keeps; turn the setting "
                                  "off to erase by sector"));
    EXPECT_EQ(rig.texts().back(), "Operation failed");
    // The refusal has to come before the first erase or page program, so every counter in the sum
    // stays at 0 and the preloaded data reads back unchanged.
    const auto& counters = rig.flash(fpga).counters();
    EXPECT_EQ(counters.bulk_erases + counters.subsector_erases + counters.sector_erases + counters.page_programs, 0u);
    EXPECT_EQ(rig.read_back(fpga, 0, 0x3000), std::vector<u8>(before.begin(), before.begin() + 0x3000));
    EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
    EXPECT_TRUE(rig.handles_released());
}
