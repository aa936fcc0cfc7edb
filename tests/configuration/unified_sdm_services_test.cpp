// The SDM's smaller services end to end: fuse rows written to the volatile shadow,
// the service root key, the operations of mask 0x800 (clear the fabric) and 0x1000
// (the SDM's trace level), a fuse row that does not blow and a device that leaves the
// chain in the middle of an operation.
#include "unified_rig.h"

#include "prog_fileio/pgmio_fuse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs SDM services through a whole engage on a UNIFIED_RIG and judges them by the posted texts,
// the state of the SDM model and the idle session table. A test writes the SDM file, sets its
// request on the host element, engages, then looks at the model. Fuse requests travel as text:
// format_fuse_text makes it, FUSE_FILE stores it under a temporary name built from its own
// address, and ask_for_fuses hands over the path. The FUSE_FILE must outlive the engage that reads
// it, because its destructor removes the file.
struct FUSE_FILE {
    std::string path;
    explicit FUSE_FILE(const std::string& text)
        : path(testing::TempDir() + "unified_services_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
               ".fuse")
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    ~FUSE_FILE() { std::remove(path.c_str()); }
};

// Sets the request and runs nothing; the next engage acts on it. The path list replaces an earlier
// one, while the element's ordinary operation mask stays as write_sdm_file left it.
void ask_for_fuses(UNIFIED_RIG& rig, const std::string& path, u32 ops, bool volatile_request)
{
    rig.host[0]->sdm().fuse_paths = {path};
    rig.host[0]->sdm().fuse_operation_mask = ops;
    rig.host[0]->sdm().configure_volatile_security_key = volatile_request;
}

TEST(UnifiedSdmServices, VolatileFuseRowsReadAsBlownUntilAPowerCycle)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    // 0x80000001 sets bits 31 and 0, so a value cut short at either end of the 32-bit row shows
    // up.
    const FUSE_FILE file(PGMIO_FUSE::format_fuse_text({{2, 0x00AB}, {9, 0x80000001}}));
    ask_for_fuses(rig, file.path, PGM_OP_PROGRAM, true);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    EXPECT_THAT(rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
    EXPECT_EQ(rig.sdm->fuse_shadow_row(2), 0x00ABu);
    EXPECT_EQ(rig.sdm->fuse_shadow_row(9), 0x80000001u);
    // Twenty rows take in the two written ones, 2 and 9, and their neighbours, so a stray blow
    // nearby fails as well.
    for (u32 row = 0; row < 20; ++row)
        EXPECT_EQ(rig.sdm->fuse_row(row), 0u) << "no fuse is blown, row " << row;
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();

    // Read back in the same power cycle, then after one.
    rig.host[0]->sdm().fuse_operation_mask = PGM_OP_EXAMINE;
    // Drops the element's ordinary operations, which leaves the second run with the fuse examine.
    rig.host[0]->set_operation_mask(0);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    // The readback is indexed by group and then by row inside the group. Row 2 is found at (0, 2)
    // and row 9 at (1, 1), which fits groups of eight rows: 9 = 1 * 8 + 1.
    EXPECT_EQ(rig.host[0]->get_fuse_info()->get_readback(0).at(2), 0x00ABu);
    EXPECT_EQ(rig.host[0]->get_fuse_info()->get_readback(1).at(1), 0x80000001u);
    // The shadow goes with the power, and as no fuse was blown both rows fall back to 0.
    rig.sdm->power_cycle();
    EXPECT_EQ(rig.sdm->fuse_shadow_row(2), 0u);
    EXPECT_EQ(rig.sdm->fuse_shadow_row(9), 0u);
}

TEST(UnifiedSdmServices, TheServiceRootKeyIsKeptAsAskedAndFusedOnce)
{
    struct CASE {
        bool volatile_key;
        const char* entropy;
    };
    for (const CASE c : {CASE{true, "user entropy 1234"}, CASE{false, "x"}, CASE{true, ""}}) {
        SCOPED_TRACE(testing::Message() << c.volatile_key << " '" << c.entropy << "'");
        UNIFIED_RIG rig(false, false);
        rig.write_sdm_file();
        rig.host[0]->sdm().service_root_key = true;
        rig.host[0]->sdm().volatile_program = c.volatile_key;
        rig.host[0]->sdm().user_entropy = c.entropy;

        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

        EXPECT_THAT(rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
        // kept is the store the case asks for and other the one it must leave alone. Checking both
        // catches a key written to the wrong store as well as one written to both.
        const auto& kept = c.volatile_key ? rig.sdm->volatile_service_root_key() : rig.sdm->fused_service_root_key();
        const auto& other = c.volatile_key ? rig.sdm->fused_service_root_key() : rig.sdm->volatile_service_root_key();
        EXPECT_TRUE(kept.held);
        EXPECT_EQ(kept.entropy, c.entropy);
        EXPECT_FALSE(other.held);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();

        // The exact match after the second run must not see the texts of the first.
        rig.recorder.clear();
        // A volatile key is gone after the power cycle, so there is no second write to refuse and
        // the rest of the loop body is left to the fused key.
        if (c.volatile_key) {
            rig.sdm->power_cycle();
            EXPECT_FALSE(rig.sdm->volatile_service_root_key().held);
            continue;
        }
        // The fused key takes one write.
        EXPECT_FALSE(rig.engage());
        // The request on the host is unchanged, so the same engage now meets a key that is already
        // fused. The SDM's reason is passed on with the command number and the device position,
        // before the closing line.
        EXPECT_THAT(rig.texts_between(),
                    ElementsAre("Programming error: The SDM refused command 50: the key is already programmed "
                                "(device 1)",
                                "Operation failed"));
        EXPECT_EQ(rig.sdm->fused_service_root_key().entropy, c.entropy);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(UnifiedSdmServices, Operation800ClearsTheFabric)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    // The fabric must be configured first, or the checks after the clear would hold without any
    // clear.
    ASSERT_TRUE(rig.sdm->conf_done());
    // Replaces the mask, so the second run clears and does not configure.
    rig.host[0]->set_operation_mask(0x800);
    rig.recorder.clear();
    // Progress left from the configuration run could otherwise satisfy the check for a final 100.
    rig.progress.clear();

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    EXPECT_THAT(rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
    // The counter spans both runs, so 1 also means that the configuration before it counted as no
    // clear.
    EXPECT_EQ(rig.sdm->device_clears(), 1u);
    EXPECT_FALSE(rig.sdm->conf_done());
    EXPECT_FALSE(rig.sdm->user_mode());
    EXPECT_TRUE(std::all_of(rig.sdm->configuration_memory().begin(), rig.sdm->configuration_memory().end(),
                            [](u8 b) { return b == 0; }));
    EXPECT_EQ(rig.sdm->configurations(), 1u) << "nothing configured again";
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(UnifiedSdmServices, Operation1000SetsTheSdmTraceLevel)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    // Starts the model's firmware directly, since no configuration takes place in this test.
    rig.sdm->boot_firmware();
    rig.host[0]->set_operation_mask(0x1000);
    rig.host[0]->sdm().trace_level = 5;

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    EXPECT_THAT(rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
    EXPECT_EQ(rig.sdm->trace_level(), 5u);
    EXPECT_EQ(rig.sdm->configurations(), 0u) << "the root operation configures nothing";
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();

    // 9 is refused where 5 was accepted. The mask is still 0x1000, so the run differs from the
    // first in the level alone, and the refusal must leave the level at 5.
    rig.host[0]->sdm().trace_level = 9;
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: The SDM refused command 81: bad argument (device 1)",
                            "Operation failed"));
    EXPECT_EQ(rig.sdm->trace_level(), 5u);
    rig.sdm->power_cycle();
    EXPECT_EQ(rig.sdm->trace_level(), 0u);
}

// A fuse row that does not blow: the SDM says so, or the row reads back without the
// bits although the SDM answered success. Either way the run fails with the row named.
TEST(UnifiedSdmServices, ABlownFuseThatDidNotTakeFailsTheRun)
{
    struct CASE {
        VB_SDM_FPGA_MODEL::FUSE_FAULT fault;
        const char* message;
    };
    // The first fault is reported by the blow command itself. The second shows up only by
    // comparing: 0x3030 sets bits 4, 5, 12 and 13, and 0x10 has bit 4 alone, so three bits did not
    // take.
    const CASE cases[] = {
        {VB_SDM_FPGA_MODEL::FUSE_FAULT::BURN_FAILS,
         "Programming error: fuse row 9: The SDM refused command 32: the fuse row failed to blow (device 1)"},
        {VB_SDM_FPGA_MODEL::FUSE_FAULT::READS_BACK_WRONG,
         "Programming error: fuse row 9 reads back 0x00000010 after 0x00003030 was written (device 1)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        UNIFIED_RIG rig(false, false);
        rig.write_sdm_file();
        rig.sdm->set_blown_fuse_fault(9, c.fault);
        // The faulty row sits between two good ones, so the test sees both what was done before
        // the failure and whether the run went on after it.
        const FUSE_FILE file(PGMIO_FUSE::format_fuse_text({{8, 0x1}, {9, 0x3030}, {10, 0x5}}));
        ask_for_fuses(rig, file.path, PGM_OP_PROGRAM, false);

        EXPECT_FALSE(rig.engage());

        EXPECT_THAT(rig.texts_between(), ElementsAre(c.message, "Operation failed"));
        // Rows are blown in order and a blown fuse cannot be taken back, so row 8 keeps its value
        // although the run fails.
        EXPECT_EQ(rig.sdm->fuse_row(8), 0x1u);
        EXPECT_EQ(rig.sdm->fuse_row(10), 0u) << "no row after the failed one";
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// The SDM device leaves the chain while the flash behind it is written: a clear
// message, false, and the chain unlocked with no handle open.
TEST(UnifiedSdmServices, ADeviceLeavingTheChainMidOperationFailsCleanly)
{
    UNIFIED_RIG rig(false, true);
    rig.write_sdm_file(0, 256 * 1024, PGM_OP_PROGRAM);
    // Arms the departure on a flash write command, so the device goes while the image is being
    // written and not during the checks before it.
    rig.sdm->vanish_at_command(rig.board, VB_SDM_FPGA_MODEL::CMD_QSPI_WRITE, 3);

    EXPECT_FALSE(rig.engage());

    const std::vector<std::string> texts = rig.texts_between();
    // Stops here on a wrong count, since the next lines index both texts.
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "Programming error: the SDM device left the JTAG chain (device 1)");
    EXPECT_EQ(texts[1], "Operation failed");
    // Shows that the departure really took place and the failure had no other cause.
    EXPECT_FALSE(rig.board.is_connected(*rig.sdm));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

}  // namespace
