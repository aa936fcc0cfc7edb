#pragma once
// Two boards that saw the same TAP traffic: the same cycles, the same cycles shifted
// and idled, the same IR and DR scans.
#include "virtual_board/vb_counters.h"

#include <gtest/gtest.h>

inline void expect_same_tap_counters(const VB_COUNTERS& a, const VB_COUNTERS& b)
{
    EXPECT_EQ(a.tck_cycles, b.tck_cycles);
    EXPECT_EQ(a.shift_cycles, b.shift_cycles);
    EXPECT_EQ(a.rti_cycles, b.rti_cycles);
    EXPECT_EQ(a.ir_scans, b.ir_scans);
    EXPECT_EQ(a.dr_scans, b.dr_scans);
}

// The TAP traffic of `now` since `before` (the other counters as `now` has them).
inline VB_COUNTERS tap_counters_since(VB_COUNTERS now, const VB_COUNTERS& before)
{
    now.tck_cycles -= before.tck_cycles;
    now.shift_cycles -= before.shift_cycles;
    now.rti_cycles -= before.rti_cycles;
    now.ir_scans -= before.ir_scans;
    now.dr_scans -= before.dr_scans;
    return now;
}
