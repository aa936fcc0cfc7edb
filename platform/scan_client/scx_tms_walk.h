#pragma once
// Walking the TAP controller through many TMS bits at once. The states that hold on one
// TMS level (TEST-LOGIC-RESET on 1; RUN-TEST/IDLE, the shift and the pause states on 0)
// take a whole run of that level in one step, found a word at a time, so that a long
// scan or a long idle costs a handful of steps, not one per clock.
#include "scan_client/scx_tap_state.h"

// True when one TCK edge with `tms` leaves `state` where it is.
constexpr bool scx_tap_state_holds(SCX_TAP_STATE state, bool tms)
{
    using S = SCX_TAP_STATE;
    if (tms) return state == S::TEST_LOGIC_RESET;
    return state == S::RUN_TEST_IDLE || state == S::SHIFT_DR || state == S::PAUSE_DR || state == S::SHIFT_IR ||
           state == S::PAUSE_IR;
}

// How many bits from `from` on (stopping at `end`) are equal to `level`.
u64 scx_run_length(const u8* bits, u64 from, u64 end, bool level);

// The state after the first n bits of `tms`, clocked from `state`.
SCX_TAP_STATE scx_tap_walk(SCX_TAP_STATE state, const u8* tms, u64 n);
