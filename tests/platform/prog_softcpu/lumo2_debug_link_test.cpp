// The debug link's reads land in the caller's buffer at the flush and nowhere else: a
// read still queued when a flush fails without running, or when the link goes with no
// flush at all, is never written afterwards (the link's own reset on the way out
// flushes the node, long after the caller's buffer may be gone).
#include "softcpu_rig.h"

#include "prog_softcpu/lumo2_debug_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr u8 CANARY = 0xA5;

TEST(Lumo2DebugLink, AReadStillQueuedWhenTheCallerLeavesIsNeverWritten)
{
    struct CASE {
        const char* what;
        bool failed_call;  // a later call of the batch fails and the flush never runs
    };
    for (const CASE& c : {CASE{"the link goes without a flush", false},
                          CASE{"a call after the read fails", true}}) {
        SCOPED_TRACE(c.what);
        SOFTCPU_RIG rig;
        rig.register_hardware();
        // The caller's buffer is the middle of a region that outlives the link.
        std::vector<u8> region(64, CANARY);
        {
            LUMO2_DEBUG_LINK link;
            ASSERT_EQ(link.open("USB-Vextor [USB-0]", 1, 0), LUMO2_DEBUG_LINK::OPEN_RESULT::OK);
            link.note_stopped();
            link.halt();
            link.read_memory(0, region.data() + 16, 16);
            if (c.failed_call) {
                u8 none = 0;
                link.read_memory(0x100, &none, 0);  // the hub library refuses an empty read
                EXPECT_TRUE(link.failed());
                EXPECT_FALSE(link.flush());
            }
        }
        EXPECT_TRUE(std::all_of(region.begin(), region.end(), [](u8 b) { return b == CANARY; }));
        EXPECT_TRUE(rig.cpu->runs_own_program());
        rig.expect_released();
    }
}

// A read that is flushed lands in its buffer.
TEST(Lumo2DebugLink, AFlushedReadLandsInItsBuffer)
{
    SOFTCPU_RIG rig;
    rig.register_hardware();
    std::vector<u8> region(64, CANARY);
    {
        LUMO2_DEBUG_LINK link;
        ASSERT_EQ(link.open("USB-Vextor [USB-0]", 1, 0), LUMO2_DEBUG_LINK::OPEN_RESULT::OK);
        link.note_stopped();
        link.halt();
        const std::vector<u8> written = softcpu_bytes(16, 5);
        link.write_memory(0x200, written.data(), 16);
        link.read_memory(0x200, region.data() + 16, 16);
        EXPECT_TRUE(link.flush());
        EXPECT_EQ(std::vector<u8>(region.begin() + 16, region.begin() + 32), written);
    }
    EXPECT_TRUE(std::all_of(region.begin(), region.begin() + 16, [](u8 b) { return b == CANARY; }));
    EXPECT_TRUE(std::all_of(region.begin() + 32, region.end(), [](u8 b) { return b == CANARY; }));
    rig.expect_released();
}

}  // namespace
