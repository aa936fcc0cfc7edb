#include "virtual_board/vb_tap_state.h"

#include <array>
#include <deque>

namespace {
using S = VB_TAP_STATE;

struct EDGES {
    S on_zero;
    S on_one;
};

// The IEEE 1149.1 state diagram, indexed by state.
constexpr std::array<EDGES, VB_TAP_STATE_COUNT> TRANSITIONS = {{
    {S::RUN_TEST_IDLE, S::TEST_LOGIC_RESET},  // TEST-LOGIC-RESET
    {S::RUN_TEST_IDLE, S::SELECT_DR_SCAN},    // RUN-TEST/IDLE
    {S::CAPTURE_DR, S::SELECT_IR_SCAN},       // SELECT-DR-SCAN
    {S::SHIFT_DR, S::EXIT1_DR},               // CAPTURE-DR
    {S::SHIFT_DR, S::EXIT1_DR},               // SHIFT-DR
    {S::PAUSE_DR, S::UPDATE_DR},              // EXIT1-DR
    {S::PAUSE_DR, S::EXIT2_DR},               // PAUSE-DR
    {S::SHIFT_DR, S::UPDATE_DR},              // EXIT2-DR
    {S::RUN_TEST_IDLE, S::SELECT_DR_SCAN},    // UPDATE-DR
    {S::CAPTURE_IR, S::TEST_LOGIC_RESET},     // SELECT-IR-SCAN
    {S::SHIFT_IR, S::EXIT1_IR},               // CAPTURE-IR
    {S::SHIFT_IR, S::EXIT1_IR},               // SHIFT-IR
    {S::PAUSE_IR, S::UPDATE_IR},              // EXIT1-IR
    {S::PAUSE_IR, S::EXIT2_IR},               // PAUSE-IR
    {S::SHIFT_IR, S::UPDATE_IR},              // EXIT2-IR
    {S::RUN_TEST_IDLE, S::SELECT_DR_SCAN},    // UPDATE-IR
}};

constexpr std::array<const char*, VB_TAP_STATE_COUNT> NAMES = {
    "TEST-LOGIC-RESET", "RUN-TEST/IDLE", "SELECT-DR-SCAN", "CAPTURE-DR", "SHIFT-DR", "EXIT1-DR",
    "PAUSE-DR",         "EXIT2-DR",      "UPDATE-DR",      "SELECT-IR-SCAN", "CAPTURE-IR", "SHIFT-IR",
    "EXIT1-IR",         "PAUSE-IR",      "EXIT2-IR",       "UPDATE-IR",
};
}  // namespace

VB_TAP_STATE vb_tap_next_state(VB_TAP_STATE state, bool tms)
{
    const EDGES& e = TRANSITIONS[static_cast<u32>(state)];
    return tms ? e.on_one : e.on_zero;
}

const char* vb_tap_state_name(VB_TAP_STATE state) { return NAMES[static_cast<u32>(state)]; }

std::vector<bool> vb_tms_path(VB_TAP_STATE from, VB_TAP_STATE to)
{
    if (from == to) return {};
    // Breadth-first search over the 16 states; the graph is tiny.
    std::array<i32, VB_TAP_STATE_COUNT> previous;
    std::array<bool, VB_TAP_STATE_COUNT> via_one{};
    previous.fill(-2);
    previous[static_cast<u32>(from)] = -1;
    std::deque<VB_TAP_STATE> queue{from};
    while (!queue.empty()) {
        const VB_TAP_STATE s = queue.front();
        queue.pop_front();
        if (s == to) break;
        for (int bit = 0; bit < 2; ++bit) {
            const VB_TAP_STATE n = vb_tap_next_state(s, bit != 0);
            if (previous[static_cast<u32>(n)] != -2) continue;
            previous[static_cast<u32>(n)] = static_cast<i32>(s);
            via_one[static_cast<u32>(n)] = bit != 0;
            queue.push_back(n);
        }
    }
    std::vector<bool> path;
    for (u32 s = static_cast<u32>(to); previous[s] != -1; s = static_cast<u32>(previous[s])) path.push_back(via_one[s]);
    return {path.rbegin(), path.rend()};
}
