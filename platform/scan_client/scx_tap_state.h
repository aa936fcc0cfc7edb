#pragma once
// The client's own model of the IEEE 1149.1 TAP controller: the sixteen states and
// their TMS transitions, so that it knows where the chain is on any cable.
#include "base_types/base_types.h"

#include <vector>

enum class SCX_TAP_STATE : u8 {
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

// The state after one rising TCK edge with `tms`.
SCX_TAP_STATE scx_tap_next_state(SCX_TAP_STATE state, bool tms);
// Shortest TMS sequence from `from` to `to` (empty when equal).
std::vector<bool> scx_tms_path(SCX_TAP_STATE from, SCX_TAP_STATE to);
