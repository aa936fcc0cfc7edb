#pragma once
// The board's names for the sixteen states of the IEEE 1149.1 TAP controller and its
// TMS transitions, which the client models.
#include "scan_client/scx_tap_state.h"

#include <vector>

using VB_TAP_STATE = SCX_TAP_STATE;
inline constexpr u32 VB_TAP_STATE_COUNT = 16;

// The state after one rising TCK edge with `tms`.
inline VB_TAP_STATE vb_tap_next_state(VB_TAP_STATE state, bool tms) { return scx_tap_next_state(state, tms); }
// Upper-case name as the standard writes it, e.g. "SHIFT-DR".
const char* vb_tap_state_name(VB_TAP_STATE state);
// Shortest TMS sequence from `from` to `to` (empty when equal; from any state to
// TEST-LOGIC-RESET it is five ones at most).
inline std::vector<bool> vb_tms_path(VB_TAP_STATE from, VB_TAP_STATE to) { return scx_tms_path(from, to); }
