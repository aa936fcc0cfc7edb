#include "scan_client/scx_tap_state.h"

#include <array>
#include <deque>

namespace {
using S = SCX_TAP_STATE;

// Next state for TMS 0 and TMS 1, indexed by state.
constexpr std::array<std::array<S, 2>, 16> NEXT = {{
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
}  // namespace

SCX_TAP_STATE scx_tap_next_state(SCX_TAP_STATE state, bool tms)
{
    return NEXT[static_cast<size_t>(state)][tms ? 1 : 0];
}

std::vector<bool> scx_tms_path(SCX_TAP_STATE from, SCX_TAP_STATE to)
{
    if (from == to) return {};
    // Breadth-first over the sixteen states: the first path found is a shortest one.
    std::array<int, 16> previous;
    std::array<bool, 16> via_tms{};
    previous.fill(-1);
    std::deque<S> queue{from};
    previous[static_cast<size_t>(from)] = static_cast<int>(from);
    while (!queue.empty()) {
        const S s = queue.front();
        queue.pop_front();
        for (int tms = 0; tms < 2; ++tms) {
            const S n = scx_tap_next_state(s, tms != 0);
            if (previous[static_cast<size_t>(n)] >= 0) continue;
            previous[static_cast<size_t>(n)] = static_cast<int>(s);
            via_tms[static_cast<size_t>(n)] = tms != 0;
            queue.push_back(n);
        }
    }
    std::vector<bool> path;
    for (S s = to; s != from; s = static_cast<S>(previous[static_cast<size_t>(s)]))
        path.insert(path.begin(), via_tms[static_cast<size_t>(s)]);
    return path;
}
