// The quad-SPI flash loader under client errors, an endless busy flash, a stop from
// another thread, and malformed programming files.
#include "qpfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

namespace {

constexpr u32 KB = 1024;
constexpr u32 MB = 1024 * 1024;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Matches a whole message, so a caller must give the full text; a fragment is not found.
bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

TEST_F(QPFL_TEST, ClientErrorsAndAnEndlessBusyFailTheOperation)
{
    struct CASE {
        const char* where;
        i32 instruction;  // the fault is armed when the node takes it first (-1: before engage)
        bool busy;        // the flash stays busy from then on, instead of a client error
        // Null where the case pins no text of its own; the closing "Operation failed" is checked
        // either way.
        const char* message;
    };
    const CASE cases[] = {
        {"node open", -1, false, "Flash Loader IP not loaded on device 1"},
        {"grant wait", 16, false, nullptr},
        {"sector erase poll", 20, false, nullptr},
        {"page transfer", 8, false, nullptr},
        {"endless busy", 20, true, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.where);
        // Each case builds a new rig, because an armed client fault or a flash that never gets
        // ready would carry over into the next one.
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
        // A partition file: sector erase, no bulk erase.
        rig.set_file(fpga, "QSPI_8Mb", 0, QPFL_RIG::make_image(1 * MB, 8 * KB, 2), {{"p", 0, 64 * KB, EPV}});
        // Two uses: it lets the listener arm the fault once, although the node calls it for each
        // instruction, and after engage it proves the chosen instruction was reached. In the -1
        // case it is set up front, so the listener does nothing.
        bool armed = false;
        if (c.instruction < 0) {
            armed = true;
            rig.board.faults().fail_call("scx_access_dr", 7, 1);
        }
        rig.node(fpga).set_instruction_listener([&](u32 instruction) {
            if (armed || static_cast<i32>(instruction) != c.instruction)
                return;
            armed = true;
            if (c.busy)
                rig.flash(fpga).set_never_ready(true);
            else
                rig.board.faults().fail_call("scx_flush", 7, 1);
        });
        EXPECT_FALSE(rig.engage());
        EXPECT_TRUE(armed);
        const std::vector<std::string> texts = rig.texts();
        // The guard is needed because contains() takes a std::string, which must not be built from
        // a null pointer.
        if (c.message != nullptr) {
            EXPECT_TRUE(contains(texts, c.message)) << testing::PrintToString(texts);
        }
        // back() on an empty vector is undefined, so this assertion comes first; when it fails it
        // leaves the test, and the remaining cases do not run.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_FALSE(contains(texts, "Successfully performed operation(s)"));
        EXPECT_TRUE(rig.handles_released());
        // The traffic already flushed when the fault was armed ran: one page at most.
        EXPECT_LE(rig.flash(fpga).counters().page_programs, 1u);
    }
}

TEST_F(QPFL_TEST, AStopFromAnotherThreadCancelsProgramming)
{
    QPFL_RIG rig;
    const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
    rig.set_file(fpga, "QSPI_8Mb", EPV, QPFL_RIG::make_image(1 * MB, 200 * KB, 3));
    bool stopped = false;
    // The stop is raised and joined inside the listener, so it is in place before the node goes on
    // from this instruction, and the test does not depend on thread timing.
    rig.node(fpga).set_instruction_listener([&](u32 instruction) {
        // The tenth page of the program step.
        if (!stopped && instruction == 8 && rig.node(fpga).pages_programmed() == 10) {
            stopped = true;
            std::thread([&] { rig.programmer.set_user_stop(true); }).join();
        }
    });
    EXPECT_FALSE(rig.engage());
    // Without this, an engage that failed for another reason before the tenth page would satisfy
    // the check above.
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(contains(rig.texts(), "Operation canceled")) << testing::PrintToString(rig.texts());
    // The file asks for verify too, so the missing line shows that the cancel ended the run before
    // that step.
    EXPECT_FALSE(contains(rig.texts(), "Performing standard verification on device 1"));
    // At most nine more pages may follow the tenth, which leaves room for some already under way
    // but not for the rest of the 200 KB.
    EXPECT_LT(rig.node(fpga).pages_programmed(), 20u);
    EXPECT_TRUE(rig.handles_released());
}

TEST_F(QPFL_TEST, MalformedFilesAreRefusedWithTheirReason)
{
    const std::vector<u8> image = QPFL_RIG::make_image(1 * MB, 100, 1);
    struct CASE {
        const char* what;
        std::vector<u8> bytes;
        const char* reason;
    };
    std::vector<u8> truncated = QPFL_RIG::file_bytes("QSPI_8Mb", EPV, image);
    // Half of a well-formed file: the beginning stays intact and only the tail is gone.
    truncated.resize(truncated.size() / 2);
    PGMIO_PROGRAMMING_FILE odd;
    odd.device_name = QPFL_RIG::FPGA;
    odd.options["qpfl"] = 1;
    // The length is in bits: 8 * MB - 3 = 8388605, which leaves 5 over when divided by 8, while
    // the image itself has 8388608 bits.
    odd.add_flash_section("QSPI_8Mb", EPV, image, 8 * MB - 3);
    // The numbers behind the cases: QSPI_16Mb means 16777216 bits against an image of 8388608. The
    // partition "p" starts at 1044480 and ends at 1052672, 4096 bytes past the image's 1048576.
    // Partitions "a" (0 to 8191) and "b" (4096 to 12287) share bytes 4096 to 8191.
    const CASE cases[] = {
        {"truncated", truncated, "checksum error"},
        {"not the device's size", QPFL_RIG::file_bytes("QSPI_16Mb", EPV, image), "the device 16777216"},
        {"not whole bytes", odd.to_bytes(), "not whole bytes"},
        {"not a quad-SPI flash", QPFL_RIG::file_bytes("CFI_8Mb", EPV, image), "is not a quad-SPI flash"},
        {"a partition past the image",
         QPFL_RIG::file_bytes("QSPI_8Mb", 0, image, {{"p", 1 * MB - 4 * KB, 8 * KB, EPV}}), "reaches past"},
        {"overlapping partitions",
         QPFL_RIG::file_bytes("QSPI_8Mb", 0, image, {{"a", 0, 8 * KB, EPV}, {"b", 4 * KB, 8 * KB, EPV}}),
         "partitions \"a\" and \"b\" overlap"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        QPFL_RIG rig;
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
        // set_raw_file rather than set_file, which throws when the host refuses a file.
        EXPECT_FALSE(rig.set_raw_file(fpga, c.bytes));
        const std::vector<std::string> texts = rig.recorder.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_NE(texts.back().find(c.reason), std::string::npos) << texts.back();
        EXPECT_NE(texts.back().find(".pgf"), std::string::npos) << "names the file";
        EXPECT_FALSE(rig.chain()[fpga]->is_qpfl());
    }
}

TEST_F(QPFL_TEST, TheSizeCheckComparesBitsNotTruncatedMegabits)
{
    // Two 4-Mbit flashes hold 8 Mbit; a 16-Mbit file is refused with the sizes
    // rounded up, and the 8-Mbit file fits exactly.
    for (bool fits : {true, false}) {
        QPFL_RIG rig;
        // The fixture's CFG_SCOPED_RESET puts the setting back after the test.
        cfg_set_value("PGM_PFL_QSPI_MFC", "4");
        const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-EF-4", "QNOR-EF-4"});
        // 1 MB is 8388608 bits, exactly two flashes of 4194304; 2 MB is twice what they hold.
        const u64 bytes = fits ? 1 * MB : 2 * MB;
        rig.set_file(fpga, fits ? "QSPI_8Mb" : "QSPI_16Mb", PGM_OP_ERASE | PGM_OP_PROGRAM,
                     QPFL_RIG::make_image(bytes, 4 * KB, 5));
        EXPECT_EQ(rig.engage(), fits) << testing::PrintToString(rig.texts());
        EXPECT_EQ(contains(rig.texts(), "Programmer Object File (16Mb) is larger than the Quad SPI Flash device QSPI_8Mb"),
                  !fits);
    }
}
