#pragma once
// Two boards that saw the same TAP traffic: the same cycles, the same cycles shifted
// and idled, the same IR and DR scans; and what a run moved, counted apart.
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

// All a run moved between `before` and `now`: its TAP traffic, the bits the client asked
// to shift, its round trips and client calls.
inline VB_COUNTERS counters_since(VB_COUNTERS now, const VB_COUNTERS& before)
{
    now = tap_counters_since(now, before);
    now.bits_shifted -= before.bits_shifted;
    now.round_trips -= before.round_trips;
    now.client_calls -= before.client_calls;
    return now;
}

// Two runs that reached the hardware alike: the same TAP traffic, bits and round trips
// (however many client calls carried them).
inline void expect_same_traffic(const VB_COUNTERS& a, const VB_COUNTERS& b)
{
    expect_same_tap_counters(a, b);
    EXPECT_EQ(a.bits_shifted, b.bits_shifted);
    EXPECT_EQ(a.round_trips, b.round_trips);
}
