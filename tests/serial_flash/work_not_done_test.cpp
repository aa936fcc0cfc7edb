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

std::vector<u8> flash_image(u64 bytes) { return SFL_RIG::make_image(bytes, 4096, 7); }

// The configuration of the FPGA at position 0 a file carries: as many bits as its memory holds.
std::vector<u8> configuration_payload(SFL_RIG& rig)
{
    const u64 bits = rig.fpga(0).params().config_bits;
    return SFL_RIG::make_image(bits / 8, bits / 8, 9);
}

// A file for the FPGA with a flash section (the loader's kind with the option) and, when
// the FPGA's own operations are given, a configuration of the FPGA that the file asks
// for too.
void set_flash_file(SFL_RIG& rig, const std::string& flash, bool sfl_option, u64 bytes = 2 * 1024 * 1024,
                    u32 flash_operations = PGM_OP_PROGRAM, u32 own_operations = 0)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = SFL_RIG::FPGA;
    if (sfl_option)
        file.options["sfl"] = 1;
    if (own_operations != 0) {
        file.operation_mask = own_operations;
        const std::vector<u8> payload = configuration_payload(rig);
        file.set_device_data(payload, static_cast<u64>(payload.size()) * 8);
    }
    const std::vector<u8> image = flash_image(bytes);
    file.add_flash_section(flash, flash_operations, image, static_cast<u64>(image.size()) * 8);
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

struct REASON {
    u32 id;
    std::string text;  // or a part of it
};

struct CASE {
    const char* what;
    std::function<std::string(SFL_RIG&)> set_up;  // answers a file to remove afterwards, or ""
    std::vector<REASON> reasons;                   // the errors that say what went undone, and why, in order
    // The file asks a configuration of the FPGA too: the FPGA keeps its full memory, so
    // the configuration could load, and the run stops before it is touched.
    bool own_configuration = false;
};

TEST(WorkNotDone, RequestsThatDoNothingFailWithTheReason)
{
    const std::string PROGRAM_NOT_PERFORMED = "Requested operation(s) not performed on device HV5F30 at position 1: program";
    const CASE cases[] = {
        // No family takes a serial flash loader's element with another kind of flash.
        {"loader file naming a quad-SPI flash",
         [](SFL_RIG& rig) { set_flash_file(rig, "QSPI_16Mb", true); return std::string(); },
         {{PROCESSING_ERROR_ID, "HV5F30 device at position 1 has no programming algorithm"}}},
        {"loader file naming a CFI flash",
         [](SFL_RIG& rig) { set_flash_file(rig, "CFI_16Mb", true); return std::string(); },
         {{PROCESSING_ERROR_ID, "HV5F30 device at position 1 has no programming algorithm"}}},
        {"byte-code file of 10 random bytes",
         [](SFL_RIG& rig) { return player_file(rig, pseudo_random_bytes(10, 3), ".jbc", true); },
         {{NOT_PERFORMED_ID, PROGRAM_NOT_PERFORMED}}},
        {"byte-code file of 4000 random bytes",
         [](SFL_RIG& rig) { return player_file(rig, pseudo_random_bytes(4000, 4), ".jbc", true); },
         {{NOT_PERFORMED_ID, PROGRAM_NOT_PERFORMED}}},
        {"byte-code file named but never read",
         [](SFL_RIG& rig) { return player_file(rig, pseudo_random_bytes(400, 5), ".jbc", false); },
         {{NOT_PERFORMED_ID, PROGRAM_NOT_PERFORMED}}},
        {"source-text file named but never read",
         [](SFL_RIG& rig) { return player_file(rig, source_text(), ".jam", false); },
         {{INVALID_INPUT_FILE_ID, "The file holds JAM source text; only JAM byte code can be run."}}},
        // Configuring the FPGA does its own program, not the flash section's.
        {"configuration and a flash section, without the loader option",
         [](SFL_RIG& rig) {
             set_flash_file(rig, "ASC-S4", false, 4 * MBIT, PGM_OP_PROGRAM | PGM_OP_VERIFY, PGM_OP_PROGRAM);
             return std::string();
         },
         {{NOT_PERFORMED_ID, "Requested operation(s) not performed on device HV5F30 at position 1: program, verify"},
          {PROCESSING_ERROR_ID, "Programming error: the flash section of device HV5F30 at position 1 needs the "
                                "serial flash loader (the option sfl)"}},
         true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CFG_SCOPED_RESET settings;
        SFL_RIG rig;
        if (c.own_configuration)
            rig.set_full_configuration_memory();
        rig.add_fpga(loader(2), {"VANQS64"});
        const std::string file = c.set_up(rig);
        const std::vector<u8> before = rig.flash(0).read_range(0, 16 * MBIT);

        EXPECT_FALSE(rig.engage());

        const std::vector<POSTED> between = posted_between_start_and_end(rig.recorder);
        EXPECT_TRUE(std::none_of(between.begin(), between.end(),
                                 [](const POSTED& p) { return p.text == "Successfully performed operation(s)"; }));
        auto reason = between.begin();
        for (const REASON& r : c.reasons) {
            reason = std::find_if(reason, between.end(), [&](const POSTED& p) {
                return p.id == r.id && p.text.find(r.text) != std::string::npos;
            });
            EXPECT_TRUE(reason != between.end()) << r.text << " in " << testing::PrintToString(between);
            if (reason == between.end())
                break;
            EXPECT_EQ(reason->type, MSG_POST_ERROR);
            ++reason;
        }
        EXPECT_EQ(rig.flash(0).read_range(0, 16 * MBIT), before) << "the flash is untouched";
        if (c.own_configuration) {
            EXPECT_EQ(rig.fpga(0).program_count(), 0u) << "the FPGA is not configured either";
        }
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

// The same file with the loader option: the FPGA takes its configuration, the loader
// the flash section.
TEST(WorkNotDone, AConfigurationAndAFlashSectionWithTheLoaderOptionAreBothDone)
{
    CFG_SCOPED_RESET settings;
    SFL_RIG rig;
    rig.set_full_configuration_memory();
    rig.add_fpga(loader(2), {"VANQS64"});
    set_flash_file(rig, "ASC-S4", true, 4 * MBIT, PGM_OP_PROGRAM | PGM_OP_VERIFY, PGM_OP_PROGRAM);

    EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.texts());

    EXPECT_EQ(rig.fpga(0).configuration_memory(), configuration_payload(rig));
    EXPECT_TRUE(rig.fpga(0).conf_done());
    EXPECT_EQ(rig.read_back(0, 4 * MBIT), flash_image(4 * MBIT));
    EXPECT_TRUE(rig.handles_released());
}
