// Requests that used to end in "Successfully performed operation(s)" with nothing
// done: each now fails with a message that says what was not done, or why. The
// board's flash is left as it was.
#include "sfl_rig.h"

#include "prog_fileio/pgmio_programming_file.h"
#include "support/posted_messages.h"
#include "support/pseudo_random_bytes.h"
#include "support/rig_element_file.h"
#include "support/rig_temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 NOT_PERFORMED_ID = 209081;
constexpr u32 INVALID_INPUT_FILE_ID = 22502;
constexpr u32 PROCESSING_ERROR_ID = 209004;

VB_SFL_LOADER_PARAMS loader(u32 version)
{
    VB_SFL_LOADER_PARAMS p;
    p.version = version;
    return p;
}

// A file for the FPGA with a flash section to program (the loader's kind with the option).
void set_flash_file(SFL_RIG& rig, const std::string& flash, bool sfl_option, u64 bytes = 2 * 1024 * 1024)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = SFL_RIG::FPGA;
    if (sfl_option)
        file.options["sfl"] = 1;
    const std::vector<u8> image = SFL_RIG::make_image(bytes, 4096, 7);
    file.add_flash_section(flash, PGM_OP_PROGRAM, image, static_cast<u64>(image.size()) * 8);
    ASSERT_TRUE(rig.set_raw_file(0, file.to_bytes()));
}

// A player file of raw bytes on the element, read by the host or only named.
std::string player_file(SFL_RIG& rig, const std::vector<u8>& bytes, const char* extension, bool read)
{
    const std::string path = rig_temp_file("work_not_done", extension);
    rig_write_bytes(path, bytes);
    PGM_CHAIN_ELEMENT& element = *rig.chain()[0];
    if (read) {
        EXPECT_TRUE(rig_host_reads_file(element, path, false));
    } else {
        element.m_file_path = FIO_PATH(path);
    }
    element.set_operation_mask(PGM_OP_PROGRAM);
    return path;
}

std::vector<u8> source_text()
{
    const std::string text = "NOTE \"CREATOR\" \"hand\";\nACTION PROGRAM = DO_PROGRAM;\nPROCEDURE DO_PROGRAM;\nENDPROC;\n";
    return std::vector<u8>(text.begin(), text.end());
}

struct CASE {
    const char* what;
    std::function<std::string(SFL_RIG&)> set_up;  // answers a file to remove afterwards, or ""
    u32 message_id;                                // the error that says what went undone, or why
    std::string message;                           // its text, or a part of it
};

TEST(WorkNotDone, RequestsThatDoNothingFailWithTheReason)
{
    const std::string PROGRAM_NOT_PERFORMED = "Requested operation(s) not performed on device HV5F30 at position 1: program";
    const CASE cases[] = {
        // No family takes a serial flash loader's element with another kind of flash.
        {"loader file naming a quad-SPI flash",
         [](SFL_RIG& rig) { set_flash_file(rig, "QSPI_16Mb", true); return std::string(); },
         PROCESSING_ERROR_ID, "HV5F30 device at position 1 has no programming algorithm"},
        {"loader file naming a CFI flash",
         [](SFL_RIG& rig) { set_flash_file(rig, "CFI_16Mb", true); return std::string(); },
         PROCESSING_ERROR_ID, "HV5F30 device at position 1 has no programming algorithm"},
        {"byte-code file of 10 random bytes",
         [](SFL_RIG& rig) { return player_file(rig, pseudo_random_bytes(10, 3), ".jbc", true); }, NOT_PERFORMED_ID,
         PROGRAM_NOT_PERFORMED},
        {"byte-code file of 4000 random bytes",
         [](SFL_RIG& rig) { return player_file(rig, pseudo_random_bytes(4000, 4), ".jbc", true); }, NOT_PERFORMED_ID,
         PROGRAM_NOT_PERFORMED},
        {"byte-code file named but never read",
         [](SFL_RIG& rig) { return player_file(rig, pseudo_random_bytes(400, 5), ".jbc", false); }, NOT_PERFORMED_ID,
         PROGRAM_NOT_PERFORMED},
        {"source-text file named but never read",
         [](SFL_RIG& rig) { return player_file(rig, source_text(), ".jam", false); }, INVALID_INPUT_FILE_ID,
         "The file holds JAM source text; only JAM byte code can be run."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CFG_SCOPED_RESET settings;
        SFL_RIG rig;
        rig.add_fpga(loader(2), {"VANQS64"});
        const std::string file = c.set_up(rig);
        const std::vector<u8> before = rig.flash(0).read_range(0, 16 * MBIT);

        EXPECT_FALSE(rig.engage());

        const std::vector<POSTED> between = posted_between_start_and_end(rig.recorder);
        EXPECT_TRUE(std::none_of(between.begin(), between.end(),
                                 [](const POSTED& p) { return p.text == "Successfully performed operation(s)"; }));
        const auto reason = std::find_if(between.begin(), between.end(), [&](const POSTED& p) {
            return p.id == c.message_id && p.text.find(c.message) != std::string::npos;
        });
        EXPECT_NE(reason, between.end()) << testing::PrintToString(between);
        if (reason != between.end()) {
            EXPECT_EQ(reason->type, MSG_POST_ERROR);
        }
        EXPECT_EQ(rig.flash(0).read_range(0, 16 * MBIT), before) << "the flash is untouched";
        EXPECT_TRUE(rig.handles_released());
        if (!file.empty())
            std::remove(file.c_str());
    }
}

}  // namespace

// A flash section without the loader option: the FPGA's own family counts it and could
// never do it. The run says which element and operations, and why, once each, before
// anything touches the chain.
TEST(WorkNotDone, AFlashSectionWithoutTheLoaderOptionSaysWhy)
{
    CFG_SCOPED_RESET settings;
    SFL_RIG rig;
    rig.add_fpga(loader(2), {"VANQS64"});
    set_flash_file(rig, "ASC-S4", false, 4 * MBIT);
    const std::vector<u8> before = rig.flash(0).read_range(0, 16 * MBIT);

    EXPECT_FALSE(rig.engage());

    EXPECT_EQ(posted_between_start_and_end(rig.recorder),
              (std::vector<POSTED>{
                  {NOT_PERFORMED_ID, MSG_POST_ERROR,
                   "Requested operation(s) not performed on device HV5F30 at position 1: program"},
                  {PROCESSING_ERROR_ID, MSG_POST_ERROR,
                   "Programming error: the flash section of device HV5F30 at position 1 needs the serial flash "
                   "loader (the option sfl)"},
                  {209012, MSG_POST_ERROR, "Operation failed"}}));
    EXPECT_EQ(rig.flash(0).read_range(0, 16 * MBIT), before) << "the flash is untouched";
    EXPECT_EQ(rig.fpga(0).program_count(), 0u);
    EXPECT_TRUE(rig.handles_released());
}
