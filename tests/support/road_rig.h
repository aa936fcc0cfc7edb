#pragma once
// A road: one way the engine reaches a device (SRAM configuration, passive serial, a
// JAM player run, a flash behind a soft processor, ...), as the fault sweep
// (road_sweep.h), the stop table (road_stop.h) and the placement table
// (road_placements.h) run it. A road builds a fresh rig for every case, engages it
// once, and says whether the models hold what the file asked for, read from the
// models themselves.
//
// Adding a road is a rig adapter and a row:
//
//     struct MY_ROAD final : ROAD_RIG {
//         explicit MY_ROAD(const ROAD_PLACEMENT& p) {
//             road_add_neighbour(rig.board, p.before, names);   // devices before ...
//             ... the device under test, its file ...
//             road_add_neighbour(rig.board, p.after, names);    // ... and after it
//         }
//         VB_BOARD& board() override { return rig.board; }
//         DORV_PROGRAMMER& programmer() override { return rig.programmer; }
//         bool engage() override { return rig.engage(); }
//         std::string contents_differ() override { return model == file ? "" : "flash differs at ..."; }
//         MY_RIG rig;
//     };
//     const ROAD MY = road_of<MY_ROAD>("my road");
//     TEST(MyRoad, FaultSweep) { expect_road_sweep_clean(MY); }
//     TEST(MyRoad, Stops) { expect_road_stops_clean(MY); }
//     TEST(MyRoad, Placements) { expect_road_placements_clean(MY); }
//
// A rig that cannot take a placement (a passive-serial chain has no JTAG neighbours)
// throws ROAD_PLACEMENT_UNSUPPORTED from its constructor; the table lists it as skipped.
#include "base_types/base_types.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_device.h"
#include "virtual_board/vb_board.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// What stands next to the device under test on the chain.
enum class ROAD_NEIGHBOUR {
    NONE,
    TAP,              // another device the host describes, left out of the operation
    HIDDEN,           // a dummy position: a TAP on the board the host does not describe
    DESCRIBED_DUMMY,  // a dummy position the host describes as PGM_DUMMY_PART
};

struct ROAD_PLACEMENT {
    ROAD_NEIGHBOUR before = ROAD_NEIGHBOUR::NONE;
    ROAD_NEIGHBOUR after = ROAD_NEIGHBOUR::NONE;

    bool alone() const { return before == ROAD_NEIGHBOUR::NONE && after == ROAD_NEIGHBOUR::NONE; }
    std::string name() const
    {
        auto one = [](ROAD_NEIGHBOUR n) -> std::string {
            switch (n) {
            case ROAD_NEIGHBOUR::TAP: return "another TAP";
            case ROAD_NEIGHBOUR::HIDDEN: return "a hidden dummy";
            case ROAD_NEIGHBOUR::DESCRIBED_DUMMY: return "a described dummy";
            case ROAD_NEIGHBOUR::NONE: break;
            }
            return {};
        };
        if (alone())
            return "alone";
        std::string s;
        if (before != ROAD_NEIGHBOUR::NONE)
            s = one(before) + " before";
        if (after != ROAD_NEIGHBOUR::NONE)
            s += (s.empty() ? "" : ", ") + one(after) + " after";
        return s;
    }
};

struct ROAD_PLACEMENT_UNSUPPORTED : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The device an added TAP neighbour answers as (a basic TAP with its IR length and ID code).
inline constexpr const char* ROAD_NEIGHBOUR_DEVICE = "GEN-X8";
inline constexpr u32 ROAD_NEIGHBOUR_IR_LENGTH = 8;
inline constexpr u32 ROAD_NEIGHBOUR_IDCODE = 0x0E008EFFu;

// Adds `n` to the board and, when the host describes it, its name to `host_devices`
// (the names the rig builds its chain from, in chain order).
inline void road_add_neighbour(VB_BOARD& board, ROAD_NEIGHBOUR n, std::vector<std::string>& host_devices)
{
    switch (n) {
    case ROAD_NEIGHBOUR::NONE:
        return;
    case ROAD_NEIGHBOUR::TAP:
        board.add_basic_device(ROAD_NEIGHBOUR_DEVICE, ROAD_NEIGHBOUR_IR_LENGTH, ROAD_NEIGHBOUR_IDCODE);
        host_devices.push_back(ROAD_NEIGHBOUR_DEVICE);
        return;
    case ROAD_NEIGHBOUR::HIDDEN:
        board.add_hidden_basic_device("DUMMY", 1, std::nullopt);
        return;
    case ROAD_NEIGHBOUR::DESCRIBED_DUMMY:
        board.add_hidden_basic_device(PGM_DUMMY_PART_NAME, 1, std::nullopt);
        host_devices.push_back(PGM_DUMMY_PART_NAME);
        return;
    }
}

// Places `n` through a rig's own calls, for rigs that build their chain with
// add_other, add_dummy and add_described_dummy.
template <typename RIG>
void road_place_through_rig(RIG& rig, ROAD_NEIGHBOUR n)
{
    switch (n) {
    case ROAD_NEIGHBOUR::NONE: return;
    case ROAD_NEIGHBOUR::TAP: rig.add_other(ROAD_NEIGHBOUR_DEVICE); return;
    case ROAD_NEIGHBOUR::HIDDEN: rig.add_dummy(); return;
    case ROAD_NEIGHBOUR::DESCRIBED_DUMMY: rig.add_described_dummy(); return;
    }
}

// One fresh rig of a road, on its own board.
class ROAD_RIG {
public:
    ROAD_RIG() = default;
    virtual ~ROAD_RIG() = default;
    ROAD_RIG(const ROAD_RIG&) = delete;
    ROAD_RIG& operator=(const ROAD_RIG&) = delete;

    virtual VB_BOARD& board() = 0;
    virtual DORV_PROGRAMMER& programmer() = 0;
    // The host's whole operation (reading files included); its result.
    virtual bool engage() = 0;
    // Empty when the models hold what the file asked for; else what differs (read from
    // the models, never through the engine).
    virtual std::string contents_differ() = 0;
};

struct ROAD {
    std::string name;
    std::function<std::unique_ptr<ROAD_RIG>(const ROAD_PLACEMENT&)> make;
    // Client error codes the sweep cycles through.
    std::vector<i32> codes = {87, 89, 36, 2, 80, 38};
    // Runs with at most this many client calls are swept whole; longer ones by a sample
    // of `sample` calls (every call in the long mode, DORV_SWEEP_LONG=1).
    u32 sweep_whole_up_to = 64;
    u32 sample = 24;
    // Board time a case may take beyond the good run's (a failure may wait out a
    // time-out, never more).
    std::chrono::nanoseconds extra_board_time = std::chrono::seconds(120);
    // Client calls a run may still make after a stop was asked for: this many, or a
    // tenth of the good run's calls when that is more (winding down: a processor
    // resumed, a hub closed).
    u32 calls_after_stop = 64;
    // The message a success ends with ("Successfully performed operation(s)"; passive
    // serial ends with "Configuration succeeded -- N device(s) configured").
    u32 success_id = 209011;
    // Wall time after which a case is taken for a hang and killed.
    std::chrono::seconds watchdog = std::chrono::seconds(120);
};

template <class RIG>
ROAD road_of(std::string name)
{
    ROAD road;
    road.name = std::move(name);
    road.make = [](const ROAD_PLACEMENT& p) -> std::unique_ptr<ROAD_RIG> { return std::make_unique<RIG>(p); };
    return road;
}

// The ledger's count of scans on unlocked handles, where the client keeps one.
template <class LEDGER>
u64 road_scans_on_unlocked_handles(const LEDGER& ledger)
{
    if constexpr (requires { ledger.scans_on_unlocked_handles(); })
        return ledger.scans_on_unlocked_handles();
    else
        return 0;
}

// What is wrong with the board's records after a run: anything locked or open, an
// unbalanced unlock, a scan on an unlocked handle, a debug-hub handle left open.
inline std::vector<std::string> road_ledger_problems(VB_BOARD& board)
{
    std::vector<std::string> problems;
    const SCX_SESSION_LEDGER& ledger = board.sessions();
    if (!ledger.idle())
        problems.push_back("ledger not idle: " + ledger.describe());
    if (ledger.unbalanced_unlocks() != 0)
        problems.push_back(std::to_string(ledger.unbalanced_unlocks()) + " unbalanced unlock(s)");
    if (const u64 n = road_scans_on_unlocked_handles(ledger); n != 0)
        problems.push_back(std::to_string(n) + " scan(s) on an unlocked handle");
    const SLD_HANDLE_COUNTS hub = sld_get_handle_counts();
    if (hub.hubs != 0 || hub.nodes != 0)
        problems.push_back("debug hub left open: " + std::to_string(hub.hubs) + " hub(s), " +
                           std::to_string(hub.nodes) + " node(s)");
    return problems;
}
