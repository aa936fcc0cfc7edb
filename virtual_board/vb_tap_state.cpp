/*
 * Turns a TAP state into printable text by using its numeric value as a table index.
 */
#include "virtual_board/vb_tap_state.h"

#include <array>

namespace {
// Same order as the rows of VB_TAP_NEXT_STATE; an entry left out at the end would be null.
constexpr std::array<const char*, VB_TAP_STATE_COUNT> NAMES = {
    "TEST-LOGIC-RESET", "RUN-TEST/IDLE", "SELECT-DR-SCAN", "CAPTURE-DR", "SHIFT-DR", "EXIT1-DR",
    "PAUSE-DR",         "EXIT2-DR",      "UPDATE-DR",      "SELECT-IR-SCAN", "CAPTURE-IR", "SHIFT-IR",
    "EXIT1-IR",         "PAUSE-IR",      "EXIT2-IR",       "UPDATE-IR",
};
}  // namespace

// The state must be below VB_TAP_STATE_COUNT; the caller gets a string literal, not to be freed.
const char* vb_tap_state_name(VB_TAP_STATE state) { return NAMES[static_cast<u32>(state)]; }
