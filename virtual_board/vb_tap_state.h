#pragma once
// The board's names for the sixteen states of the IEEE 1149.1 TAP controller (the
// client's enumeration) and their TMS transitions.
#include "scan_client/scx_tap_state.h"

#include <vector>

using VB_TAP_STATE = SCX_TAP_STATE;
inline constexpr u32 VB_TAP_STATE_COUNT = 16;

// The TMS transitions of the IEEE 1149.1 diagram: [state][tms]. The board keeps a table
// of its own, inline, rather than ask the client's library on every edge of every TAP.
inline constexpr VB_TAP_STATE VB_TAP_NEXT_STATE[VB_TAP_STATE_COUNT][2] = {
    {VB_TAP_STATE::RUN_TEST_IDLE, VB_TAP_STATE::TEST_LOGIC_RESET},  // TEST-LOGIC-RESET
    {VB_TAP_STATE::RUN_TEST_IDLE, VB_TAP_STATE::SELECT_DR_SCAN},    // RUN-TEST/IDLE
    {VB_TAP_STATE::CAPTURE_DR, VB_TAP_STATE::SELECT_IR_SCAN},       // SELECT-DR-SCAN
    {VB_TAP_STATE::SHIFT_DR, VB_TAP_STATE::EXIT1_DR},               // CAPTURE-DR
    {VB_TAP_STATE::SHIFT_DR, VB_TAP_STATE::EXIT1_DR},               // SHIFT-DR
    {VB_TAP_STATE::PAUSE_DR, VB_TAP_STATE::UPDATE_DR},              // EXIT1-DR
    {VB_TAP_STATE::PAUSE_DR, VB_TAP_STATE::EXIT2_DR},               // PAUSE-DR
    {VB_TAP_STATE::SHIFT_DR, VB_TAP_STATE::UPDATE_DR},              // EXIT2-DR
    {VB_TAP_STATE::RUN_TEST_IDLE, VB_TAP_STATE::SELECT_DR_SCAN},    // UPDATE-DR
    {VB_TAP_STATE::CAPTURE_IR, VB_TAP_STATE::TEST_LOGIC_RESET},     // SELECT-IR-SCAN
    {VB_TAP_STATE::SHIFT_IR, VB_TAP_STATE::EXIT1_IR},               // CAPTURE-IR
    {VB_TAP_STATE::SHIFT_IR, VB_TAP_STATE::EXIT1_IR},               // SHIFT-IR
    {VB_TAP_STATE::PAUSE_IR, VB_TAP_STATE::UPDATE_IR},              // EXIT1-IR
    {VB_TAP_STATE::PAUSE_IR, VB_TAP_STATE::EXIT2_IR},               // PAUSE-IR
    {VB_TAP_STATE::SHIFT_IR, VB_TAP_STATE::UPDATE_IR},              // EXIT2-IR
    {VB_TAP_STATE::RUN_TEST_IDLE, VB_TAP_STATE::SELECT_DR_SCAN},    // UPDATE-IR
};

// The state after one rising TCK edge with `tms`.
inline VB_TAP_STATE vb_tap_next_state(VB_TAP_STATE state, bool tms)
{
    return VB_TAP_NEXT_STATE[static_cast<u32>(state)][tms ? 1 : 0];
}
// Upper-case name as the standard writes it, e.g. "SHIFT-DR".
const char* vb_tap_state_name(VB_TAP_STATE state);
// Shortest TMS sequence from `from` to `to` (empty when equal; from any state to
// TEST-LOGIC-RESET it is five ones at most).
inline std::vector<bool> vb_tms_path(VB_TAP_STATE from, VB_TAP_STATE to) { return scx_tms_path(from, to); }
