// ZELM 10 flash FPGAs end to end: a host chain, engage in mode 2, the device models on
// the board. Each case checks the messages in order, the result, what the flash holds
// afterwards and that no device is left in ISP and nothing stays open.
#include "zelm10_rig.h"
#include "support/posted_texts.h"

#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

// Drives complete runs through a rig that holds the host chain, the programming files and a model
// of each device. A case adds devices, writes files by zero-based chain index, may set a fault, a
// setting or an element flag, then engages and compares the posted texts and the model's flash and
// counters with what the file asks for. Cases that change a chain element load the files first and
// then engage with false, so the change is made on the loaded chain. Block addresses come from the
// layout table, where index 1 and 2 are the user flash and 3 to 5 the configuration flash.
constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Used after passed, failed and cancelled runs alike, since a run has to leave ISP and close its
// sessions whichever way it ends. When a session is still open, the failure prints the board's own
// description of it.
void expect_released(ZELM10_RIG& rig, std::initializer_list<const VB_ZELM10_MODEL*> models)
{
    for (const VB_ZELM10_MODEL* model : models)
        EXPECT_FALSE(model->in_isp()) << model->part_name();
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Copies n bytes from start. There is no range check, so start + n must not exceed the size of v.
std::vector<u8> bytes_of(const std::vector<u8>& v, u32 start, u32 n)
{
    return std::vector<u8>(v.begin() + start, v.begin() + start + n);
}

// Erased flash reads as all ones, so one byte other than 0xFF makes this false. An empty range
// counts as erased, and start + n must stay inside v.
bool erased(const std::vector<u8>& v, u32 start, u32 n)
{
    return std::all_of(v.begin() + start, v.begin() + start + n, [](u8 b) { return b == 0xFF; });
}

TEST(Zelm10Engage, FullProgramAndVerifyOfBothWidthsWritesTheImageAndBothDoneWords)
{
    for (const char* name : {"ZL10-M08", "ZL10-M16"}) {
        SCOPED_TRACE(name);
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10(name);
        rig.write_file(0, 3, PROGRAM_VERIFY);
        EXPECT_TRUE(rig.engage());
        const std::string id = std::string(name) == "ZL10-M08" ? "05F08EFF" : "05F10EFF";
        // The order matters: "Programming device(s)" comes a second time after the verification
        // because the done words are written last, once the flash contents have been checked. A
        // run that stops earlier therefore leaves no valid done words.
        EXPECT_EQ(rig.texts_between(),
                  (TEXTS{"Device 1 contains JTAG ID code 0x" + id, "Erasing ZELM 10 configuration device(s)",
                         "Programming device(s)", "Performing verification on device(s)", "Programming device(s)",
                         "Successfully performed operation(s)"}));
        // Compares the whole flash, ICB and done words included, so a write outside the intended
        // blocks would show up too.
        EXPECT_EQ(device.flash(), rig.programmed(0));
        EXPECT_TRUE(device.done_words_valid());
        EXPECT_TRUE(device.booted_from_flash());
        EXPECT_EQ(device.dsm_clears(), 1u);
        EXPECT_EQ(device.refused(), 0u);  // nothing sent while busy or out of ISP
        EXPECT_EQ(device.clamped_entries(), 0u);
        EXPECT_EQ(device.last_exit_instruction(), device.zelm10_params().ins_isp_exit);
        // Calling back() on an empty vector is undefined, so the case stops here if no progress
        // was reported.
        ASSERT_FALSE(rig.progress.empty());
        EXPECT_EQ(rig.progress.back(), 100u);
        expect_released(rig, {&device});
    }
}

TEST(Zelm10Engage, RealTimeIspEntersAndLeavesWithItsOwnInstructions)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    // Bit 1 of the option byte selects real-time ISP; the normal entry count below must then stay
    // at zero.
    rig.write_file(0, 4, PROGRAM_VERIFY, {{"option_byte", 0x2}});
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(device.realtime_entries(), 1u);
    EXPECT_EQ(device.isp_entries(), 0u);
    EXPECT_EQ(device.last_exit_instruction(), device.zelm10_params().ins_realtime_exit);
    EXPECT_EQ(device.flash(), rig.programmed(0));
    expect_released(rig, {&device});
}

// With a failed status the device loses its partial configuration and the run fails;
// the other device keeps nothing half-written either.
TEST(Zelm10Engage, AFailedStatusOnTheSecondDeviceFailsTheRun)
{
    // The chain is ZELM 10, another device, ZELM 10. Files use the zero-based positions 0 and 2,
    // while messages count from 1, so the fault on the second ZELM 10 is reported for device 3.
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& first = rig.add_zelm10("ZL10-M08");
    rig.add_other("GEN-X8");
    VB_ZELM10_MODEL& second = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 5, PROGRAM_VERIFY);
    rig.write_file(2, 6, PROGRAM_VERIFY);
    // Only the second model reports a bad status; the first one would succeed if it were alone in
    // the chain.
    second.fail_status(true);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Operation failed on device 3. If JTAG secure mode is enabled, retry with JTAG "
                                "secure mode disabled."))
        << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_FALSE(contains(texts, "Successfully performed operation(s)"));
    // At least one clear, not exactly one, because the failure path may clear the device again to
    // drop what was already written.
    EXPECT_GE(second.dsm_clears(), 1u);
    EXPECT_TRUE(erased(second.flash(), 0, static_cast<u32>(second.flash().size())));
    // The healthy device must not get its done words either: they wait until the steps before them
    // have passed for the whole chain.
    EXPECT_FALSE(first.done_words_valid());
    EXPECT_FALSE(second.done_words_valid());
    expect_released(rig, {&first, &second});
}

// A partial update of the user flash: the children of the element ask for the UFM
// blocks only.
struct UFM_UPDATE {
    // Prepares a device that already holds the file's configuration but other user flash contents,
    // and a chain element whose child asks for the user flash alone. backup_matches decides
    // whether the backup ICB on the device equals the file's, backup_check whether the file asks
    // for that comparison.
    explicit UFM_UPDATE(bool backup_matches, bool backup_check = true)
    {
        device = &rig.add_zelm10("ZL10-M08");
        // The operation mask of the file itself is 0, so the work requested comes from the child
        // added below.
        rig.write_file(0, 7, 0, {{"mg_backup_check", backup_check ? 1u : 0u}});
        const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
        // The device as a full program left it earlier.
        std::vector<u8> old = rig.programmed(0);
        // Blocks 1 and 2 are adjacent, 0x1000 to 0x2FFF on this device. The pattern steps by 7
        // modulo 256 (0x00 at 0x1000, 0x07 at 0x1001), so old user flash can be told from the
        // file's image.
        for (u32 a = l.start[1]; a < l.start[2] + l.bytes[2]; ++a)
            old[a] = static_cast<u8>(a * 7);
        if (!backup_matches)
            old[l.start[5] + 1] ^= 0x10;
        // Puts the contents straight into the model, without a programming run, so its erase and
        // clear counters still start at zero.
        device->set_flash(0, old);
        before = old;
        // The chain elements have to exist before a child can be added to one. Tests using this
        // fixture then engage with false to run the chain as it was changed here.
        rig.load_files();
        PGM_CHAIN_ELEMENT* element = rig.chain()[0];
        PGM_CHILD_ELEMENT child;
        child.flash_map_type = 2;
        child.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        child.start_address = l.start[1];
        // The size is in bits: (0x1000 + 0x1000) * 8 = 0x10000. Widening to u64 before the
        // multiplication keeps larger blocks from overflowing 32 bits.
        child.n_bits = u64{l.bytes[1] + l.bytes[2]} * 8;
        element->add_child(child);
    }
    // Declared before the pointer below, which refers to a model obtained from this rig and must
    // not be used after it.
    ZELM10_RIG rig;
    VB_ZELM10_MODEL* device = nullptr;
    // The flash just before the run, for checking that blocks outside the update stay the same.
    std::vector<u8> before;
};

// The matching backup shows that the configuration on the device belongs to this file, so the user
// flash can be replaced without clearing the chip.
TEST(Zelm10Engage, AUfmOnlyUpdateWithAMatchingBackupTouchesOnlyTheUserFlash)
{
    CFG_SCOPED_RESET reset;
    UFM_UPDATE t(true);
    EXPECT_TRUE(t.rig.engage(false));
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    const TEXTS texts = t.rig.texts_between();
    EXPECT_FALSE(contains(texts, "Perform full chip erase and program at device index 1"));
    EXPECT_EQ(t.device->dsm_clears(), 0u);
    // One sector erase for each user flash block and none for blocks 3 to 5. Comparing contents
    // alone would miss a configuration block that was erased and then written back unchanged.
    EXPECT_EQ(t.device->sector_erases(1), 1u);
    EXPECT_EQ(t.device->sector_erases(2), 1u);
    for (u32 b = 3; b <= 5; ++b)
        EXPECT_EQ(t.device->sector_erases(b), 0u);
    const u32 ufm = l.start[1], ufm_bytes = l.bytes[1] + l.bytes[2];
    // The user flash is compared with the file's image, the ranges below with the snapshot taken
    // before the run.
    EXPECT_EQ(bytes_of(t.device->flash(), ufm, ufm_bytes), bytes_of(t.rig.image(0), ufm, ufm_bytes));
    // Everything else as it was: ICB, done words, configuration flash.
    EXPECT_EQ(bytes_of(t.device->flash(), 0, ufm), bytes_of(t.before, 0, ufm));
    // Blocks 3 to 5 are contiguous, so one range covers them: 0x7000 + 0x4000 - 0x3000 = 0x8000
    // bytes.
    const u32 cfm = l.start[3], cfm_bytes = l.start[5] + l.bytes[5] - cfm;
    EXPECT_EQ(bytes_of(t.device->flash(), cfm, cfm_bytes), bytes_of(t.before, cfm, cfm_bytes));
    EXPECT_TRUE(t.device->booted_from_flash());
    expect_released(t.rig, {t.device});
}

TEST(Zelm10Engage, AUfmOnlyUpdateWithAForeignBackupOrWithoutTheCheckBecomesAFullChipRun)
{
    // Each reason breaks one condition and keeps the others: the backup differs, the file does not
    // ask for the check, or a second file is set although the check is asked for and the backup
    // matches.
    enum { FOREIGN_BACKUP, NO_CHECK, SECOND_FILE };
    for (const int why : {FOREIGN_BACKUP, NO_CHECK, SECOND_FILE}) {
        SCOPED_TRACE(why == FOREIGN_BACKUP ? "foreign backup" : why == NO_CHECK ? "backup check not asked"
                                                                                : "a second file beside the first");
        UFM_UPDATE t(why != FOREIGN_BACKUP, why != NO_CHECK);
        // With a second file the backup matching the first is not enough.
        if (why == SECOND_FILE)
            t.rig.chain()[0]->set_second_file_path(FIO_PATH("zelm10_second.pof"));
        EXPECT_TRUE(t.rig.engage(false));
        const TEXTS texts = t.rig.texts_between();
        ASSERT_TRUE(contains(texts, "Perform full chip erase and program at device index 1"))
            << ::testing::PrintToString(texts);
        EXPECT_EQ(t.device->dsm_clears(), 1u);
        // A full chip run rewrites everything, so the old user flash pattern and the altered
        // backup byte must both be gone.
        EXPECT_EQ(t.device->flash(), t.rig.programmed(0));
        expect_released(t.rig, {t.device});
    }
}

// The same update asked by the file: a device partition of flash-map type 2 over the
// user flash. A type the format does not know refuses the file.
TEST(Zelm10Engage, AUfmPartitionOfTheFileUpdatesOnlyTheUserFlash)
{
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    {
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        // The file's own mask stays 0 and the partition carries program and verify. The callback
        // edits the file before it is written, so the request travels through the file format
        // instead of being added to the chain element.
        rig.write_file(0, 24, 0, {{"mg_backup_check", 1}}, [&l](PGMIO_PROGRAMMING_FILE& f) {
            f.add_device_partition(l.start[1], l.bytes[1] + l.bytes[2], PGM_OP_PROGRAM | PGM_OP_VERIFY, "ufm", 2);
        });
        // The configuration the device holds matches the file's.
        std::vector<u8> old = rig.programmed(0);
        for (u32 a = l.start[1]; a < l.start[2] + l.bytes[2]; ++a)
            old[a] = 0x3C;
        device.set_flash(0, old);
        // Nothing was added to the chain by hand, so a plain engage that loads the files is enough
        // here.
        EXPECT_TRUE(rig.engage());
        EXPECT_EQ(device.dsm_clears(), 0u);
        EXPECT_EQ(device.sector_erases(1) + device.sector_erases(2), 2u);
        // The configuration already matched and the user flash was replaced, so the partial update
        // ends with the same flash as a full program.
        EXPECT_EQ(device.flash(), rig.programmed(0));
    }
    {
        ZELM10_RIG rig;
        rig.add_zelm10("ZL10-M08");
        rig.write_file(0, 25, 0, {}, [&l](PGMIO_PROGRAMMING_FILE& f) {
            // Type 3 is the only thing wrong with this partition, and the refusal has to come
            // while loading, before a run.
            f.add_device_partition(l.start[1], l.bytes[1], PGM_OP_PROGRAM, "ufm", 3);
        });
        EXPECT_FALSE(rig.load_files());
        bool named = false;
        // Looks for the reason inside each posted text, because the message may carry more than
        // the reason itself.
        for (const std::string& text : rig.recorder.texts())
            named = named || text.find("malformed flash-map type record") != std::string::npos;
        EXPECT_TRUE(named);
    }
}

// A flash image shorter or longer than the device's flash is refused when it is read,
// before any step could reach past it.
TEST(Zelm10Engage, AFlashImageOfAnotherSizeIsRefused)
{
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    // Block 5 is the last one, so its end is the flash size: 0x7000 + 0x4000 = 0xB000, or 45056
    // bytes.
    const u32 flash_bytes = l.start[5] + l.bytes[5];
    // One 2048-byte page too short and one 32-bit word too long. Against the 360448 bits of the
    // device, the two images hold 344064 and 360480 bits.
    for (const u32 bytes : {flash_bytes - 2048, flash_bytes + 4}) {
        SCOPED_TRACE(bytes);
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        rig.write_file(0, 26, PROGRAM_VERIFY, {}, [bytes](PGMIO_PROGRAMMING_FILE& f) {
            // Removes the image the rig put in, so the wrongly sized one is the only device data
            // in the file.
            f.sections.clear();
            f.set_device_data(std::vector<u8>(bytes, 0x3C), u64{bytes} * 8);
        });
        EXPECT_FALSE(rig.load_files());
        const std::string reason = "the flash image holds " + std::to_string(u64{bytes} * 8) +
                                   " bits, the flash of device ZL10-M08 holds " + std::to_string(flash_bytes * 8);
        bool named = false;
        for (const std::string& text : rig.recorder.texts())
            named = named || text.find(reason) != std::string::npos;
        EXPECT_TRUE(named) << ::testing::PrintToString(rig.recorder.texts());
        EXPECT_EQ(device.words_programmed(), 0u);
    }
}

TEST(Zelm10Engage, PageEraseErasesTheUpdatedBlocksPageByPage)
{
    CFG_SCOPED_RESET reset;
    // Must be set before the run, which picks page or sector erase by it.
    cfg_set_value("DORV_ZELM10_USE_PAGE_ERASE", "on");
    UFM_UPDATE t(true);
    EXPECT_TRUE(t.rig.engage(false));
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    // (0x1000 + 0x1000) / 2048 = 4 pages. An exact count also shows that no page outside the two
    // user flash blocks was erased.
    EXPECT_EQ(t.device->page_erases(), (l.bytes[1] + l.bytes[2]) / 2048);
    EXPECT_EQ(t.device->sector_erases(1), 0u);
    EXPECT_EQ(bytes_of(t.device->flash(), l.start[1], l.bytes[1] + l.bytes[2]),
              bytes_of(t.rig.image(0), l.start[1], l.bytes[1] + l.bytes[2]));
}

TEST(Zelm10Engage, ExamineHandsBackTheFlashWithItsMappingText)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 8, PGM_OP_EXAMINE);
    std::vector<u8> flash = rig.programmed(0);
    // Without an intact backup ICB the flash is mapped by the blocks alone (a backup's
    // options: zelm10_icb_test.cpp).
    flash[zelm10_layout("ZL10-M08").start[5]] ^= 0x01;
    device.set_flash(0, flash);
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Device 1 contains JTAG ID code 0x05F08EFF", "Examining devices",
                                          "Successfully performed operation(s)"}));
    // After an examine the element hands back what was read from the device, not the image of the
    // file.
    const PGMIO_BITFIELD* examined = rig.chain()[0]->get_bitfield();
    ASSERT_NE(examined, nullptr);
    EXPECT_EQ(examined->name(), "Programmer");
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    const u32 from = l.start[1];
    // Addresses start at byte 0, so the end of block 5, 0xB000, is also the size of the image.
    const u32 size = l.start[5] + l.bytes[5];
    ASSERT_EQ(examined->get_byte_size(), size);
    const std::vector<u8> read(examined->get_base_address(), examined->get_base_address() + size);
    // The comparison starts at the user flash because the ICB area in front of it is not read back
    // from the device. In the mapping text below, 0x00040000 bits are the 0x8000 bytes of blocks 3
    // to 5.
    EXPECT_EQ(bytes_of(read, from, size - from), bytes_of(flash, from, size - from));
    // Start byte and size in bits of the ICB, the configuration flash and the user flash.
    EXPECT_EQ(examined->get_flash_mapping_text(),
              "bICB 00000000 00004000;mCFM0 00003000 00040000;tUFM 00001000 00010000;");
    EXPECT_EQ(device.words_programmed(), 0u);
    expect_released(rig, {&device});
}

// No verify is asked for, yet the done words must still be written once programming and the
// read-out are finished.
TEST(Zelm10Engage, ExamineWithProgramWritesTheDoneWords)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 9, PGM_OP_PROGRAM | PGM_OP_EXAMINE);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(device.done_words_valid());
    EXPECT_EQ(device.flash(), rig.programmed(0));
    expect_released(rig, {&device});
}

// The chain is refused as a whole: neither of the two devices may be left in ISP, although each
// one could be examined on its own.
TEST(Zelm10Engage, TwoDevicesAreNotExaminedAtOnce)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& a = rig.add_zelm10("ZL10-M08");
    VB_ZELM10_MODEL& b = rig.add_zelm10("ZL10-M16");
    rig.write_file(0, 10, PGM_OP_EXAMINE);
    rig.write_file(1, 11, PGM_OP_EXAMINE);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Can't examine more than one device in Chain Description File"));
    EXPECT_EQ(texts.back(), "Operation failed");
    expect_released(rig, {&a, &b});
}

TEST(Zelm10Engage, ZerosProgrammingWritesZerosAndLeavesTheHostImage)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("pgm_enable_zeros_programming", "on");
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 12, PROGRAM_VERIFY);
    ASSERT_TRUE(rig.load_files());
    EXPECT_TRUE(rig.engage());
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    // Leaves out the ICB area and covers user and configuration flash: 0xB000 - 0x1000 = 0xA000
    // bytes.
    const u32 from = l.start[1], n = l.start[5] + l.bytes[5] - from;
    EXPECT_EQ(bytes_of(device.flash(), from, n), std::vector<u8>(n, 0));
    const PGMIO_BITFIELD* host = rig.chain()[0]->get_bitfield();
    // Copies the host image after the run. It must still equal the file's image, so the zeros may
    // not be written into the buffer that verify or a later run would use.
    const std::vector<u8> kept(host->get_base_address(), host->get_base_address() + host->get_byte_size());
    EXPECT_EQ(kept, rig.image(0));
    // Zeros go to the data blocks only; the done words keep their real values, or the device would
    // not count as programmed.
    EXPECT_TRUE(device.done_words_valid());
}

TEST(Zelm10Engage, AStuckBitFailsTheVerifyNamingTheDevice)
{
    ZELM10_RIG rig;
    rig.add_other("GEN-X8");
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(1, 13, PROGRAM_VERIFY);
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    // A bit the image holds 1 stays 0.
    u32 at = l.start[4] + 100, bit = 0;
    // Walks up from bit 0 of byte 0x5064 to the first bit that is 1 in the image, moving to the
    // next byte after bit 7. A cell stuck at 0 where the image also holds 0 would pass the verify
    // and prove nothing.
    while (((rig.image(1)[at] >> bit) & 1u) == 0)
        if (++bit == 8) {
            bit = 0;
            ++at;
        }
    device.stick_bit_at_zero(at, bit);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    // The file sits at chain index 1, and the message counts from 1, hence device number 2.
    EXPECT_TRUE(contains(texts, "Verify failure on device number 2")) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_FALSE(device.done_words_valid());
    expect_released(rig, {&device});
}

TEST(Zelm10Engage, AWrongIdcodeOrFactoryIdStopsBeforeAnyFlashWork)
{
    {
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device =
            rig.add_zelm10("ZL10-M08", [](VB_ZELM10_PARAMS& p) { p.sram.idcode = 0x15F09EFF; });
        rig.write_file(0, 14, PROGRAM_VERIFY);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        // Two texts at least, so that texts[0] exists and the closing message is a separate one.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0],
                  "Can't configure device. Expected JTAG ID code 0x05F08EFF for device 1, but found JTAG ID code "
                  "0x15F09EFF. Make sure the location of the target device on the circuit board matches the "
                  "device's location in the device chain in the Chain Description File (.cdf).");
        EXPECT_EQ(texts.back(), "Operation failed");
        // The IDCODE is compared before ISP is entered, so this count must be zero.
        EXPECT_EQ(device.isp_entries(), 0u);
        expect_released(rig, {&device});
    }
    {
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        // The IDCODE is right here and only the factory identification is foreign, so the run has
        // to stop at the later check, before the clear and before the first word.
        device.set_factory_id(0x4D475F10);
        rig.write_file(0, 15, PROGRAM_VERIFY);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_EQ(device.dsm_clears(), 0u);
        EXPECT_EQ(device.words_programmed(), 0u);
        expect_released(rig, {&device});
    }
}

TEST(Zelm10Engage, ClientErrorsFailTheRunAndLeaveIsp)
{
    // Names a client call and which occurrence of it fails. The numbers depend on how many calls
    // the engine makes before each step, so adding or removing a flush or delay moves a case to
    // another step without changing its label.
    struct CASE {
        const char* what;
        const char* call;
        u32 nth;
    };
    const CASE cases[] = {
        {"the erase flush", "scx_flush", 6},
        {"a flush of the program loop", "scx_flush", 12},
        {"a program wait", "scx_delay", 300},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig for each case, so counts and faults from the one before do not carry over.
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        rig.write_file(0, 16, PROGRAM_VERIFY);
        rig.board.faults().fail_call(c.call, 2, c.nth);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_TRUE(contains(texts, "Device not responding")) << ::testing::PrintToString(texts);
        EXPECT_FALSE(device.done_words_valid());
        expect_released(rig, {&device});
    }
}

// The first flush after the last UFM/CFM word is the verify's: a client error there.
TEST(Zelm10Engage, AClientErrorInTheVerifyFailsTheRun)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 27, PROGRAM_VERIFY);
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    // User and configuration flash in 32-bit words: (0xB000 - 0x1000) / 4 = 10240.
    const u32 words = (l.start[5] + l.bytes[5] - l.start[1]) / 4;
    bool armed = false;
    // Waits until the model has taken the last of these words and then makes the next matching
    // flush fail. Tying the fault to the word count keeps it in the verify even if the number of
    // flushes before it changes.
    rig.on_progress = [&](u32) {
        if (!armed && device.words_programmed() == words) {
            armed = true;
            rig.board.faults().fail_call("scx_flush", 2, 1);
        }
    };
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    // Without this, a run that failed before the fault was set could pass for the failure wanted
    // here.
    EXPECT_TRUE(armed);
    EXPECT_TRUE(contains(texts, "Performing verification on device(s)")) << ::testing::PrintToString(texts);
    EXPECT_TRUE(contains(texts, "Device not responding")) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_FALSE(device.done_words_valid());
    expect_released(rig, {&device});
}

TEST(Zelm10Engage, AStopFromAnotherThreadInTheProgramLoopCancels)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 17, PROGRAM_VERIFY);
    bool stopped = false;
    rig.on_progress = [&](u32) {
        // Stops once, and only after a word has reached the flash, so the cancellation falls
        // inside the program loop and not before it.
        if (device.words_programmed() > 0 && !stopped) {
            stopped = true;
            // The join makes the timing fixed: the flag has been set by the other thread when the
            // progress callback returns to the engine.
            std::thread([&] { rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(rig.engage());
    // A stop by the user ends with its own closing text, not with "Operation failed".
    EXPECT_EQ(rig.texts_between().back(), "Operation canceled");
    EXPECT_GT(device.words_programmed(), 0u);
    EXPECT_FALSE(device.done_words_valid());
    expect_released(rig, {&device});
}

// The SRAM path's identification check and in-system programming work on one flash: the
// check writes the identification on a blank device (done words included), a full
// program keeps identification words in its ICB, and the next check finds them.
TEST(Zelm10Engage, TheSramPathAndIspShareTheFlash)
{
    // One rig serves all three runs because each depends on the flash the previous one left
    // behind.
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_sram_file(0, 21);
    ASSERT_TRUE(rig.load_files());
    // The flag belongs to the loaded element, so it is set after loading, and the run is started
    // with false.
    rig.chain()[0]->set_flag(PGM_FLAG_SRAM_MOSSGRAVE);
    unsigned long status = 0;
    EXPECT_TRUE(rig.engage(false, &status));
    EXPECT_EQ(status & 1u, 1u);  // the identification had to be written
    EXPECT_TRUE(device.done_words_valid());
    EXPECT_TRUE(device.conf_done());

    rig.write_file(0, 22, PROGRAM_VERIFY);
    ASSERT_TRUE(rig.load_files());
    // Cleared so that this run programs the flash through ISP and does not take the SRAM path
    // again.
    rig.chain()[0]->set_flag(PGM_FLAG_SRAM_MOSSGRAVE, false);
    EXPECT_TRUE(rig.engage(false));
    EXPECT_EQ(device.flash(), rig.programmed(0));
    // Remembers the clears so far; the last run must add none, which shows that it found the
    // identification instead of writing it again.
    const u32 clears = device.dsm_clears();

    rig.write_sram_file(0, 23);
    ASSERT_TRUE(rig.load_files());
    rig.chain()[0]->set_flag(PGM_FLAG_SRAM_MOSSGRAVE);
    rig.chain()[0]->set_flag(PGM_FLAG_MOSSGRAVE, false);
    // Reset so that bit 0 from the first run cannot be mistaken for a result of this one.
    status = 0;
    EXPECT_TRUE(rig.engage(false, &status));
    EXPECT_EQ(status & 1u, 0u);
    EXPECT_EQ(device.dsm_clears(), clears);
    EXPECT_EQ(device.flash(), rig.programmed(0));
    expect_released(rig, {&device});
}

// An IPS file clamps the pins: sampled, held at the file's states (the two clamp cells
// undriven) while in ISP, given back after ISP by the two-step release.
TEST(Zelm10Engage, AnIpsFileClampsThePinsUntilTheRelease)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    // Cell c's input bit (bit 3c) is 1 for odd c.
    std::vector<u8> pins(3, 0);
    // Eight cells of three bits fill three bytes. Cells 1, 3, 5 and 7 set bits 3, 9, 15 and 21,
    // which gives 0x08, 0x82, 0x20.
    for (u32 c = 1; c < 8; c += 2)
        pins[(3 * c) / 8] |= static_cast<u8>(1u << ((3 * c) % 8));
    device.set_pins(pins);
    rig.write_file(0, 18, PROGRAM_VERIFY);
    const std::string ips = (std::filesystem::temp_directory_path() / "zelm10_clamp_test.ips").string();
    {
        // The inner block closes the stream, so the text is fully on disk before the path is
        // handed to the chain element.
        std::ofstream out(ips);
        out << "IPS 1\nDEVICE ZL10-M08\n0 HIGH\n1 LOW\n2 Z\n";
    }
    ASSERT_TRUE(rig.load_files());
    // Set on the loaded element, so the run below uses false to keep it.
    rig.chain()[0]->set_ips_path(FIO_PATH(ips));
    EXPECT_TRUE(rig.engage(false));
    std::remove(ips.c_str());
    EXPECT_EQ(device.clamped_entries(), 1u);
    // Held at: cell 0 driven high, 1 driven low, 2 undriven, 3..5 driven at their
    // sampled value, 6 and 7 (the clamp cells) undriven and low.
    const bool in[8] = {false, true, false, true, false, true, false, true};
    std::vector<u8> expected(3, 0);
    // Sets one bit of the expected vector, counted from the low end of byte 0. Each cell c has its
    // input at 3c, its output at 3c + 1 and its enable at 3c + 2.
    auto set = [&expected](u32 bit) { expected[bit / 8] |= static_cast<u8>(1u << (bit % 8)); };
    for (u32 c = 0; c < 8; ++c)
        if (in[c])
            set(3 * c);
    set(1), set(2);  // cell 0: output 1, enable 1
    set(5);          // cell 1: output 0, enable 1
    // Cells the file does not name drive what was sampled: cell 3 sets bits 10 and 11, cell 4 just
    // its enable, bit 14, and cell 5 bits 16 and 17. With the bits set above, the vector is 0x2E,
    // 0xCE, 0x23.
    for (u32 c = 3; c <= 5; ++c) {
        if (in[c])
            set(3 * c + 1);
        set(3 * c + 2);
    }
    EXPECT_EQ(device.clamp_vector(), expected);
    // Both are needed: the release sequence was seen, and the pins are no longer held once the run
    // is over.
    EXPECT_TRUE(device.clamp_released());
    EXPECT_FALSE(device.clamp_held());
    EXPECT_EQ(device.flash(), rig.programmed(0));
    expect_released(rig, {&device});
}

// The key instance: words A at the key address, read back, words B into the ICB.
TEST(Zelm10Engage, KeyWordsAreProgrammedCheckedAndTheDeviceLeavesIsp)
{
    const std::vector<u32> a = {0x01234567, 0x89ABCDEF, 0x0F1E2D3C, 0x4B5A6978};
    const std::vector<u32> b = {0xDEADBEEF, 0x00C0FFEE, 0x12345678, 0x9ABCDEF0};
    {
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        rig.write_key_file(0, a, b, device.zelm10_params().key_address);
        EXPECT_TRUE(rig.engage());
        // The key run announces neither an erase nor a verification, although the device is
        // cleared once and the words are read back.
        EXPECT_EQ(rig.texts_between(), (TEXTS{"Device 1 contains JTAG ID code 0x05F08EFF", "Programming device(s)",
                                              "Successfully performed operation(s)"}));
        for (u32 k = 0; k < 4; ++k) {
            EXPECT_EQ(device.key_word(k), a[k]);
            // word_at takes a byte address, so the four B words lie at bytes 0, 4, 8 and 12, the
            // start of the ICB.
            EXPECT_EQ(device.word_at(4 * k), b[k]);
        }
        EXPECT_EQ(device.dsm_clears(), 1u);
        expect_released(rig, {&device});
    }
    {
        // A key area that does not take the words: the read-back fails, ISP is left.
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        // Shifts the address in the file by 8 while the model's key area stays where it was, so
        // the read-back cannot match the words sent.
        rig.write_key_file(0, a, b, device.zelm10_params().key_address + 8);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        EXPECT_TRUE(contains(texts, "Verify failure on device number 1")) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts.back(), "Operation failed");
        expect_released(rig, {&device});
    }
    // A key file without what the key words need is refused before anything is sent.
    struct CASE {
        const char* reason;
        std::function<void(PGMIO_PROGRAMMING_FILE&)> edit;
    };
    const CASE cases[] = {
        {"the key image has no key section",
         [](PGMIO_PROGRAMMING_FILE& f) {
             f.sections.clear();
             // A valid address is given, so the absent key section is the only fault.
             f.options["mg_key_address"] = 0x100;
         }},
        {"the key image has no key address",
         [](PGMIO_PROGRAMMING_FILE& f) {
             f.sections.clear();
             // 256 bits are the eight 32-bit words of A and B. The section is complete and only
             // the address is absent.
             f.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY, std::vector<u8>(32, 0x5A), 256);
         }},
        {"the key image has a key address past 23 bits",
         [](PGMIO_PROGRAMMING_FILE& f) {
             f.sections.clear();
             f.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY, std::vector<u8>(32, 0x5A), 256);
             // 0x800000 is the first value that needs a 24th bit; the largest address that fits is
             // 0x7FFFFF.
             f.options["mg_key_address"] = 0x800000;
         }},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.reason);
        ZELM10_RIG rig;
        VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
        rig.write_file(0, 18, PGM_OP_PROGRAM, {{"key_image", 1}}, [&c](PGMIO_PROGRAMMING_FILE& f) {
            // The file must be a key image only, so the flash image option goes before the case's
            // own edit is applied.
            f.options.erase("flash_image");
            c.edit(f);
        });
        EXPECT_FALSE(rig.load_files());
        bool named = false;
        for (const std::string& text : rig.recorder.texts())
            named = named || text.find(c.reason) != std::string::npos;
        EXPECT_TRUE(named) << ::testing::PrintToString(rig.recorder.texts());
        EXPECT_EQ(device.dsm_clears(), 0u);
    }
}

// A device this engine programmed passes a later verify-only run of its file; one stale
// byte of its configuration flash fails it.
TEST(Zelm10Engage, AVerifyOnlyRunPassesOnAProgrammedDeviceAndFailsOnOneStaleByte)
{
    ZELM10_RIG rig;
    VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 31, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_TRUE(rig.engage());
    const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
    // The intact pass has to come first, because the stale pass changes the flash for good.
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "one stale byte" : "as programmed");
        if (stale) {
            std::vector<u8> flash = device.flash();
            // Flipping a bit makes the byte differ from the image whatever its value; writing a
            // fixed value could happen to match.
            flash[l.start[4] + 100] ^= 0x04;
            device.set_flash(0, flash);
        }
        // Writes the same file again with only the verify bit, so the run compares the flash and
        // does not repair the stale byte.
        rig.write_file(0, 31, PGM_OP_VERIFY);
        // Drops the texts of the earlier run, so the check for a verify failure looks at this run
        // alone.
        rig.recorder.clear();
        EXPECT_EQ(rig.engage(), !stale);
        const TEXTS texts = rig.texts_between();
        EXPECT_EQ(contains(texts, "Verify failure on device number 1"), stale) << ::testing::PrintToString(texts);
        expect_released(rig, {&device});
    }
}

}  // namespace
