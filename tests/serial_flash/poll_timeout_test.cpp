// A flash that never gets ready, on each serial flash road through the board: the busy
// poll runs out, and the engine says which device stayed busy, in which step, and how
// long it waited (so a slow cable is told from a dead device); the operation fails.
#include "asc_rig.h"
#include "qpfl_rig.h"
#include "sfl_rig.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "virtual_board/vb_board_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 KB = 1024;
constexpr u32 MB = 1024 * 1024;
constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;

struct RUN {
    bool result = true;
    std::vector<std::string> texts;
};

struct CASE {
    const char* road;
    std::function<RUN()> run;
    std::string device;  // as the message names it, with its position
    std::string step;
};

template <std::size_t N>
void expect_one_report(const CASE (&cases)[N]);

TEST(PollTimeout, AFlashThatNeverGetsReadyIsNamedWithItsStepAndTheTimeWaited)
{
    const CASE cases[] = {
        {"quad-SPI flash loader",
         [] {
             CFG_SCOPED_RESET settings;
             QPFL_RIG rig;
             const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
             rig.set_file(fpga, "QSPI_8Mb", 0, QPFL_RIG::make_image(1 * MB, 8 * KB, 2),
                          {{"p", 0, 64 * KB, PGM_OP_ERASE | PV}});
             rig.on_progress = [&rig, fpga](u32) { rig.flash(fpga).set_never_ready(true); };
             RUN r;
             r.result = rig.engage();
             r.texts = rig.texts();
             return r;
         },
         "QSPI_8Mb behind " + std::string(QPFL_RIG::FPGA) + " at position 1", "sector erase at 0x"},
        {"active serial",
         [] {
             CFG_SCOPED_RESET settings;
             ASC_RIG rig("VANQS64", "ASC-S64");
             // The host's time is the hardware's, as with a real cable: the cable's status
             // repeats wait on the board's time.
             VB_BOARD_CLOCK clock(rig.board);
             GEN_SCOPED_CLOCK scoped(clock);
             rig.on_progress = [&rig](u32) { rig.flash->set_never_ready(true); };
             EXPECT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PV, ASC_RIG::make_image(64 * MBIT, 1000, 8))));
             RUN r;
             r.result = rig.engage();
             r.texts = rig.texts();
             return r;
         },
         "ASC-S64 at position 1", "sector erase at 0x"},
    };
    expect_one_report(cases);
}

// A loader that never hands the flash over: the grant wait runs out and says so, beside
// the loader's own "not granted" message.
TEST(PollTimeout, ALoaderThatNeverGrantsTheFlashIsNamedWithTheTimeWaited)
{
    const CASE cases[] = {
        {"serial flash loader",
         [] {
             CFG_SCOPED_RESET settings;
             SFL_RIG rig;
             VB_SFL_LOADER_PARAMS enhanced;
             enhanced.version = 2;
             rig.add_fpga(enhanced, {"VANQS4"});
             rig.node(0).set_never_grant(true);
             rig.set_file(0, "ASC-S4", PV, SFL_RIG::make_image(4 * MBIT, 100, 1));
             RUN r;
             r.result = rig.engage();
             r.texts = rig.texts();
             return r;
         },
         "the serial flash loader in " + std::string(SFL_RIG::FPGA) + " at position 1", "flash access grant"},
        {"quad-SPI flash loader",
         [] {
             CFG_SCOPED_RESET settings;
             QPFL_RIG rig;
             const u32 fpga = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
             rig.node(fpga).set_never_grant(true);
             rig.set_file(fpga, "QSPI_8Mb", 0, QPFL_RIG::make_image(1 * MB, 8 * KB, 2),
                          {{"p", 0, 64 * KB, PGM_OP_ERASE | PV}});
             RUN r;
             r.result = rig.engage();
             r.texts = rig.texts();
             return r;
         },
         "the quad-SPI flash loader in " + std::string(QPFL_RIG::FPGA) + " at position 1", "flash access grant"},
    };
    expect_one_report(cases);
}

template <std::size_t N>
void expect_one_report(const CASE (&cases)[N])
{
    // Some time was waited, in ms or s.
    const std::regex waited(".* still busy after ([1-9][0-9]* ms|[0-9]+\\.[0-9] s)$");
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.road);
        const RUN r = c.run();
        EXPECT_FALSE(r.result);
        std::vector<std::string> reports;
        for (const std::string& t : r.texts)
            if (t.find("still busy after") != std::string::npos) reports.push_back(t);
        ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(r.texts);
        const std::string& report = reports.front();
        EXPECT_EQ(report.rfind("Programming error: ", 0), 0u) << report;
        EXPECT_NE(report.find(c.device + ": " + c.step), std::string::npos) << report;
        EXPECT_TRUE(std::regex_match(report, waited)) << report;
        ASSERT_FALSE(r.texts.empty());
        EXPECT_EQ(r.texts.back(), "Operation failed") << ::testing::PrintToString(r.texts);
    }
}

}  // namespace
