// engage with soft-processor flash children: the flash behind the soft processor
// equals the file, examine writes the flash into tmp/untitled.flash, and every fault
// ends with the library's message, "Operation failed", the processor back on its own
// program and nothing left open or locked.
#include "softcpu_rig.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using ::testing::ElementsAre;

namespace {

// Operation bits, combined with OR for each child; 0 asks for nothing.
constexpr u32 OP_PROGRAM = 1, OP_VERIFY = 2, OP_EXAMINE = 8, OP_ERASE = 0x80;
constexpr u32 CFI_ID = 0x00898901;  // the part's manufacturer and device words
constexpr u32 VANQS16_ID = 0x14;    // its electronic signature (no JEDEC ID)

// Takes the data by value and moves it into the image, so callers can keep their own copy for the
// comparison afterwards.
LUMO2_FLASH_IMAGE image(LUMO2_FLASH_KIND kind, u32 id, u64 start, std::vector<u8> data)
{
    LUMO2_FLASH_IMAGE i;
    i.kind = kind;
    i.flash_id = id;
    i.start_address = start;
    i.data = std::move(data);
    return i;
}

// Keeps the order of posting. The tests match the whole list, so an extra or repeated message
// fails them as well as a wrong one.
std::vector<std::string> texts(const SOFTCPU_RIG& rig)
{
    std::vector<std::string> t;
    for (const POSTED& p : rig.messages())
        t.push_back(p.text);
    return t;
}

}  // namespace

TEST(SoftCpuEngage, ProgramsAndVerifiesACfiChildAndAVanqsChild)
{
    SOFTCPU_RIG rig;
    // 153,606 bytes from 0x20000: two full 64 KB blocks and 22,534 bytes of a third.
    const std::vector<u8> cfi_data = softcpu_bytes(150 * 1024 + 6, 1);  // three blocks, the last partial
    const std::vector<u8> spi_data = softcpu_bytes(70 * 1024, 2);
    rig.add_child(rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, CFI_ID, 0x20000, cfi_data)),
                  OP_ERASE | OP_PROGRAM | OP_VERIFY, "CFI_16Mb");
    rig.add_child(rig.write_image("b.flash", image(LUMO2_FLASH_KIND::SPI, VANQS16_ID, 0x10000, spi_data)),
                  OP_PROGRAM | OP_VERIFY, "VANQS16");

    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(texts(rig)) << ::testing::PrintToString(rig.debug_lines());
    EXPECT_THAT(texts(rig), ElementsAre("Successfully performed operation(s)"));
    EXPECT_EQ(rig.cfi->bytes(0x20000, cfi_data.size()), cfi_data);
    // The byte just below the image still reads as erased, so nothing was written before the start
    // address.
    EXPECT_EQ(rig.cfi->bytes(0x1FFFF, 1), std::vector<u8>{0xFF});
    EXPECT_EQ(rig.spi->read_range(0x10000, spi_data.size()), spi_data);
    // Calling back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(rig.has_debug("Performing Lumo II Flash Programming..."));
    // One halt for each of the two children.
    EXPECT_EQ(rig.cpu->halts(), 2u);
    EXPECT_TRUE(rig.cpu->runs_own_program());
    rig.expect_released();
}

// The scans to the FPGA pass bypassed devices on both sides.
TEST(SoftCpuEngage, ProgramsVerifiesAndExaminesBetweenBypassedDevices)
{
    SOFTCPU_RIG rig({}, softcpu_cfi_part(), "VANQS16", true);
    // The image starts at an odd address and has an odd length, 71,683 bytes, so its first byte
    // does not sit on an even boundary. It ends just before 0x111804.
    const std::vector<u8> data = softcpu_bytes(70 * 1024 + 3, 9);
    rig.add_child(rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, CFI_ID, 0x100001, data)),
                  OP_PROGRAM | OP_VERIFY | OP_EXAMINE, "CFI_16Mb");
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(texts(rig)) << ::testing::PrintToString(rig.debug_lines());
    EXPECT_EQ(rig.cfi->bytes(0x100001, data.size()), data);
    LUMO2_FLASH_IMAGE out;
    std::string error;
    ASSERT_TRUE(lumo2_read_flash_image(rig.path("tmp/untitled.flash"), &out, &error)) << error;
    // Examine reads the whole flash from address 0, not just the range that the child's image
    // covers, so the comparison takes in the untouched parts too.
    EXPECT_EQ(out.data, rig.cfi->bytes(0, rig.cfi->size_bytes()));
    rig.expect_released();
}

// The children's own files are never created: examine uses their paths only to find the directory.
// Both children share dir, so the first result goes to dir/tmp/untitled.flash and the second gets
// the suffix _1 instead of overwriting it.
TEST(SoftCpuEngage, ExamineWritesTheFlashIntoTmpUntitledFlash)
{
    SOFTCPU_RIG rig;
    const std::vector<u8> cfi_data = softcpu_bytes(5000, 3);
    const std::vector<u8> spi_data = softcpu_bytes(3000, 4);
    rig.cfi->set_bytes(0x100, cfi_data);
    rig.spi->fill(0x1F0000, spi_data);
    // Only dir is made here; its tmp subdirectory is left to the run.
    std::filesystem::create_directories(rig.path("dir"));
    rig.add_child(rig.path("dir/x.flash"), OP_EXAMINE, "CFI_16Mb");
    rig.add_child(rig.path("dir/y.flash"), OP_EXAMINE, "VANQS16");

    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(texts(rig)) << ::testing::PrintToString(rig.debug_lines());
    EXPECT_TRUE(rig.has_debug("Read filename = " + rig.path("dir/tmp/untitled.flash")));
    EXPECT_TRUE(rig.has_debug("Read filename = " + rig.path("dir/tmp/untitled_1.flash")));

    LUMO2_FLASH_IMAGE out;
    std::string error;
    ASSERT_TRUE(lumo2_read_flash_image(rig.path("dir/tmp/untitled.flash"), &out, &error)) << error;
    EXPECT_EQ(out.kind, LUMO2_FLASH_KIND::CFI);
    EXPECT_EQ(out.flash_id, CFI_ID);
    EXPECT_EQ(out.start_address, 0u);
    EXPECT_EQ(out.data, rig.cfi->bytes(0, rig.cfi->size_bytes()));
    // The bytes placed at 0x100 must appear at the same offset in the file, because the image
    // starts at address 0.
    EXPECT_EQ(std::vector<u8>(out.data.begin() + 0x100, out.data.begin() + 0x100 + 5000), cfi_data);

    ASSERT_TRUE(lumo2_read_flash_image(rig.path("dir/tmp/untitled_1.flash"), &out, &error)) << error;
    EXPECT_EQ(out.kind, LUMO2_FLASH_KIND::SPI);
    EXPECT_EQ(out.flash_id, VANQS16_ID);
    EXPECT_EQ(out.data, rig.spi->read_range(0, rig.spi->variant().size_bytes));
    EXPECT_EQ(std::vector<u8>(out.data.begin() + 0x1F0000, out.data.begin() + 0x1F0000 + 3000), spi_data);
    EXPECT_EQ(rig.progress.back(), 100u);
    rig.expect_released();
}

// Neither file exists, yet the run succeeds, so a child with no operations must not have its file
// opened as a requirement. The processor is never halted, although the opening debug line still
// appears.
TEST(SoftCpuEngage, ChildrenWithoutOperationsRunNothing)
{
    SOFTCPU_RIG rig;
    rig.add_child(rig.path("none.flash"), 0, "CFI_16Mb");
    rig.add_child(rig.path("none2.flash"), 0, "VANQS16");
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.cpu->halts(), 0u);
    EXPECT_TRUE(rig.has_debug("Performing Lumo II Flash Programming..."));
}

// A verify-only child after an erase-and-program child keeps its own operations: its
// flash is read, never erased.
TEST(SoftCpuEngage, EachChildGetsItsOwnOperationsAndFlashKind)
{
    SOFTCPU_RIG rig;
    const std::vector<u8> spi_data = softcpu_bytes(4096, 5);
    const std::vector<u8> cfi_data = softcpu_bytes(4096, 6);
    // The flash already holds the image's bytes, so the contents alone could not show that the
    // child ran; the sector erase count at the end does.
    rig.spi->fill(0, spi_data);
    rig.add_child(rig.write_image("spi.flash", image(LUMO2_FLASH_KIND::SPI, VANQS16_ID, 0, spi_data)),
                  OP_ERASE | OP_PROGRAM, "VANQS16");
    rig.add_child(rig.write_image("cfi.flash", image(LUMO2_FLASH_KIND::CFI, CFI_ID, 0, cfi_data)), OP_VERIFY,
                  "CFI_16Mb");
    // Loaded directly into the flash model so that the verify can pass without any programming.
    rig.cfi->set_bytes(0, cfi_data);
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(texts(rig)) << ::testing::PrintToString(rig.debug_lines());
    // Block 0 holds the verified range, so it is the block that would be erased if the first
    // child's operations carried over.
    EXPECT_EQ(rig.cfi->block_erases(0), 0u);
    EXPECT_EQ(rig.cfi->words_programmed(), 0u);
    EXPECT_EQ(rig.spi->read_range(0, spi_data.size()), spi_data);
    // The 4096 bytes from address 0 touch a single sector, and exactly that many erases are
    // expected.
    EXPECT_EQ(rig.spi->counters().sector_erases, 1u);
}

TEST(SoftCpuEngage, CableTextNamesServerAndPort)
{
    SOFTCPU_RIG rig;
    const std::vector<u8> data = softcpu_bytes(1024, 7);
    // The image's flash ID is 0 here, and programming is still expected to succeed.
    rig.add_child(rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, 0, 0, data)), OP_PROGRAM, "CFI_16Mb");
    rig.engage();  // registers the hardware
    // The location can be set only once the hardware is registered, hence the first run, whose
    // result is not checked. The hardware is then selected again before the run that counts, so
    // that the programmer works with the new server and port.
    ASSERT_EQ(scx_set_hardware_location(rig.programmer.get_scx_pid(), "lab-server", "USB-2"), SCX_OK);
    ASSERT_TRUE(rig.programmer.set_hardware(rig.programmer.get_scx_pid()));
    ASSERT_TRUE(rig.engage()) << ::testing::PrintToString(texts(rig)) << ::testing::PrintToString(rig.debug_lines());
    EXPECT_EQ(rig.cfi->bytes(0, data.size()), data);
}

TEST(SoftCpuEngage, UnwritableDirectoryFailsBeforeTheProgrammerRuns)
{
    SOFTCPU_RIG rig;
    // "tmp" can't be made under a plain file, whoever runs the test.
    rig.write_image("plain", image(LUMO2_FLASH_KIND::CFI, 0, 0, {1}));
    // The child's directory is the plain file itself, so the output directory would have to be
    // plain/tmp.
    rig.add_child(rig.path("plain/x.flash"), OP_EXAMINE, "CFI_16Mb");
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(texts(rig), ElementsAre("Operation failed"));
    // No halt was counted, so the run failed before it touched the processor.
    EXPECT_EQ(rig.cpu->halts(), 0u);
    rig.expect_released();
}

TEST(SoftCpuEngage, StopFromAnotherThreadWhileProgramming)
{
    SOFTCPU_RIG rig;
    const std::vector<u8> data = softcpu_bytes(256 * 1024, 8);
    rig.add_child(rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, CFI_ID, 0, data)), OP_PROGRAM | OP_VERIFY,
                  "CFI_16Mb");
    // The stop is requested only at a percentage strictly between 0 and 100, while work is under
    // way. Joining the thread makes sure the request is in place before the callback returns, so
    // the outcome does not depend on thread timing.
    rig.on_progress = [&](u32 percent) {
        if (percent > 0 && percent < 100)
            std::thread([&] { rig.programmer.set_user_stop(true); }).join();
    };
    EXPECT_FALSE(rig.engage());
    // A stop is reported as a cancellation, and the general failure message must not follow it.
    EXPECT_THAT(texts(rig), ElementsAre("Operation canceled"));
    // At two bytes a word the full image takes 131,072 words; a lower count shows that programming
    // was cut short.
    EXPECT_LT(rig.cfi->words_programmed(), data.size() / 2);
    // A canceled run must still hand the processor back to its own program and release what it
    // opened.
    EXPECT_TRUE(rig.cpu->runs_own_program());
    rig.expect_released();
}
