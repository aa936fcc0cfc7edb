// The legacy loader's one-bit data stream takes whole runs of a scan at once (the
// window's bytes to the flash as one run, TDI passed through outside it); clocked edge
// by edge it sees one bit at a time. Both must leave the same flash, messages and board
// counters: alone on the chain, with the window off a byte boundary behind another
// device, two loaders served by the same scans, and a verify that meets a stuck cell.
#include "sfl_rig.h"

#include "support/same_tap_counters.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;
constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u64 STUCK_AT = 0x345;

using SflLegacyStream = SFL_TEST;

struct BOARD_CASE {
    const char* name;
    bool other_first;   // a device of another family nearer TDI than the first loader
    bool two_loaders;   // a second legacy loader after another device
    bool stuck_cell;    // a cell of the first flash that will not program
};

// What one programming run leaves (a rig at a time: the host's hardware is one).
struct OUTCOME {
    bool ok = false;
    std::vector<u8> first, second;
    std::vector<std::string> texts;
    std::vector<u32> ids;
    VB_COUNTERS counters;
    u64 now_ns = 0;
    u64 protocol_errors = 0;
};

OUTCOME program(bool fast_path, const BOARD_CASE& c, const std::vector<u8>& image, const std::vector<u8>& second)
{
    VB_SFL_LOADER_PARAMS legacy;
    legacy.version = 0;
    SFL_RIG rig;
    rig.board.set_fast_path(fast_path);
    std::optional<u32> second_position;
    if (c.other_first)
        rig.add_other();
    const u32 first_position = rig.add_fpga(legacy, {"VANQS4"});
    if (c.two_loaders) {
        rig.add_other();
        second_position = rig.add_fpga(legacy, {"VANQS4"});
    }
    if (c.stuck_cell) {
        // Flash bit 2 holds image bit 5 (the flash takes each byte most significant bit first).
        rig.flash(first_position).set_stuck_bit(STUCK_AT, 2, ((image[STUCK_AT] >> 5) & 1u) == 0);
    }
    rig.set_file(first_position, "ASC-S4", PV, image);
    if (second_position)
        rig.set_file(*second_position, "ASC-S4", PV, second);
    OUTCOME o;
    o.ok = rig.engage();
    o.first = rig.read_back(first_position, 4 * MBIT);
    if (second_position)
        o.second = rig.read_back(*second_position, 4 * MBIT);
    o.texts = rig.texts();
    o.ids = rig.ids();
    o.counters = rig.board.counters();
    o.now_ns = rig.board.now_ns();
    o.protocol_errors = rig.node(first_position).protocol_errors();
    return o;
}

TEST_F(SflLegacyStream, BulkStreamEqualsEdgeByEdgeClocking)
{
    const BOARD_CASE cases[] = {
        {"one loader", false, false, false},
        {"behind another device", true, false, false},
        {"two loaders", false, true, false},
        {"a stuck cell", false, false, true},
    };
    const std::vector<u8> image = SFL_RIG::make_image(4 * MBIT, 3000, 7, 0x100);
    const std::vector<u8> second = SFL_RIG::make_image(4 * MBIT, 1500, 8, 0x7000);
    for (const BOARD_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const OUTCOME bulk = program(true, c, image, second);
        const OUTCOME edges = program(false, c, image, second);

        ASSERT_FALSE(bulk.texts.empty());
        if (c.stuck_cell) {
            // The cell reads 1 where the image has a 0: the verify says so.
            EXPECT_FALSE(bulk.ok);
            EXPECT_NE(bulk.first, image);
            EXPECT_EQ(bulk.texts.back(), "Operation failed");
        } else {
            EXPECT_TRUE(bulk.ok);
            EXPECT_EQ(bulk.texts.back(), "Successfully performed operation(s)");
            EXPECT_EQ(bulk.first, image);
            if (c.two_loaders) {
                EXPECT_EQ(bulk.second, second);
            }
        }
        EXPECT_EQ(bulk.ok, edges.ok);
        EXPECT_EQ(bulk.first, edges.first);
        EXPECT_EQ(bulk.second, edges.second);
        EXPECT_EQ(bulk.texts, edges.texts);
        EXPECT_EQ(bulk.ids, edges.ids);
        expect_same_tap_counters(bulk.counters, edges.counters);
        EXPECT_EQ(bulk.now_ns, edges.now_ns);
        EXPECT_EQ(bulk.protocol_errors, edges.protocol_errors);
    }
}

}  // namespace
