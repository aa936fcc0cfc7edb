#pragma once
// The client's own model of the IEEE 1149.1 TAP controller: the sixteen states and
// their TMS transitions, so that it knows where the chain is on any cable. The virtual
// board's TAPs step through the same model.
//
// The transitions and the shortest TMS paths are tables fixed at compile time: every scan
// moves between states, and the board steps every TCK edge through them.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <array>
#include <cstddef>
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

// A shortest TMS sequence packed for a cable: bit i of `bits` is step i (a shortest path is
// at most eight steps).
struct SCX_TMS_STEPS {
    u8 bits = 0;
    u8 count = 0;
};

namespace scx_tap_detail {
using S = SCX_TAP_STATE;

// Next state for TMS 0 and TMS 1, indexed by state.
inline constexpr std::array<std::array<S, 2>, 16> NEXT = {{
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

// Breadth-first from `from` over the sixteen states, TMS 0 tried first: the first path
// found to a state is a shortest one.
constexpr std::array<SCX_TMS_STEPS, 16> paths_from(size_t from)
{
    std::array<int, 16> previous{};
    std::array<bool, 16> via_tms{};
    for (int& p : previous) p = -1;
    std::array<size_t, 16> queue{};
    size_t head = 0, tail = 0;
    queue[tail++] = from;
    previous[from] = static_cast<int>(from);
    while (head < tail) {
        const size_t s = queue[head++];
        for (int tms = 0; tms < 2; ++tms) {
            const size_t n = static_cast<size_t>(NEXT[s][static_cast<size_t>(tms)]);
            if (previous[n] >= 0) continue;
            previous[n] = static_cast<int>(s);
            via_tms[n] = tms != 0;
            queue[tail++] = n;
        }
    }
    std::array<SCX_TMS_STEPS, 16> out{};
    for (size_t to = 0; to < 16; ++to) {
        // Walk back from `to`: the steps come out last first, each shifting the later ones up.
        u32 bits = 0;
        u8 count = 0;
        for (size_t s = to; s != from; s = static_cast<size_t>(previous[s])) {
            bits = (bits << 1) | (via_tms[s] ? 1u : 0u);
            ++count;
        }
        out[to] = SCX_TMS_STEPS{static_cast<u8>(bits), count};
    }
    return out;
}

constexpr std::array<std::array<SCX_TMS_STEPS, 16>, 16> make_paths()
{
    std::array<std::array<SCX_TMS_STEPS, 16>, 16> t{};
    for (size_t f = 0; f < 16; ++f) t[f] = paths_from(f);
    return t;
}

inline constexpr std::array<std::array<SCX_TMS_STEPS, 16>, 16> PATHS = make_paths();
}  // namespace scx_tap_detail

// The state after one rising TCK edge with `tms`.
constexpr SCX_TAP_STATE scx_tap_next_state(SCX_TAP_STATE state, bool tms)
{
    return scx_tap_detail::NEXT[static_cast<size_t>(state)][tms ? 1 : 0];
}
// A shortest TMS sequence from `from` to `to` (no steps when equal), packed.
constexpr SCX_TMS_STEPS scx_tms_steps(SCX_TAP_STATE from, SCX_TAP_STATE to)
{
    return scx_tap_detail::PATHS[static_cast<size_t>(from)][static_cast<size_t>(to)];
}
// The same path one step per element.
DORV_API std::vector<bool> scx_tms_path(SCX_TAP_STATE from, SCX_TAP_STATE to);
