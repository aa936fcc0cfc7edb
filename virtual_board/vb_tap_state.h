#pragma once
// The sixteen states of the IEEE 1149.1 TAP controller and its TMS transitions.
#include "base_types/base_types.h"

#include <vector>

enum class VB_TAP_STATE : u8 {
    TEST_LOGIC_RESET,
    RUN_TEST_IDLE,
    SELECT_DR_SCAN,
    CAPTURE_DR,
    SHIFT_DR,
    EXIT1_DR,
    PAUSE_DR,
    EXIT2_DR,
    UPDATE_DR,
    SELECT_IR_SCAN,
    CAPTURE_IR,
    SHIFT_IR,
    EXIT1_IR,
    PAUSE_IR,
    EXIT2_IR,
    UPDATE_IR,
};
inline constexpr u32 VB_TAP_STATE_COUNT = 16;

// The state after one rising TCK edge with `tms`.
VB_TAP_STATE vb_tap_next_state(VB_TAP_STATE state, bool tms);
// Upper-case name as the standard writes it, e.g. "SHIFT-DR".
const char* vb_tap_state_name(VB_TAP_STATE state);
// Shortest TMS sequence from `from` to `to` (empty when equal; from any state to
// TEST-LOGIC-RESET it is five ones at most).
std::vector<bool> vb_tms_path(VB_TAP_STATE from, VB_TAP_STATE to);
