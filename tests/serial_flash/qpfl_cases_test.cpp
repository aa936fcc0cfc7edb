// The quad-SPI flash loader's identification, partitions, erase forms and the
// failures that must leave the flash untouched, through the board.
#include "qpfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "support/bit_reversed.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <functional>

using testing::Contains;
using testing::ElementsAre;
using testing::Not;

namespace {

constexpr u32 KB = 1024;
constexpr u32 MB = 1024 * 1024;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Counts whole-string matches only, so callers must pass the complete message, down to a trailing
// space or full stop. That makes it stricter than the debug checks, which are given just a piece
// of a line.
u32 count_of(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<u32>(std::count(texts.begin(), texts.end(), text));
}

// Goes by the flash's operation counters and not its contents, so an erase of flash that was
// already blank still shows up. Register writes are left out: clearing protection during
// identification does not count as touching the data. Bytes placed by poke or preload do not raise
// these counters either, so a test may prepare contents first.
bool untouched(VB_SPI_NOR_FLASH& f)
{
    const auto& c = f.counters();
    return c.page_programs == 0 && c.sector_erases == 0 && c.subsector_erases == 0 && c.bulk_erases == 0;
}

// Keeps the size and behaviour of a known part but answers with another ID. The list needs at
// least three bytes, since the first three are read without a check; what follows becomes the
// extended ID. {0x20, 0xBA, 0x17, 0x10, 0x00} gives maker 0x20, type 0xBA, capacity 0x17 and
// extended ID {0x10, 0x00}, while a three-byte list leaves the extended ID empty.
VB_SPI_NOR_VARIANT with_id(const std::string& part, std::vector<u8> id)
{
    VB_SPI_NOR_VARIANT v = spi_nor_variant(part);
    v.maker = id[0];
    v.memory_type = id[1];
    v.capacity = id[2];
    v.extended_id.assign(id.begin() + 3, id.end());
    return v;
}

}  // namespace

// ---- identification ----------------------------------------------------------------

struct ID_CASE {
    const char* what;
    VB_SPI_NOR_VARIANT part;
    // Written to the maker setting as a number but acting as a set of bits: 3 holds bits 1 and 2,
    // so a maker that needs bit 4 stays unknown.
    i32 maker_selection;
    // The name the query must return; an empty one means the part must not be recognised.
    const char* name;
    const char* debug;  // a piece of the identification line ("" for none)
};

// The name alone cannot tell some rows apart: both 0x20/0xBA18 cases, and both 0x01/0x2018 cases,
// come out as QSPI_128Mb. The debug line therefore carries the real distinction, the maker in the
// first pair and the sector size in the second.
TEST_F(QPFL_TEST, IdentificationFollowsTheTableAndTheMakerSelection)
{
    const ID_CASE cases[] = {
        {"0x20/0xBA18 without selection: the always-eligible row", spi_nor_variant("VANQQ128"), 0, "QSPI_128Mb",
         "Total of 1 Numonyx Quad SPI Flash device detected (1*QSPI_128Mb ==> QSPI_128Mb)"},
        {"0x20/0xBA18 with selection 1: the SORVIK row", spi_nor_variant("VANQQ128"), 1, "QSPI_128Mb",
         "Total of 1 SORVIK Quad SPI Flash device detected"},
        {"0x01/0x2018 fifth byte 0: 256-KB sectors", spi_nor_variant("QNOR-01-128A"), 0, "QSPI_128Mb",
         "each density is 128Mb and each sector size is 256KB"},
        {"0x01/0x2018 fifth byte 1: 64-KB sectors", spi_nor_variant("QNOR-01-128B"), 0, "QSPI_128Mb",
         "each sector size is 64KB"},
        {"maker 0x1F without its bit", spi_nor_variant("QNOR-1F-16"), 1, "", ""},
        {"maker 0x1F with bit 2", spi_nor_variant("QNOR-1F-16"), 2, "QSPI_16Mb", "Total of 1 Atmel"},
        {"maker 0xEF without its bit", spi_nor_variant("QNOR-EF-4"), 3, "", ""},
        {"maker 0xEF with bit 4", spi_nor_variant("QNOR-EF-4"), 4, "QSPI_4Mb", "Total of 1 Winbond"},
        {"maker 0xC2, always eligible", spi_nor_variant("QNOR-C2-8"), 0, "QSPI_8Mb",
         "Device 1 data shift info - Count ==> 8, Last Remaining Byte ==> 29, Last Valid Bit ==> 2108 (used by IP)"},
        {"an ID no row has", with_id("QNOR-C2-8", {0xC2, 0x99, 0x14}), 0, "", ""},
    };
    for (const ID_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Each turn sets its own maker selection, so the settings are scoped to the turn. Being
        // declared before the rig, this object is also destroyed after it.
        CFG_SCOPED_RESET settings;
        cfg_set_value("PGM_PFL_QSPI_MFC", std::to_string(c.maker_selection));
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga_parts(VB_QPFL_LOADER_PARAMS{}, {c.part});
        EXPECT_EQ(rig.flash_name(fpga), c.name);
        if (c.debug[0] != '\0') {
            EXPECT_TRUE(rig.has_debug(c.debug)) << testing::PrintToString(rig.debug_lines());
        }
        // Checked for unrecognised parts as well, because giving up on an ID must still close
        // whatever the query opened.
        EXPECT_TRUE(rig.handles_released());
        EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
    }
}

// Makers differ in both the protection bits and the place of the quad-enable bit. The table gives
// 0xC2 four protection bits (0x3C) and quad enable in status bit 0x40, while the others use a
// configuration register bit: 0x02 for 0xEF and 0x01, 0x80 for 0x1F. Using one maker's layout on
// another would leave a part locked or in single-bit mode.
TEST_F(QPFL_TEST, IdentificationLeavesEachMakersPartUnprotectedAndQuadEnabled)
{
    struct CASE {
        const char* part;
        i32 selection;
        u8 protect;                          // status bits set before
        std::function<bool(VB_SPI_NOR_FLASH&)> quad_enabled;
    };
    const CASE cases[] = {
        {"QNOR-C2-8", 0, 0x3C, [](VB_SPI_NOR_FLASH& f) { return (f.status() & 0x40) != 0; }},
        {"QNOR-EF-4", 4, 0x1C, [](VB_SPI_NOR_FLASH& f) { return (f.config_register() & 0x02) != 0; }},
        {"QNOR-1F-16", 2, 0x0C, [](VB_SPI_NOR_FLASH& f) { return (f.config_register() & 0x80) != 0; }},
        {"QNOR-01-128B", 0, 0x1C, [](VB_SPI_NOR_FLASH& f) { return (f.config_register() & 0x02) != 0; }},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.part);
        CFG_SCOPED_RESET settings;
        cfg_set_value("PGM_PFL_QSPI_MFC", std::to_string(c.selection));
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {c.part});
        // The bits go in before the name query, since the query is what runs the identification
        // that must clear them.
        rig.flash(fpga).set_status_bits(c.protect);
        // Called mainly for its effect on the flash; which name comes back is covered by the
        // identification table test, so here it need only be non-empty.
        EXPECT_NE(rig.flash_name(fpga), "");
        EXPECT_EQ(rig.flash(fpga).status() & c.protect, 0) << std::hex << int(rig.flash(fpga).status());
        EXPECT_TRUE(c.quad_enabled(rig.flash(fpga)));
        // Asks the flash model itself about address 0, so the result does not rest only on the
        // mask written in the table.
        EXPECT_FALSE(rig.flash(fpga).is_protected(0));
    }
}

TEST_F(QPFL_TEST, APartLeftInQuadProtocolIsBroughtBack)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"VANQQ128"});
    VB_SPI_NOR_FLASH& f = rig.flash(fpga);
    // Clearing bit 3 of an otherwise all-ones register gives 0xFFF7. The register acts at
    // power-on, so the power cycle that follows is needed before the part really is in quad
    // protocol; the assertion after it makes sure the test starts from that state.
    f.set_nvcr(static_cast<u16>(0xFFFF & ~0x0008));  // quad protocol at power-on
    f.power_cycle();
    ASSERT_EQ(f.protocol(), VB_SPI_NOR_FLASH::PROTOCOL::QUAD);

    EXPECT_EQ(rig.flash_name(fpga), "QSPI_128Mb");
    EXPECT_TRUE(rig.has_debug("Trying Nymonyx Dual Mode"));
    EXPECT_TRUE(rig.has_debug("Trying Nymonyx Quad Mode"));
    EXPECT_EQ(f.protocol(), VB_SPI_NOR_FLASH::PROTOCOL::EXTENDED);
    // The non-volatile register no longer starts the part in quad protocol.
    EXPECT_NE(f.nvcr() & 0x0008, 0);
    // A second power cycle tells a lasting repair from a passing one: had only the live protocol
    // been switched, the part would come up in quad protocol again here.
    f.power_cycle();
    EXPECT_EQ(f.protocol(), VB_SPI_NOR_FLASH::PROTOCOL::EXTENDED);
}

TEST_F(QPFL_TEST, APartInDeepPowerDownIsWoken)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    // 0xB9 is the usual SPI NOR deep power-down command. A part in that state does not answer an
    // ordinary ID read, so the name can only come back if the engine wakes the flash first.
    rig.flash(fpga).command({0xB9});
    ASSERT_TRUE(rig.flash(fpga).deep_power_down());
    EXPECT_EQ(rig.flash_name(fpga), "QSPI_8Mb");
    EXPECT_FALSE(rig.flash(fpga).deep_power_down());
}

// The same loader, with node ID 6, is tried under both settings. Without the setting it must be
// treated as if no loader were there, with an empty name and one "not loaded" message; with it,
// the flash behind is identified as usual.
TEST_F(QPFL_TEST, TheOldNodeIdIsUsedOnlyWhenAsked)
{
    for (bool on : {false, true}) {
        CFG_SCOPED_RESET settings;
        if (on)
            cfg_set_value("pgm_enable_old_pfl_node_id", "1");
        QPFL_RIG rig;
        VB_QPFL_LOADER_PARAMS old;
        old.node_id = 6;
        const u32 fpga = rig.add_fpga(old, {"QNOR-C2-8"});
        EXPECT_EQ(rig.flash_name(fpga), on ? "QSPI_8Mb" : "");
        EXPECT_EQ(count_of(rig.texts(), "Flash Loader IP not loaded on device 1"), on ? 0u : 1u);
        EXPECT_TRUE(rig.handles_released());
    }
}

// ---- operations ------------------------------------------------------------------------

TEST_F(QPFL_TEST, AThirtyTwoBitPartIsWrittenAboveSixteenMegabytes)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"VANQQ256"});
    // Lies 64 KB above the 16 MB that 24 address bits can reach: 0x1010000 cut to 24 bits is
    // 0x010000. A lost top byte would therefore put the data at 64 KB, which is the address
    // checked for 0xFF further down.
    const u64 at = 16 * MB + 64 * KB;
    const std::vector<u8> image = QPFL_RIG::make_image(32 * MB, 20 * KB, 3, at);
    rig.set_file(fpga, "QSPI_256Mb", 0, image, {{"high", at, 64 * KB, EPV}});

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.read_back(fpga, at, 64 * KB), std::vector<u8>(image.begin() + at, image.begin() + at + 64 * KB));
    // Nothing landed at the address 16 MiB lower (a 24-bit wrap).
    EXPECT_EQ(rig.flash(fpga).peek(at - 16 * MB), 0xFF);
    EXPECT_TRUE(rig.flash(fpga).four_byte_mode());
    EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
}

// The part accepts the bulk erase command but does nothing, so the engine has to notice that the
// flash is not blank and fall back. The markers make a skipped sector visible: there is one in
// every 4-KB sector, and those past the 8 KB of image are read back afterwards.
TEST_F(QPFL_TEST, APartIgnoringBulkEraseIsErasedSectorBySector)
{
    QPFL_RIG rig;
    VB_SPI_NOR_VARIANT part = spi_nor_variant("QNOR-C2-8");
    part.ignores_bulk_erase = true;
    const u32 fpga = rig.add_fpga_parts(VB_QPFL_LOADER_PARAMS{}, {part});
    rig.flash(fpga).set_time_scale_percent(5);
    // A programmed byte in every 4-KB sector.
    for (u64 a = 0; a < 1 * MB; a += 4 * KB)
        rig.flash(fpga).poke(a + 5, 0x12);
    const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 8 * KB, 4);
    rig.set_file(fpga, "QSPI_8Mb", PGM_OP_ERASE | PGM_OP_PROGRAM, image);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_debug("Bulk erase"));
    EXPECT_TRUE(rig.has_debug("Revert to sector erase"));
    EXPECT_EQ(rig.read_back(fpga, 0, 8 * KB), std::vector<u8>(image.begin(), image.begin() + 8 * KB));
    for (u64 a = 8 * KB; a < 1 * MB; a += 4 * KB)
        ASSERT_EQ(rig.flash(fpga).peek(a + 5), 0xFF) << a;
    // 1 MB / 4 KB = 256, so the fallback erased each sector once, with none skipped or repeated.
    EXPECT_EQ(rig.flash(fpga).counters().subsector_erases, 256u);
}

// A ends at 0x1800, in the middle of the sector 0x1000 to 0x2000, so erasing for A also wipes B's
// first 0x800 bytes. B is not selected (its mask is 0), so those bytes must be saved before the
// erase and put back after it. The two images use different seeds, so restoring B from the file
// instead of from the old flash contents would fail the comparison.
TEST_F(QPFL_TEST, AnUnselectedPartitionSharingAnErasedSectorIsWrittenBack)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 0x3000, 5);
    // B was programmed before with data other than the file's; A shares B's first 4-KB sector.
    const std::vector<u8> old_b = QPFL_RIG::make_image(1 * MB, 0x3000, 77);
    rig.preload(fpga, old_b, 0x1800, 0x1800);
    rig.set_file(fpga, "QSPI_8Mb", 0, image, {{"A", 0, 0x1800, EPV}, {"B", 0x1800, 0x1800, 0}});

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.read_back(fpga, 0, 0x1800), std::vector<u8>(image.begin(), image.begin() + 0x1800));
    EXPECT_EQ(rig.read_back(fpga, 0x1800, 0x1800), std::vector<u8>(old_b.begin() + 0x1800, old_b.begin() + 0x3000))
        << "B keeps its own data, in the shared sector and past it";
    EXPECT_TRUE(rig.has_debug("Erasing address 0x00001000 - 0x00002000: Child at position 2 (excluded UFM/CFM) is "
                              "erased accidentally (device 1)"));
    EXPECT_TRUE(rig.has_debug("because it had been accidentally erased (End)"));
    // A bulk erase would wipe all of B, including the part outside the shared sector.
    EXPECT_FALSE(rig.has_debug("Bulk erase"));
    // B's own sector past A was never erased.
    EXPECT_EQ(rig.flash(fpga).counters().subsector_erases, 2u);
    EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
}

TEST_F(QPFL_TEST, AFlippedBitFailsBothVerifies)
{
    for (bool on_chip : {false, true}) {
        SCOPED_TRACE(on_chip ? "on-chip" : "standard");
        CFG_SCOPED_RESET settings;
        if (on_chip)
            cfg_set_user_ini_int_value(81, 1);
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8", "QNOR-C2-8"});
        const std::vector<u8> image = QPFL_RIG::make_image(2 * MB, 64 * KB, 6);
        // With two flashes, even file bytes go to flash 0 and odd ones to flash 1. Byte 40963 is
        // odd, so it sits on flash 1 at 40963 / 2 = 20481, which is 20 KB + 1.
        const u64 file_byte = 40 * KB + 3;  // flash 1, address 20 KB + 1
        const u8 flash_byte = reverse8(image[file_byte]);
        // The bit is stuck at the opposite of what the image needs: at 1 where bit 0 should be 0,
        // and at 0 where it should be 1. The mismatch is thus certain whatever byte the image
        // holds. The byte is reversed first because the flash stores file bytes in shift order,
        // with their bits mirrored.
        rig.flash(fpga, 1).set_stuck_bit(file_byte / 2, 0, (flash_byte & 1) == 0);
        rig.set_file(fpga, "QSPI_16Mb", EPV, image);

        EXPECT_FALSE(rig.engage());
        const std::vector<std::string> texts = rig.texts();
        EXPECT_EQ(count_of(texts, std::string("Performing ") + (on_chip ? "on-chip " : "standard ") +
                                      "verification on device 1"),
                  1u);
        EXPECT_EQ(count_of(texts, "Verification failed for device number 1"), 1u);
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_TRUE(rig.handles_released());
    }
}

TEST_F(QPFL_TEST, BlankCheckPassesOnErasedAndFailsOnProgrammedFlash)
{
    for (bool programmed : {false, true}) {
        SCOPED_TRACE(programmed ? "programmed" : "erased");
        CFG_SCOPED_RESET settings;
        // The erased flash is compared in the loader, the programmed one read back.
        if (!programmed)
            cfg_set_user_ini_int_value(81, 1);
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
        if (programmed)
            rig.flash(fpga).poke(700 * KB, 0x00);
        // The image carries no data bytes; it only gives the file the flash's size of 1 MB, so the
        // marker at 700 KB lies within the range to be checked.
        rig.set_file(fpga, "QSPI_8Mb", PGM_OP_BLANK_CHECK, QPFL_RIG::make_image(1 * MB, 0, 0));
        EXPECT_EQ(rig.engage(), !programmed);
        EXPECT_EQ(count_of(rig.texts(), "Blank-checking device 1"), 1u);
        EXPECT_EQ(count_of(rig.texts(), "Blank-Check failed on device 1"), programmed ? 1u : 0u);
        EXPECT_TRUE(untouched(rig.flash(fpga)));
    }
}

TEST_F(QPFL_TEST, ExamineReturnsTheFlashImageAndMarksTheFirstQspiChild)
{
    // Maker 0xEF is recognised only when its bit is in the selection; without this line the
    // examine would stop at identification.
    cfg_set_value("PGM_PFL_QSPI_MFC", "4");
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-EF-4", "QNOR-EF-4"});
    const std::vector<u8> content = QPFL_RIG::make_image(1 * MB, 1 * MB, 8);
    rig.preload(fpga, content, 0, 1 * MB);
    rig.set_file(fpga, "QSPI_8Mb", PGM_OP_EXAMINE, QPFL_RIG::make_image(1 * MB, 0, 0), {{"boot", 0, 4 * KB, 0}});

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    PGM_CHAIN_ELEMENT& e = *rig.chain()[fpga];
    // The size is in bits: 8 x 1 MB is the 1 MB of bytes held by the two 4-Mbit parts together.
    // The comparison below is in file order, so the bytes of the two flashes must have been
    // interleaved again.
    ASSERT_EQ(e.get_child_bit_size(0), 8ull * MB);
    const u8* data = e.get_child_data(0);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), data));
    EXPECT_EQ(e.get_child_operation_mask(0), PGM_OP_EXAMINE);
    // The "boot" partition is the second child. It gets no operation mask of its own, as the
    // examined image is handed over whole in the first one.
    EXPECT_EQ(e.get_child_operation_mask(1), 0u);
    EXPECT_EQ(count_of(rig.texts(), "Examining device 1"), 1u);
    EXPECT_TRUE(untouched(rig.flash(fpga, 0)));
}

TEST_F(QPFL_TEST, TheLoaderStartsTheFpgaWhenTheFileAsks)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    rig.set_file(fpga, "QSPI_8Mb", PGM_OP_ERASE | PGM_OP_PROGRAM, QPFL_RIG::make_image(1 * MB, 4 * KB, 1), {},
                 {{"initiate_configuration", 1}});
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    // Two sides are checked: the loader was asked once, and the FPGA then really configured itself
    // from flash once. A request that led to nothing would pass the first check alone.
    EXPECT_EQ(rig.node(fpga).configure_requests(), 1u);
    EXPECT_EQ(rig.fpga(fpga).flash_configurations(), 1u);
}

// ---- failures: a message, false, the flash untouched, nothing left open ---------------

struct FAILURE_CASE {
    const char* what;
    std::function<u32(QPFL_RIG&)> build;  // the FPGA's position
    const char* message;
};

TEST_F(QPFL_TEST, FailuresPostTheirMessageAndTouchNothing)
{
    // Builds the common setup: a full erase, program and verify job on the given parts, or on an
    // FPGA without a loader when that argument is empty. Cases that need a fault add it to the
    // returned position afterwards, before the operation starts. Asking for all three operations
    // matters, since a missed failure would then change the flash counters.
    auto one = [](QPFL_RIG& rig, std::optional<VB_QPFL_LOADER_PARAMS> loader, std::vector<VB_SPI_NOR_VARIANT> parts,
                  const char* device, u64 bytes) {
        const u32 fpga = rig.add_fpga_parts(loader, parts);
        rig.set_file(fpga, device, EPV, QPFL_RIG::make_image(bytes, 4 * KB, 1));
        return fpga;
    };
    const VB_SPI_NOR_VARIANT mx = spi_nor_variant("QNOR-C2-8");
    const FAILURE_CASE cases[] = {
        {"no loader node", [&](QPFL_RIG& r) { return one(r, std::nullopt, {}, "QSPI_8Mb", 1 * MB); },
         "Flash Loader IP not loaded on device 1"},
        {"no grant",
         [&](QPFL_RIG& r) {
             const u32 p = one(r, VB_QPFL_LOADER_PARAMS{}, {mx}, "QSPI_8Mb", 1 * MB);
             r.node(p).set_never_grant(true);
             return p;
         },
         "Serial Flash Loader Active Serial Memory Interface on device 1 is not granted ."},
        {"an unknown ID",
         [&](QPFL_RIG& r) { return one(r, VB_QPFL_LOADER_PARAMS{}, {with_id("QNOR-C2-8", {0xC2, 0x77, 0x14})}, "QSPI_8Mb", 1 * MB); },
         "Cannot recognize the flash device attached to device 1. The flash device is not supported by the Kelvo "
         "Morvane software."},
        {"a second flash of another ID",
         [&](QPFL_RIG& r) {
             return one(r, VB_QPFL_LOADER_PARAMS{}, {mx, spi_nor_variant("QNOR-C2-128")}, "QSPI_16Mb", 2 * MB);
         },
         "Cannot recognize the flash device attached to device 1. The flash device is not supported by the Kelvo "
         "Morvane software."},
        {"a protection that will not clear",
         [&](QPFL_RIG& r) {
             const u32 p = one(r, VB_QPFL_LOADER_PARAMS{}, {mx}, "QSPI_8Mb", 1 * MB);
             // The four protection bits are set and then the status register is locked, so
             // identification cannot clear them. The part's ID is a known one, yet the user sees
             // the same message as for an unknown flash.
             r.flash(p).set_status_bits(0x3C);
             r.flash(p).set_status_locked(true);
             return p;
         },
         "Cannot recognize the flash device attached to device 1. The flash device is not supported by the Kelvo "
         "Morvane software."},
        {"a file larger than the flash",
         [&](QPFL_RIG& r) { return one(r, VB_QPFL_LOADER_PARAMS{}, {mx}, "QSPI_16Mb", 2 * MB); },
         "Programmer Object File (16Mb) is larger than the Quad SPI Flash device QSPI_8Mb"},
    };
    for (const FAILURE_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        QPFL_RIG rig;
        const u32 fpga = c.build(rig);
        EXPECT_FALSE(rig.engage());
        EXPECT_EQ(count_of(rig.texts(), c.message), 1u) << testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.texts().back(), "Operation failed");
        // The case with two flashes needs both looked at: the first has a known ID, and must still
        // be left alone when the second does not match it.
        for (u32 i = 0; i < rig.node_count(fpga); ++i)
            EXPECT_TRUE(untouched(rig.flash(fpga, i)));
        EXPECT_TRUE(rig.handles_released());
    }
}

TEST_F(QPFL_TEST, BulkEraseIsChosenByTheSectorTimesAgainstTheBulkTime)
{
    // file sectors x sector time >= bulk time, one die: 128 Mbit on a 64-KB, 3-s part
    // is 768 s against 250; 32 Mbit on a 64-Mbit part is 192 s; a two-die part never.
    struct CASE {
        const char* what;
        VB_SPI_NOR_VARIANT part;
        const char* device;
        u64 bytes;
        bool bulk;
    };
    // The changed ID alone would leave the 128-Mbit size in place, so the size is set to 8 MB
    // separately. This case shows that the file's sectors are counted and not the part's: 4 MB /
    // 64 KB = 64 sectors x 3 s = 192 s, under 250, whereas the whole part would give 128 x 3 = 384
    // s and choose bulk.
    VB_SPI_NOR_VARIANT q64 = with_id("VANQQ128", {0x20, 0xBA, 0x17, 0x10, 0x00});
    q64.size_bytes = 8 * MB;
    const CASE cases[] = {
        {"128 Mbit, one die", spi_nor_variant("VANQQ128"), "QSPI_128Mb", 16 * MB, true},
        {"32 Mbit on 64 Mbit", q64, "QSPI_32Mb", 4 * MB, false},
        {"two dies", spi_nor_variant("VANQQ512"), "QSPI_16Mb", 2 * MB, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga_parts(VB_QPFL_LOADER_PARAMS{}, {c.part});
        rig.flash(fpga).set_time_scale_percent(5);
        // A programmed byte in every 64-KB sector of the file's range.
        for (u64 a = 0; a < c.bytes; a += 64 * KB)
            rig.flash(fpga).poke(a + 17, 0x5A);
        const std::vector<u8> image = QPFL_RIG::make_image(c.bytes, 4 * KB, 2);
        rig.set_file(fpga, c.device, PGM_OP_ERASE | PGM_OP_PROGRAM, image);
        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.has_debug("Bulk erase"), c.bulk);
        EXPECT_EQ(rig.flash(fpga).counters().bulk_erases, c.bulk ? 1u : 0u);
        EXPECT_EQ(rig.read_back(fpga, 0, 8 * KB), std::vector<u8>(image.begin(), image.begin() + 8 * KB));
        // Starts at the second sector because the marker in the first one, at offset 17, is
        // overwritten by the 4 KB of image data.
        for (u64 a = 64 * KB; a < c.bytes; a += 64 * KB)
            ASSERT_EQ(rig.flash(fpga).peek(a + 17), 0xFF) << a;
    }
}

// 0x7C is the quad-enable bit 0x40 plus the protection bits 0x3C, so the second flash must end at
// exactly 0x40. The first is already as wanted, and its zero register writes show that each flash
// is judged by its own status and not rewritten along with its neighbour.
TEST_F(QPFL_TEST, OnlyTheSecondFlashIsRewrittenWhenOnlyItIsProtected)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8", "QNOR-C2-8"});
    rig.flash(fpga, 0).set_status_bits(0x40);  // quad-enabled, unprotected
    rig.flash(fpga, 1).set_status_bits(0x7C);  // and every block protected
    EXPECT_EQ(rig.flash_name(fpga), "QSPI_8Mb*2");
    EXPECT_EQ(rig.flash(fpga, 0).counters().register_writes, 0u);
    EXPECT_EQ(rig.flash(fpga, 1).status(), 0x40);
}

TEST_F(QPFL_TEST, SettingsChooseBulkErasePollingAndTheIdDump)
{
    struct CASE {
        const char* setting;
        const char* debug;  // a line the run must write ("" for none)
        bool bulk;
        bool polls;         // status reads between pages
    };
    // The first row changes no setting and is the baseline: no bulk erase and no status reads
    // between pages. Each later row turns on one setting and expects the other behaviours to stay
    // as they were.
    const CASE cases[] = {
        {"", "", false, false},
        {"PGM_QPFL_BULK_ERASE", "Bulk erase", true, false},
        {"PGM_QPFL_POLL_STATUS", "", false, true},
        {"PGM_QPFL_READ_EXTRA_ID", "Device ID index 0: 0xC2", false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.setting);
        CFG_SCOPED_RESET settings;
        if (c.setting[0] != '\0')
            cfg_set_value(c.setting, "on");
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
        u32 status_reads_while_programming = 0;
        // Instruction 19 is the status read. It is counted only once a page has been programmed,
        // because the erase before it polls the status whatever the setting says.
        rig.node(fpga).set_instruction_listener([&](u32 instruction) {
            if (instruction == 19 && rig.node(fpga).pages_programmed() > 0)
                ++status_reads_while_programming;
        });
        const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 6 * KB, 4, 64 * KB);
        // A partition file: bulk erase only when the setting asks for it.
        rig.set_file(fpga, "QSPI_8Mb", 0, image, {{"p", 64 * KB, 8 * KB, PGM_OP_ERASE | PGM_OP_PROGRAM}});
        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        if (c.debug[0] != '\0') {
            EXPECT_TRUE(rig.has_debug(c.debug)) << testing::PrintToString(rig.debug_lines());
        }
        // The data fills 6 KB of the 8-KB partition, so the comparison also covers 2 KB that must
        // read as blank.
        EXPECT_EQ(rig.read_back(fpga, 64 * KB, 8 * KB),
                  std::vector<u8>(image.begin() + 64 * KB, image.begin() + 72 * KB));
        EXPECT_EQ(rig.flash(fpga).counters().bulk_erases, c.bulk ? 1u : 0u);
        EXPECT_EQ(status_reads_while_programming > 0, c.polls);
        EXPECT_EQ(rig.node(fpga).protocol_errors(), 0u);
    }
}

TEST_F(QPFL_TEST, ALoaderGrantingAfterSeveralRequestsIsWaitedFor)
{
    QPFL_RIG rig;
    VB_QPFL_LOADER_PARAMS late;
    late.grant_after_requests = 40;
    const u32 fpga = rig.add_fpga(late, {"QNOR-C2-8"});
    EXPECT_EQ(rig.flash_name(fpga), "QSPI_8Mb");
    // The loader holds back its grant until request 40, so a successful name with fewer requests
    // would mean the engine went on without the grant.
    EXPECT_GE(rig.node(fpga).requests(), 40u);
    // A never-granting loader gives up after 5 s of board time.
    QPFL_RIG never;
    const u32 p = never.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    never.node(p).set_never_grant(true);
    EXPECT_EQ(never.flash_name(p), "");
    // The two bounds work together: the lower shows that the engine does not give up early, the
    // upper that it does stop. A rig of its own is used so that time spent on the late loader
    // above is not counted.
    EXPECT_GE(never.board.now_ns(), 5'000'000'000ull);
    EXPECT_LT(never.board.now_ns(), 6'000'000'000ull);
    EXPECT_TRUE(never.handles_released());
}

TEST_F(QPFL_TEST, ATwoDiePartReadsItsFlagStatusAfterEveryEraseAndPage)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"VANQQ512"});
    rig.flash(fpga).set_time_scale_percent(5);
    u32 flag_reads_erasing = 0, flag_reads_programming = 0;
    bool erasing = false;
    rig.node(fpga).set_instruction_listener([&](u32 instruction) {
        // Once set, the flag stays set, so status reads from before the first erase are ignored.
        // Later reads count as erasing until the first page is programmed and as programming from
        // then on.
        erasing = erasing || instruction == 5;  // the first sector erase
        if (instruction == 19 && rig.node(fpga).pages_programmed() > 0)
            ++flag_reads_programming;
        else if (instruction == 19 && erasing)
            ++flag_reads_erasing;
    });
    const std::vector<u8> image = QPFL_RIG::make_image(2 * MB, 8 * KB, 6);
    rig.set_file(fpga, "QSPI_16Mb", 0, image, {{"p", 0, 64 * KB, PGM_OP_ERASE | PGM_OP_PROGRAM}});
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.read_back(fpga, 0, 8 * KB), std::vector<u8>(image.begin(), image.begin() + 8 * KB));
    EXPECT_EQ(rig.flash(fpga).counters().bulk_erases, 0u);
    EXPECT_EQ(rig.flash(fpga).counters().sector_erases, 1u);
    // One flag-status read per page of the partition (a partition's blank pages are
    // written too); the erase's polls and its own flag-status read come before them.
    EXPECT_EQ(rig.node(fpga).pages_programmed(), 256u);
    // 64 KB in 256-byte pages is 256 pages, and the exact count means one read for each, with none
    // missed or doubled. The erase side has only a lower bound, since the number of polls depends
    // on how long the erase takes.
    EXPECT_EQ(flag_reads_programming, 256u);
    EXPECT_GE(flag_reads_erasing, 2u);
}
