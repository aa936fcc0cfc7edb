// A client error at any TAP-table read of a run (the chain view with dummy positions
// taken after a configuration, on the PR and SDM roads, and the reads of the
// algorithms themselves) is the client's: it never ends the process. The run either
// fails with an error message, or, where the view is only needed for dummy positions,
// goes on with the chain as described and does the work.
#include "pr_rig.h"
#include "sram_rig.h"
#include "unified_rig.h"

#include "prog_fileio/pgmio_pr_bitstream.h"
#include "support/posted_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Codes a server may answer a TAP-table read with.
constexpr i32 CLIENT_CODES[] = {87, 89, 36, 2, 80, 38};

const std::string SUCCEEDED = "Successfully performed operation(s)";

// One run with read `nth` failing: no internal error; true only with the work done and
// the success message, false only with an error message and no success message.
void expect_sound_outcome(const std::function<bool()>& engage, const MESSAGE_RECORDER& recorder,
                          const std::function<bool()>& work_done, VB_BOARD& board)
{
    bool result = false;
    ASSERT_NO_THROW(result = engage());
    const std::vector<POSTED> between = posted_between_start_and_end(recorder);
    const bool succeeded_posted =
        std::any_of(between.begin(), between.end(), [](const POSTED& p) { return p.text == SUCCEEDED; });
    if (result) {
        EXPECT_TRUE(succeeded_posted);
        EXPECT_TRUE(work_done());
    } else {
        EXPECT_FALSE(succeeded_posted);
        EXPECT_TRUE(std::any_of(between.begin(), between.end(),
                                [](const POSTED& p) { return p.type == MSG_POST_ERROR; }));
    }
    EXPECT_EQ(board.faults().pending(), 0u) << "the read was made";
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

// Runs a fresh RIG once to count its TAP-table reads, then once for each client code at
// each read, that read failing. `prepare(rig)` sets up the run and returns what tells
// the work done; `after(rig)` checks what every faulted run must leave.
template <typename RIG, typename PREPARE, typename AFTER>
void expect_every_read_fault_sound(PREPARE prepare, AFTER after)
{
    u32 reads = 0;
    {
        RIG rig;
        prepare(rig);
        ASSERT_TRUE(rig.engage());
        reads = static_cast<u32>(rig.board.log().count("scx_read_tap_table"));
        ASSERT_GE(reads, 1u);
    }
    for (i32 code : CLIENT_CODES) {
        for (u32 nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE("code " + std::to_string(code) + ", read " + std::to_string(nth));
            CFG_SCOPED_RESET settings;
            RIG rig;
            const std::function<bool()> work_done = prepare(rig);
            rig.board.faults().fail_call("scx_read_tap_table", code, nth);
            expect_sound_outcome([&] { return rig.engage(); }, rig.recorder, work_done, rig.board);
            after(rig);
        }
    }
}

template <typename RIG, typename PREPARE>
void expect_every_read_fault_sound(PREPARE prepare)
{
    expect_every_read_fault_sound<RIG>(prepare, [](RIG&) {});
}

TEST(ChainViewClientError, SramConfiguration)
{
    struct CASE {
        const char* what;
        std::vector<std::string> devices;
    };
    // The FPGA is the first device.
    const CASE cases[] = {
        {"HV5F30 alone", {"HV5F30"}},
        {"GEN-X8 in bypass after the FPGA", {"HV5F30", "GEN-X8"}},
        {"OV4E20 alone", {"OV4E20"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        expect_every_read_fault_sound<SRAM_RIG>([&](SRAM_RIG& rig) -> std::function<bool()> {
            VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(c.devices[0]);
            for (u32 i = 1; i < c.devices.size(); ++i)
                rig.add_other(c.devices[i]);
            rig.write_file(0, 3);
            return [&fpga, &rig] { return fpga.user_mode() && fpga.configuration_memory() == rig.payload(0); };
        });
    }
}

TEST(ChainViewClientError, PartialReconfiguration)
{
    std::vector<PGMIO_PR_BITSTREAM::FRAME> frames(1);
    frames[0].payload = PR_RIG::payload(2);
    const std::vector<u16> words = PGMIO_PR_BITSTREAM::build(frames);
    expect_every_read_fault_sound<PR_RIG>(
        [&](PR_RIG& rig) -> std::function<bool()> {
            rig.add_fpga("HV5F30");
            rig.write_pr_file(0, words);
            return [&rig, &words] { return rig.pr_node(0).words() == words; };
        },
        [](PR_RIG& rig) { EXPECT_TRUE(rig.nothing_open()); });
}

TEST(ChainViewClientError, SdmConfiguration)
{
    expect_every_read_fault_sound<UNIFIED_RIG>([](UNIFIED_RIG& rig) -> std::function<bool()> {
        rig.write_sdm_file();
        rig.write_classic_file();
        return [&rig] { return rig.sdm->user_mode() && rig.classic->user_mode(); };
    });
}

}  // namespace
