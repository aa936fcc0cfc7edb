// The legacy loader's one-bit data stream takes whole runs of a scan at once (a byte to
// the flash per eight clocks inside the window, TDI passed through outside it); clocked
// edge by edge it sees one bit at a time. Both must leave the same flash, messages and
// board counters.
#include "sfl_rig.h"

#include "support/same_tap_counters.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;

using SflLegacyStream = SFL_TEST;

// What one programming run leaves (a rig at a time: the host's hardware is one).
struct OUTCOME {
    std::vector<u8> flash;
    std::vector<std::string> texts;
    std::vector<u32> ids;
    VB_COUNTERS counters;
    u64 now_ns = 0;
    u64 protocol_errors = 0;
};

OUTCOME program(bool fast_path, const std::vector<u8>& image)
{
    VB_SFL_LOADER_PARAMS legacy;
    legacy.version = 0;
    SFL_RIG rig;
    rig.board.set_fast_path(fast_path);
    rig.add_fpga(legacy, {"VANQS4"});
    rig.set_file(0, "ASC-S4", PV, image);
    EXPECT_TRUE(rig.engage());
    return {rig.read_back(0, 4 * MBIT), rig.texts(), rig.ids(), rig.board.counters(), rig.board.now_ns(),
            rig.node(0).protocol_errors()};
}

TEST_F(SflLegacyStream, BulkStreamEqualsEdgeByEdgeClocking)
{
    const std::vector<u8> image = SFL_RIG::make_image(4 * MBIT, 3000, 7, 0x100);
    const OUTCOME bulk = program(true, image);
    const OUTCOME edges = program(false, image);

    ASSERT_FALSE(bulk.texts.empty());
    EXPECT_EQ(bulk.texts.back(), "Successfully performed operation(s)");
    EXPECT_EQ(bulk.flash, image);
    EXPECT_EQ(edges.flash, image);
    EXPECT_EQ(bulk.texts, edges.texts);
    EXPECT_EQ(bulk.ids, edges.ids);
    expect_same_tap_counters(bulk.counters, edges.counters);
    EXPECT_EQ(bulk.now_ns, edges.now_ns);
    EXPECT_EQ(bulk.protocol_errors, edges.protocol_errors);
}

}  // namespace
