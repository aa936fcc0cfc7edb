// The serial flash loader's other roads and its refusals, through the board: blank
// check, examine, half-size parts, dummy positions, two FPGAs in one scan, four-byte
// mode left at the end, the error messages (flash untouched), stops and client errors.
#include "sfl_rig.h"

#include "base_general/gen_clock.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgmio_sram_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace {

// Bytes in one megabit: part names count megabits, images count bytes, so 16 * MBIT is 2097152.
constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Leaves the other loader parameters at their defaults. The version decides which flow the
// programmer takes, and more than one chip select is needed for cascaded parts.
VB_SFL_LOADER_PARAMS loader(u32 version, u32 chip_selects = 1)
{
    VB_SFL_LOADER_PARAMS p;
    p.version = version;
    p.chip_selects = chip_selects;
    return p;
}

// Matches a whole message and not a part of one, so expected texts must be complete, punctuation
// included.
bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Blank stands for unchanged here, which holds only on a flash that was erased at the start and
// was not poked by the test.
bool untouched(SFL_RIG& rig, u32 position, u64 bytes)
{
    const auto back = rig.read_back(position, bytes);
    return std::all_of(back.begin(), back.end(), [](u8 b) { return b == 0xFF; });
}

using SflCases = SFL_TEST;

// Runs a blank and a dirty flash for each loader version. The blank one must finish before the
// bulk setting is turned on, so that it is checked in the default flow.
TEST_F(SflCases, BlankCheckPassesOnAnErasedFlashAndNamesTheDeviceOtherwise)
{
    for (u32 version : {0u, 1u, 2u}) {
        SCOPED_TRACE(version);
        SFL_RIG rig;
        rig.add_fpga(loader(version), {"VANQS16"});
        rig.set_file(0, "ASC-S16", PGM_OP_BLANK_CHECK, SFL_RIG::make_image(16 * MBIT, 0, 1));
        EXPECT_TRUE(rig.engage());
        EXPECT_TRUE(contains(rig.texts(), "Blank-checking device(s)"));
        EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");

        SFL_RIG dirty;
        dirty.add_fpga(loader(version), {"VANQS16"});
        // One cleared bit (0xFF to 0x7F) away from the start of the flash is enough to fail the
        // check.
        dirty.flash(0).poke(0x12345, 0x7F);
        dirty.set_file(0, "ASC-S16", PGM_OP_BLANK_CHECK, SFL_RIG::make_image(16 * MBIT, 0, 1));
        cfg_set_value("perform_enhanced_asc_bulk_erase", "on");  // BYTE mode compares every page
        EXPECT_FALSE(dirty.engage());
        EXPECT_TRUE(contains(dirty.texts(), "Blank-Check failed on device 1"));
        EXPECT_EQ(dirty.texts().back(), "Operation failed");
        EXPECT_TRUE(dirty.handles_released());
        // Without this the next version's blank flash would be checked with the bulk setting still
        // on.
        cfg_reset();
    }
}

// Places known data in the flash without programming it, then expects the examined image to hold
// the same data in the file's bit order.
TEST_F(SflCases, ExamineReadsTheFlashBackIntoTheElement)
{
    for (u32 version : {0u, 1u, 2u}) {
        SCOPED_TRACE(version);
        SFL_RIG rig;
        rig.add_fpga(loader(version), {"VANQS4"});
        const auto written = SFL_RIG::make_image(4 * MBIT, 3000, 5);
        for (u64 i = 0; i < written.size(); ++i) {
            u8 r = 0;
            // Mirrors the byte, bit b going to bit 7 - b: 0x01 is stored as 0x80 and 0x06 as 0x60.
            // The flash holds bytes in the opposite bit order to the image, so examine has to
            // mirror them back for the comparison below to hold.
            for (int b = 0; b < 8; ++b)
                r = static_cast<u8>(r | (((written[i] >> b) & 1) << (7 - b)));
            rig.flash(0).poke(i, r);
        }
        // The file's own image is blank, so data found in the element afterwards can only have
        // come from the flash.
        rig.set_file(0, "ASC-S4", PGM_OP_EXAMINE, SFL_RIG::make_image(4 * MBIT, 0, 1));
        EXPECT_TRUE(rig.engage());
        EXPECT_TRUE(contains(rig.texts(), "Examining devices"));
        const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
        ASSERT_NE(bitfield, nullptr);
        // The comparison reads 524288 bytes from this pointer, so the section has to span the full
        // part and not just the 3000 data bytes.
        const u8* section = bitfield->get_sec_base_address(0);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), section));
        EXPECT_TRUE(rig.chain()[0]->is_sfl());
    }
}

// An oversized file is accepted for this part: the message about the sizes is a warning and the
// operation still succeeds.
TEST_F(SflCases, HalfSizePartTakesTheFirstHalfOfA16MbitImage)
{
    SFL_RIG rig;
    rig.set_flash_time_percent(2);
    rig.add_fpga(loader(2), {"VANQH8"});
    auto image = SFL_RIG::make_image(16 * MBIT, 3000, 3);
    // Zeros clear bits wherever they are programmed, so if any of this half landed in the first 8
    // Mbit the read-back would differ; if it took part in verify, the operation would fail.
    std::fill(image.begin() + 8 * MBIT, image.end(), 0x00);  // the half the part cannot hold
    rig.set_file(0, "ASC-S16", PV, image);
    EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts()) << testing::PrintToString(rig.recorder.debug_lines());
    EXPECT_TRUE(contains(rig.texts(),
                         "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), 16Mb, "
                         "is larger than the Serial Flash device, 8Mb at device 1 -- Only the first 8Mb JTAG Indirect "
                         "Configuration File or Programming Object File data will be programmed to the device"));
    EXPECT_EQ(rig.read_back(0, 8 * MBIT), std::vector<u8>(image.begin(), image.begin() + 8 * MBIT));
}

// Two numberings meet here. The rig's index counts real devices from 0, so the FPGA is 1; the
// programmer's messages count from 1 and include the dummy, so the same FPGA is device 3.
TEST_F(SflCases, DummyPositionAndABypassedDeviceBeforeTheFpga)
{
    SFL_RIG rig;
    rig.set_flash_time_percent(2);
    rig.add_other();
    rig.add_dummy();
    rig.add_fpga(loader(2), {"VANQS16"});
    const auto image = SFL_RIG::make_image(16 * MBIT, 9000, 4);
    rig.set_file(1, "ASC-S16", PV, image);
    EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.read_back(1, image.size()), image);
    // The dummy is position 2 of the loader's chain, the FPGA position 3.
    EXPECT_TRUE(contains(rig.texts(), "Device 3 silicon ID is 0x14"));
    EXPECT_EQ(rig.node(1).protocol_errors(), 0u);
    EXPECT_TRUE(rig.handles_released());
}

// A bypassed device sits between the two FPGAs, so their bits are not adjacent in a scan, and both
// flashes must still receive their own data.
TEST_F(SflCases, TwoFpgasAreServedByTheSameScans)
{
    for (u32 version : {0u, 1u, 2u}) {
        SCOPED_TRACE(version);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(loader(version), {"VANQS4"});
        rig.add_other();
        rig.add_fpga(loader(version), {"VANQS4"});
        const auto first = SFL_RIG::make_image(4 * MBIT, 5000, 11);
        // Differs from the first image in length, content and place: 2000 bytes from offset 100000
        // against 5000 from the start. Data swapped between the devices, or pages skipped because
        // the other image is blank there, would show in the read-back.
        const auto second = SFL_RIG::make_image(4 * MBIT, 2000, 12, 100000);
        rig.set_file(0, "ASC-S4", PV, first);
        rig.set_file(2, "ASC-S4", PV, second);
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.read_back(0, first.size()), first);
        EXPECT_EQ(rig.read_back(2, second.size()), second);
        EXPECT_TRUE(contains(rig.texts(), "Device 1 silicon ID is 0x12"));
        EXPECT_TRUE(contains(rig.texts(), "Device 3 silicon ID is 0x12"));
        EXPECT_TRUE(rig.handles_released());
    }
}

// Programs above the three-byte address range and then looks at the addressing mode in which the
// part was left.
TEST_F(SflCases, EndLeavesFourByteModeOnPartsThatKeepIt)
{
    struct CASE {
        const char* part;
        const char* file;
        bool left;  // the part is out of four-byte mode after the operation
    };
    // The last row is the counterpart: that part is expected to be still in four-byte mode when
    // the operation ends.
    const CASE cases[] = {{"MX25Z256", "ASC-M256", true}, {"S25FLZ256", "ASC-P256", true}, {"VANQQ256", "ASC-Q256", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(loader(3), {c.part});
        // The data starts at 20 MB, beyond the 16 MB that a three-byte address can reach, so a
        // session that stayed in three-byte mode could not put it in the right place. Verify is
        // not requested; the read-back below does the comparing.
        rig.set_file(0, c.file, PGM_OP_PROGRAM, SFL_RIG::make_image(256 * MBIT, 600, 2, 20 * 1024 * 1024));
        EXPECT_TRUE(rig.engage());
        // The sense is inverted: left means the mode is off, so true in the table expects false
        // from the flash.
        EXPECT_EQ(rig.flash(0).four_byte_mode(), !c.left);
        EXPECT_EQ(rig.read_back(0, 256 * MBIT), rig.image(0));
    }
}

// Refusals: the message, the flash left as it was, the chain released.
struct REFUSAL {
    // Also becomes the test's name, so it must be unique in the list and use only letters, digits
    // and underscores.
    const char* name;
    // Runs on a fresh rig just before the session, and may also set faults or settings.
    std::function<void(SFL_RIG&)> build;  // board and file
    // Other messages may come between these; only their relative order is checked.
    std::vector<std::string> messages;    // posted, in this order
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const REFUSAL& c, std::ostream* os) { *os << c.name; }

class SflRefusals : public SFL_TEST, public testing::WithParamInterface<REFUSAL> {};

// Runs one row of the table below: build the board, expect the operation to fail, then check the
// messages, the flash and the handles.
TEST_P(SflRefusals, PostTheMessageAndLeaveTheFlash)
{
    const REFUSAL& c = GetParam();
    GEN_MANUAL_CLOCK clock;
    // Moves time on by 50 ms at each reading, so a wait that polls the clock reaches its limit
    // without real delay: a one-second limit takes about twenty readings.
    clock.set_step_per_reading(std::chrono::milliseconds(50));
    // Declared before the rig, so it is destroyed after it and the manual clock is still in place
    // while the rig is torn down.
    GEN_SCOPED_CLOCK scoped(clock);
    SFL_RIG rig;
    // This test brings its own clock, so the rig's is turned off before the row builds its board.
    rig.board_clock = false;
    c.build(rig);
    EXPECT_FALSE(rig.engage());
    const auto texts = rig.texts();
    auto at = texts.begin();
    for (const std::string& m : c.messages) {
        // Continues from the previous match, which enforces the order. After a miss the position
        // is the end, so the later messages of that row fail as well and the first reported one is
        // the one to look at.
        at = std::find(at, texts.end(), m);
        EXPECT_NE(at, texts.end()) << "missing or out of order: " << m << "\n" << testing::PrintToString(texts);
    }
    EXPECT_EQ(texts.back(), "Operation failed");
    // The rows' data bytes lie at the start of their images, so the first 4 Mbit would show a
    // write even on the larger parts.
    EXPECT_TRUE(untouched(rig, 0, 4 * MBIT));
    EXPECT_TRUE(rig.handles_released());
}

// Shared by the rows in which a part's ID is missing, unknown or does not suit the file. The
// device number is part of the text, so those rows must keep the faulty part on the first FPGA.
const std::string SIID_ERROR =
    "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify that all "
    "cables are securely connected, select a different device, or check the power on the target system. Make sure the "
    "device pins are connected and configured correctly.";

INSTANTIATE_TEST_SUITE_P(
    Messages, SflRefusals,
    testing::Values(
        REFUSAL{"no_loader",
                [](SFL_RIG& rig) {
                    // The file goes to an FPGA without a loader, while a working loader sits
                    // behind it; finding one somewhere in the chain must not be enough.
                    rig.add_fpga(std::nullopt, {});
                    rig.add_fpga(loader(2), {"VANQS4"});
                    rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                },
                {"Flash Loader IP not loaded on device 1"}},
        REFUSAL{"inconsistent_versions",
                [](SFL_RIG& rig) {
                    // Either version works alone in other tests. Both positions get a file so that
                    // both belong to the operation and their versions are compared.
                    rig.add_fpga(loader(2), {"VANQS4"});
                    rig.add_fpga(loader(1), {"VANQS4"});
                    rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                    rig.set_file(1, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                },
                {"SFL IP version loaded in the device chain is not consistent."}},
        REFUSAL{"never_granted",
                [](SFL_RIG& rig) {
                    rig.add_fpga(loader(2), {"VANQS4"});
                    // The loader is present and answers, but the flash interface stays
                    // unavailable, so the wait for the grant has to end by itself.
                    rig.node(0).set_never_grant(true);
                    rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                },
                {"Serial Flash Loader Active Serial Memory Interface on device 1 is not granted ."}},
        REFUSAL{"protected_sectors",
                [](SFL_RIG& rig) {
                    rig.add_fpga(loader(1), {"VANQS4"});
                    // 0x1C sets status bits 2 to 4, the block protection bits, so the whole part
                    // is protected.
                    rig.flash(0).set_status_bits(0x1C);
                    rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                },
                {"Can't erase or program protected sectors in the VANQS/VANQQ device"}},
        REFUSAL{"protected_sectors_in_sector_mode",
                [](SFL_RIG& rig) {
                    // Same protection as the row before, but version 2 takes the sector flow,
                    // which has to make the check too.
                    rig.add_fpga(loader(2), {"VANQS4"});
                    rig.flash(0).set_status_bits(0x1C);
                    rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                },
                {"Can't erase or program protected sectors in the VANQS/VANQQ device"}},
        REFUSAL{"four_byte_part_behind_version_2",
                [](SFL_RIG& rig) {
                    // The same part is accepted behind a version 3 loader in the four-byte test
                    // above. The text is compared literally, and it says VANQS256 although the
                    // part is added as VANQQ256.
                    rig.add_fpga(loader(2), {"VANQQ256"});
                    rig.set_file(0, "ASC-Q256", PV, SFL_RIG::make_image(256 * MBIT, 100, 1));
                },
                {"Can't perform operation on VANQS256 with current SFL IP version for device 1"}},
        REFUSAL{"different_cascaded_parts",
                [](SFL_RIG& rig) {
                    // The file and the loader both allow two parts, so only the mismatch between
                    // the parts is left to refuse.
                    rig.add_fpga(loader(3, 2), {"VANQQ256", "N25Q512"});
                    rig.set_file(0, "ASC-Q512", PV, SFL_RIG::make_image(512 * MBIT, 100, 1), {{"sfl_cascade_count", 2}});
                },
                {"Multiple serial flash devices at index 1 do not match. The Programmer supports only identical "
                 "multiple serial flash devices. Change your flash devices so that flash devices are exactly the same "
                 "with the same part number."}},
        REFUSAL{"fewer_parts_than_the_file",
                [](SFL_RIG& rig) {
                    // The second chip select has no part behind it. Its failed ID read posts the
                    // silicon ID error first, and the comparison of counts, two expected and one
                    // found, follows.
                    rig.add_fpga(loader(3, 2), {"VANQQ256"});
                    rig.set_file(0, "ASC-Q512", PV, SFL_RIG::make_image(512 * MBIT, 100, 1), {{"sfl_cascade_count", 2}});
                },
                {SIID_ERROR,
                 "Device at index 1 only supports 256 Mb and larger serial flash devices. Expected serial flash of 2 "
                 "256 Mb, but found serial flash devices of 1 256 Mb. Ensure that the flash setup for the programming "
                 "file and the hardware is identical."}},
        REFUSAL{"cascade_file_on_a_single_chip_select",
                [](SFL_RIG& rig) {
                    // Here the limit is the loader: it has one chip select, while the file asks
                    // for two parts.
                    rig.add_fpga(loader(3, 1), {"VANQQ256"});
                    rig.set_file(0, "ASC-Q512", PV, SFL_RIG::make_image(512 * MBIT, 100, 1), {{"sfl_cascade_count", 2}});
                },
                {"Device at index 1 does not support multiple flash devices. Make sure your programming file is "
                 "generated for a single flash device."}},
        REFUSAL{"cascade_file_in_the_bulk_flow",
                [](SFL_RIG& rig) {
                    // Board and file agree in this row, with two chip selects, two equal parts and
                    // a count of 2, so the bulk erase setting alone brings the refusal.
                    cfg_set_value("perform_enhanced_asc_bulk_erase", "on");
                    rig.add_fpga(loader(3, 2), {"VANQQ256", "VANQQ256"});
                    rig.set_file(0, "ASC-Q512", PV, SFL_RIG::make_image(512 * MBIT, 100, 1), {{"sfl_cascade_count", 2}});
                },
                {"Device at index 1 does not support multiple flash devices. Make sure your programming file is "
                 "generated for a single flash device."}},
        REFUSAL{"file_larger_than_the_part",
                [](SFL_RIG& rig) {
                    // Unlike the half-size part above, which takes the first half of a 16-Mbit
                    // file with a warning, this 4-Mbit part is refused.
                    rig.add_fpga(loader(2), {"VANQS4"});
                    rig.set_file(0, "ASC-S16", PV, SFL_RIG::make_image(16 * MBIT, 100, 1));
                },
                {SIID_ERROR}},
        REFUSAL{"unknown_part",
                [](SFL_RIG& rig) {
                    rig.add_fpga(loader(2), {"VANQQ128"});
                    // The part still answers, but with an ID that does not identify it, in
                    // contrast to the next row, where nothing answers.
                    rig.flash(0).set_id_override(std::vector<u8>{0x99, 0x98, 0x97});
                    rig.set_file(0, "ASC-Q128", PV, SFL_RIG::make_image(128 * MBIT, 100, 1));
                },
                {SIID_ERROR}},
        REFUSAL{"absent_flash",
                [](SFL_RIG& rig) {
                    rig.add_fpga(loader(2), {"VANQS4"});
                    rig.flash(0).set_present(false);
                    rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                },
                {SIID_ERROR}},
        REFUSAL{"unknown_flash_device_name",
                [](SFL_RIG& rig) {
                    rig.add_fpga(loader(2), {"VANQS4"});
                    // The image itself has a valid 4-Mbit size, so the name is what gets refused,
                    // and it must appear in the message.
                    rig.set_file(0, "ASC-X99", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
                },
                {"Cannot recognize the flash device ASC-X99 that is attached to the device index 1. If this is a "
                 "custom-defined flash device, ensure that you have set the correct custom database directory."}},
        REFUSAL{"no_flash_device_name",
                [](SFL_RIG& rig) {
                    // The host describes a loader element whose flash child names no flash.
                    rig.add_fpga(loader(2), {"VANQS4"});
                    PGM_CHAIN_ELEMENT* e = rig.chain()[0];
                    // The element is filled by hand instead of through set_file. The child carries
                    // operations but no device name, which leads to the message without a name in
                    // it.
                    e->set_sfl(true);
                    PGM_CHILD_ELEMENT child;
                    child.operation_mask = PV;
                    e->add_child(child);
                },
                {"Cannot recognize the flash device attached to device 1. The flash device is not supported by the "
                 "Kelvo Morvane software."}}),
    [](const testing::TestParamInfo<REFUSAL>& info) { return std::string(info.param.name); });

// The image fills the whole part, so plenty of pages are still to be written when the stop arrives
// at ten percent.
TEST_F(SflCases, StopFromAnotherThreadWhilePagesAreWritten)
{
    SFL_RIG rig;
    rig.set_flash_time_percent(2);
    rig.add_fpga(loader(2), {"VANQS16"});
    rig.set_file(0, "ASC-S16", PV, SFL_RIG::make_image(16 * MBIT, 16 * MBIT, 6));
    bool programming = false;
    rig.on_progress = [&](u32 percent) {
        // The text check tells programming from an earlier step whose progress may also pass ten
        // percent, and the flag makes the stop a single event.
        if (!programming && percent == 10 && contains(rig.texts(), "Programming device(s)")) {
            programming = true;
            // Joining inside the callback means the stop is already set when programming goes on,
            // so the result does not depend on thread timing, yet the call does come from another
            // thread.
            std::thread([&] { rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(programming);
    EXPECT_TRUE(contains(rig.texts(), "Operation canceled"));
    // A canceled programming step must not be followed by verify, even though the file requests
    // it.
    EXPECT_FALSE(contains(rig.texts(), "Performing standard verification on device(s)"));
    EXPECT_TRUE(rig.handles_released());
}

// A client error in the middle of a step fails the operation.
TEST_F(SflCases, ClientErrorsFailTheOperation)
{
    struct CASE {
        const char* where;
        u32 version;
        const char* part;
        const char* file;
        u32 node_instruction;  // the error hits the next call of `function` after it
        bool crc;
        // Most rows leave this out and fail a data scan; the last one names the instruction scan
        // instead.
        const char* function = "scx_access_dr";
    };
    // Each row picks a loader version and part whose flow issues the given instruction, since
    // otherwise the fault would never be set.
    const CASE cases[] = {
        {"grant", 2, "VANQS4", "ASC-S4", 0xFFF, false},
        {"silicon ID", 2, "VANQS4", "ASC-S4", 0x020, false},
        {"read ID", 2, "VANQQ128", "ASC-Q128", 0x800, false},
        {"sector erase", 2, "VANQS4", "ASC-S4", 0x400, false},
        {"page stream", 2, "VANQS4", "ASC-S4", 0x041, false},
        {"word program", 2, "VANQW8", "ASC-W8", 0x01B, false},
        {"CRC capture", 2, "VANQS4", "ASC-S4", 0x089, true},
        {"enhanced page", 1, "VANQS4", "ASC-S4", 0x040, false},
        // The instruction load of the sector erase's second scan: the erase fails.
        {"sector erase instruction load", 2, "VANQS4", "ASC-S4", 0x800, false, "scx_access_ir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(loader(c.version), {c.part});
        // The image size has to match the device named in the file, or the file would be refused
        // before any scan.
        if (std::string(c.part) == "VANQQ128")
            rig.set_file(0, c.file, PV, SFL_RIG::make_image(128 * MBIT, 3000, 2));
        else if (std::string(c.part) == "VANQW8")
            rig.set_file(0, c.file, PV, SFL_RIG::make_image(8 * MBIT, 3000, 2));
        else
            rig.set_file(0, c.file, PV, SFL_RIG::make_image(4 * MBIT, 3000, 2));
        // The CRC row needs this setting for its instruction to be issued at all.
        if (c.crc)
            cfg_set_user_ini_int_value(81, 1);
        bool armed = false;
        // The fault is tied to an instruction and not to a call count, so it hits the intended
        // step even if the number of earlier scans changes. It is armed at the first match only.
        rig.node(0).set_instruction_listener([&](u32 instruction) {
            if (!armed && instruction == c.node_instruction) {
                armed = true;
                rig.board.faults().fail_call(c.function, 7, 1);
            }
        });
        EXPECT_FALSE(rig.engage()) << c.where;
        // Proves that the step was reached; an operation that failed earlier would otherwise pass
        // for a covered case.
        EXPECT_TRUE(armed);
        EXPECT_TRUE(contains(rig.texts(), "Unexpected error in JTAG server -- error code 7")) << testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.texts().back(), "Operation failed");
        EXPECT_TRUE(rig.handles_released());
        cfg_reset();
    }
}

// These files are rejected while being loaded, so no operation is started and the reason is read
// from the recorder.
TEST_F(SflCases, MalformedFilesAreRefusedWithTheirReason)
{
    const auto image = SFL_RIG::make_image(4 * MBIT, 100, 1);
    struct CASE {
        const char* what;
        std::vector<u8> bytes;
        const char* reason;
    };
    auto truncated = SFL_RIG::file_bytes("ASC-S4", PV, image);
    truncated.resize(truncated.size() / 2);
    // 256 bytes short, giving 4192256 bits where the device has 4194304. The file is built from
    // the shortened image, so it is well formed and gets as far as the size check.
    std::vector<u8> short_image(image.begin(), image.end() - 256);
    // The reasons are fragments searched for in the last message. The counts 4 and 0 lie just
    // outside the accepted range on either side.
    const CASE cases[] = {
        {"truncated", truncated, "checksum error"},
        {"section size", SFL_RIG::file_bytes("ASC-S4", PV, short_image), "bits, but the device's image is"},
        {"cascade count", SFL_RIG::file_bytes("ASC-S4", PV, image, {{"sfl_cascade_count", 4}}), "is not 1 to 3"},
        {"cascade count zero", SFL_RIG::file_bytes("ASC-S4", PV, image, {{"sfl_cascade_count", 0}}), "is not 1 to 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SFL_RIG rig;
        rig.add_fpga(loader(2), {"VANQS4"});
        EXPECT_FALSE(rig.set_raw_file(0, c.bytes));
        const auto texts = rig.recorder.texts();
        // Asserted, because the next lines read the last message and there would be none in an
        // empty list.
        ASSERT_FALSE(texts.empty());
        EXPECT_NE(texts.back().find(c.reason), std::string::npos) << texts.back();
        EXPECT_NE(texts.back().find(".pgf"), std::string::npos) << "names the file";
        // A refused file must not leave the element marked as a loader element, or a later
        // operation could take it up.
        EXPECT_FALSE(rig.chain()[0]->is_sfl());
        EXPECT_TRUE(untouched(rig, 0, 4 * MBIT));
    }
}

}  // namespace

namespace {

// The configuration stream an FPGA reads from its flash: sync, length, options,
// payload and CRC words, least significant bit first.
std::vector<u8> configuration_stream(const std::vector<u8>& payload, u32 n_bits)
{
    std::vector<u8> s;
    // Appends the lowest byte first: 0x00012345 becomes 45 23 01 00.
    auto word = [&s](u32 w) {
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<u8>(w >> (8 * i)));
    };
    word(PGMIO_SRAM_SYNC_WORD);
    // Counts bits of the payload alone; the header words and the CRC are not included.
    word(n_bits);
    word(0);
    s.insert(s.end(), payload.begin(), payload.end());
    // The CRC covers just the payload and reads n_bits of it, so the vector must hold at least
    // n_bits / 8 bytes.
    word(pgmio_sram_crc32_bits(payload.data(), n_bits));
    return s;
}

// Both flashes receive a valid stream, so the second FPGA stays unconfigured because it was not
// asked to start, not because it could not.
TEST_F(SflCases, OnlyTheFpgaThatAsksStartsFromItsFlash)
{
    SFL_RIG rig;
    rig.set_flash_time_percent(2);
    rig.add_fpga(loader(2), {"VANQS4"});
    rig.add_fpga(loader(2), {"VANQS4"});
    // Taken from the first FPGA and used for both, which works because they are added with the
    // same parameters. The payload size below relies on it being a multiple of 8.
    const u32 bits = static_cast<u32>(rig.fpga(0).params().config_bits);
    const auto payload = SFL_RIG::make_image(bits / 8, bits / 8, 21);
    const auto stream = configuration_stream(payload, bits);
    for (u32 p = 0; p < 2; ++p) {
        // Connects the FPGA model to its own flash; a start then reads what this operation has
        // programmed.
        rig.fpga(p).set_configuration_flash(&rig.flash(p));
        // Blank apart from the stream at its start. The copy does not check bounds, so the stream,
        // 16 bytes longer than the payload, must fit in 4 Mbit.
        auto image = SFL_RIG::make_image(4 * MBIT, 0, 0);
        std::copy(stream.begin(), stream.end(), image.begin());
        rig.set_file(p, "ASC-S4", PV, image, p == 0 ? std::map<std::string, u32>{{"initiate_configuration", 1}}
                                                    : std::map<std::string, u32>{});
    }
    EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.fpga(0).flash_configurations(), 1u);
    EXPECT_TRUE(rig.fpga(0).conf_done());
    // Equality with the payload covers the whole path: programming, the flash's bit order and the
    // FPGA's own read.
    EXPECT_EQ(rig.fpga(0).configuration_memory(), payload);
    EXPECT_EQ(rig.fpga(1).flash_configurations(), 0u) << "the FPGA that did not ask stays in the loader";
    EXPECT_FALSE(rig.fpga(1).conf_done());
}

}  // namespace

namespace {

// Asks for the name of the attached flash without running an operation. Cascaded parts are
// reported as one name with a count.
TEST_F(SflCases, FlashNameQuery)
{
    struct CASE {
        const char* what;
        u32 version;
        u32 chip_selects;
        std::vector<std::string> parts;
        const char* file;
        u32 cascade;
        std::string name;
        u32 code;
        // Where it is checked, its low byte equals the code: 0xFFFF16 goes with 0x16 and 0x20BA19
        // with 0x19.
        u32 memory_info;
    };
    const CASE cases[] = {
        {"signature part, legacy loader", 0, 1, {"VANQS16"}, "ASC-S16", 1, "VANQS16", 0x14, 0},
        // The signature read answers 0xFF during its dummy bytes, then the signature.
        {"signature part", 2, 1, {"VANQS64"}, "ASC-S64", 1, "VANQS64", 0x16, 0xFFFF16},
        {"quad part", 3, 1, {"VANQQ256"}, "ASC-Q256", 1, "VANQQ256", 0x19, 0x20BA19},
        {"two quad parts", 3, 2, {"VANQQ256", "VANQQ256"}, "ASC-Q512", 2, "VANQQ256*2", 0x19, 0x20BA19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SFL_RIG rig;
        rig.add_fpga(loader(c.version, c.chip_selects), c.parts);
        std::map<std::string, u32> options;
        // Single parts leave the option out, so the rows also cover files that do not carry it.
        if (c.cascade > 1)
            options["sfl_cascade_count"] = c.cascade;
        // The image must cover all cascaded parts together: two of 32 MB make 64 MB, the 512 Mbit
        // that the file's device name stands for.
        const u64 bytes = spi_nor_variant(c.parts[0]).size_bytes * c.cascade;
        rig.set_file(0, c.file, PV, SFL_RIG::make_image(bytes, 0, 0), options);
        u32 code = 0, info = 0;
        EXPECT_EQ(rig.flash_name(0, &code, &info), c.name);
        EXPECT_EQ(code, c.code);
        // The legacy loader's row makes no claim about this value, so its 0 in the table is not
        // compared.
        if (c.version != 0) {
            EXPECT_EQ(info, c.memory_info);
        }
        EXPECT_TRUE(rig.texts().empty()) << "the query posts nothing: " << testing::PrintToString(rig.texts());
        EXPECT_TRUE(rig.handles_released());
    }
}

// Fails the query at the three stages of getting the chain, then repeats it on the same rig to
// show that nothing stayed open or locked.
TEST_F(SflCases, FlashNameQueryReleasesTheChainOnEveryFailure)
{
    struct CASE {
        const char* what;
        std::function<void(VB_BOARD&)> fault;
    };
    const CASE cases[] = {
        {"chain held elsewhere", [](VB_BOARD& b) { b.faults().hold_chain_lock("Another Programmer"); }},
        {"open refused", [](VB_BOARD& b) { b.faults().fail_call("scx_open_entire_device_chain", 86); }},
        {"lock refused", [](VB_BOARD& b) { b.faults().fail_call("scx_lock", 43); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SFL_RIG rig;
        rig.add_fpga(loader(2), {"VANQS64"});
        rig.set_file(0, "ASC-S64", PV, SFL_RIG::make_image(64 * MBIT, 0, 0));
        // Set after the file is loaded, so it is the query that meets it.
        c.fault(rig.board);
        // The failure shows as an empty name.
        EXPECT_EQ(rig.flash_name(0), "");
        // Lets go of the lock that the first case holds for another program, so what remains to be
        // checked is the query's own handles.
        rig.board.faults().release_holds();
        EXPECT_TRUE(rig.handles_released());
        // The next query finds the chain free.
        EXPECT_EQ(rig.flash_name(0), "VANQS64");
    }
}

// The operation writes a size code into user setting 93 and must keep the bits that were there.
TEST_F(SflCases, SizeCodeWriteBackBeforeTheOperation)
{
    SFL_RIG rig;
    rig.set_flash_time_percent(2);
    rig.add_fpga(loader(3), {"VANQQ256"});
    rig.set_file(0, "ASC-Q256", PGM_OP_PROGRAM, SFL_RIG::make_image(256 * MBIT, 300, 1));
    // Bit 10 lies directly below the field that is written, so an overwrite or a wrong shift would
    // show.
    cfg_set_user_ini_int_value(93, 0x400);
    EXPECT_TRUE(rig.engage());
    // 0x400 | 0x1800 gives 0x1C00: the old bit plus code 3 from bit 11 up.
    EXPECT_EQ(cfg_get_user_ini_int_value(93, 0), 0x400 | (3 << 11));
}

}  // namespace

namespace {

// Block protection in the sector flow: what the image touches decides.
TEST_F(SflCases, ProtectedSectorsAndTheImage)
{
    // Protection matters only where the image has data, so a partly protected part can still be
    // programmed.
    struct CASE {
        const char* what;
        u8 status;          // VANQS64: BP bits 2..4, division 7 (BP 1 protects the top 2 of 128 sectors)
        u64 data_at;        // where the image has data
        bool unprotect;     // user setting 82
        bool ok;
    };
    // With 64-KB sectors the protected top two begin at 8257536. The second row's data starts at
    // 8384512, which is inside them; the first row's data at 0 is not.
    const CASE cases[] = {
        {"top protected, image below", 1 << 2, 0, false, true},
        {"top protected, image in it", 1 << 2, 64 * MBIT - 4096, false, false},
        {"all protected", 7 << 2, 0, false, false},
        {"setting 82 unprotects", 7 << 2, 64 * MBIT - 4096, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(loader(2), {"VANQS64"});
        rig.flash(0).set_status_bits(c.status);
        const auto image = SFL_RIG::make_image(64 * MBIT, 2000, 3, c.data_at);
        rig.set_file(0, "ASC-S64", PV, image);
        if (c.unprotect)
            cfg_set_user_ini_int_value(82, 1);
        EXPECT_EQ(rig.engage(), c.ok) << testing::PrintToString(rig.texts());
        if (c.ok) {
            EXPECT_EQ(rig.read_back(0, image.size()), image);
        } else {
            EXPECT_TRUE(contains(rig.texts(), "Can't erase or program protected sectors in the VANQS/VANQQ device"));
            // Checks the whole part, because the refused data may belong near its top.
            EXPECT_TRUE(untouched(rig, 0, 64 * MBIT));
        }
        // Keeps setting 82 and its unprotecting out of later passes.
        cfg_reset();
    }
}

}  // namespace

// However the loader session ends early (a client error at a scan, a flash that never
// gets ready, a stop), the chain-wide handle is unlocked once per lock and nothing is
// scanned on it after its unlock. Before, a failed step unlocked it, `end` scanned on
// it four times more and unlocked it again.
TEST_F(SflCases, AnEarlyEndUnlocksTheChainHandleOnceAndScansNoMore)
{
    struct CASE {
        const char* what;
        // Sets the flag when its fault is in place, so the test can tell that the early end was
        // really provoked.
        std::function<void(SFL_RIG&, bool&)> arm;
        const char* outcome;
    };
    const CASE cases[] = {
        {"client error at a scan",
         [](SFL_RIG& rig, bool& armed) {
             rig.node(0).set_instruction_listener([&rig, &armed](u32 instruction) {
                 if (!armed && instruction == 0x400) {  // sector erase
                     armed = true;
                     rig.board.faults().fail_call("scx_access_ir", SCX_ERR_BAD_CHAIN, 1, "injected");
                 }
             });
         },
         "Operation failed"},
        {"flash never ready",
         [](SFL_RIG& rig, bool& armed) {
             // This fault exists from the start and waits for no event, so the flag is set at
             // once.
             armed = true;
             rig.flash(0).set_never_ready(true);
         },
         "Operation failed"},
        {"stop",
         [](SFL_RIG& rig, bool& armed) {
             // Waits for progress in the programming step, so the session is open and busy when
             // the stop comes.
             rig.on_progress = [&rig, &armed](u32 percent) {
                 if (!armed && percent > 0 && contains(rig.texts(), "Programming device(s)")) {
                     armed = true;
                     rig.programmer.set_user_stop(true);
                 }
             };
         },
         "Operation canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(loader(2), {"VANQS4"});
        rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 3000, 2));
        bool armed = false;
        c.arm(rig, armed);
        EXPECT_FALSE(rig.engage());
        EXPECT_TRUE(armed);
        EXPECT_EQ(rig.texts().back(), c.outcome);
        // The whole-chain handle's calls from the log: locks and unlocks alternate, and
        // after the last unlock only the close.
        std::vector<std::string> calls;
        // Position -1 first in an entry marks the handle on the whole chain. Calls on other
        // handles are left out, because their locks would disturb the count.
        for (const SCX_LOG_ENTRY& e : rig.board.log().entries())
            if (!e.positions.empty() && e.positions[0] == -1) calls.push_back(e.function);
        ASSERT_FALSE(calls.empty());
        i32 depth = 0;
        bool released = false;
        // Replays the calls with a lock depth. Lock, scan, unlock, close passes; a scan between
        // the unlock and the close is reported. Another lock clears the released state, so several
        // locked stretches are allowed.
        for (const std::string& f : calls) {
            if (f == "scx_lock") {
                ++depth;
                released = false;
            } else if (f == "scx_unlock") {
                EXPECT_GT(depth, 0) << "unlock without a lock: " << testing::PrintToString(calls);
                // Released means that the outermost lock is gone; an inner unlock leaves scans
                // allowed.
                released = --depth == 0;
            } else if (f != "scx_close_device") {
                EXPECT_FALSE(released) << f << " after the unlock: " << testing::PrintToString(calls);
            }
        }
        // A lock that was not undone leaves this above zero, and a surplus unlock takes it below.
        EXPECT_EQ(depth, 0);
        EXPECT_EQ(calls.back(), "scx_close_device");
        // The board's own counters back up the replay above, which looks at one handle's log
        // entries.
        EXPECT_EQ(rig.board.sessions().unbalanced_unlocks(), 0u);
        EXPECT_EQ(rig.board.sessions().scans_on_unlocked_handles(), 0u);
        EXPECT_TRUE(rig.handles_released());
    }
}
