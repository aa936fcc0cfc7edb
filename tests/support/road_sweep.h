#pragma once
// The fault sweep of a road (see road_rig.h for adding a road): a good run records its
// client calls from the board's operation log; then, for call i, a fresh rig runs with
// the board failing call i (the nth call of its function) with an error code, the codes
// taken in turn. Every case, in a child process: false with an error message and no
// success message, or true with the models holding the file; the board's ledger clean;
// no abort; board time bounded by the good run's plus the road's margin; a wall-time
// watchdog for a hang.
//
// Runs of up to ROAD::sweep_whole_up_to calls are swept whole; longer ones by a
// fixed-seed sample of ROAD::sample calls, and whole with DORV_SWEEP_LONG=1 in the
// environment (a developer's run, outside CI).
//
//     TEST(SramRoad, FaultSweep) { expect_road_sweep_clean(SRAM_ROAD); }
#include "support/road_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

struct ROAD_SWEEP_CASE {
    u32 call = 0;  // index among the good run's client calls
    std::string function;
    u32 nth = 0;   // the call is the nth of its function
    i32 code = 0;
    std::string name() const
    {
        return "call " + std::to_string(call) + " (" + function + " #" + std::to_string(nth) + ") -> " +
               std::to_string(code);
    }
};

struct ROAD_SWEEP_REPORT {
    std::vector<std::string> calls;        // the good run's client calls, in order
    std::vector<std::string> good_run_problems;
    u64 good_board_ns = 0;
    std::vector<ROAD_SWEEP_CASE> cases;    // the cases run
    std::vector<std::string> failures;     // "<case>: <problem>"
    u32 not_fired = 0;                     // cases whose call never asked the injector
    u32 succeeded = 0;                     // cases that ended true (soundly)
};

inline bool road_long_mode()
{
    const char* v = std::getenv("DORV_SWEEP_LONG");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// The good run, in a child: its client calls and board time.
inline ROAD_CHILD_OUTCOME road_good_run(const ROAD& road, const ROAD_PLACEMENT& placement)
{
    return road_run_in_child(
        [&] {
            std::unique_ptr<ROAD_RIG> rig = road.make(placement);
            ROAD_CASE_SCOPE scope;
            rig->board().log().set_enabled(true);
            rig->board().log().clear();
            const u64 start = rig->board().now_ns();
            const bool result = rig->engage();
            road_case_write("board_ns: " + std::to_string(rig->board().now_ns() - start));
            for (const SCX_LOG_ENTRY& e : rig->board().log().entries())
                if (e.function.rfind("scx_", 0) == 0)
                    road_case_write("call: " + e.function);
            const std::vector<MSG_RECORD> records = scope.recorder.records();
            if (!result)
                road_case_write("problem: the good run failed: " + road_last_messages(records));
            for (const std::string& p : road_verdict(road, *rig, result, records))
                road_case_write("problem: " + p);
        },
        road.watchdog);
}

// Which calls to sweep: all of them, or a fixed-seed sample of a long run.
inline std::vector<u32> road_sweep_indices(const ROAD& road, size_t calls, bool whole)
{
    std::vector<u32> all(calls);
    for (u32 i = 0; i < calls; ++i)
        all[i] = i;
    if (whole || calls <= road.sweep_whole_up_to || calls <= road.sample)
        return all;
    std::mt19937 random(0x5EEDu ^ static_cast<u32>(std::hash<std::string>{}(road.name) & 0xFFFFu));
    std::vector<u32> picked;
    // The first and the last call always; the rest drawn.
    picked.push_back(0);
    picked.push_back(static_cast<u32>(calls - 1));
    std::sample(all.begin() + 1, all.end() - 1, std::back_inserter(picked), road.sample - 2, random);
    std::sort(picked.begin(), picked.end());
    return picked;
}

inline ROAD_SWEEP_REPORT road_sweep(const ROAD& road, const ROAD_PLACEMENT& placement = {})
{
    ROAD_SWEEP_REPORT report;
    const ROAD_CHILD_OUTCOME good = road_good_run(road, placement);
    report.good_run_problems = road_problems(good);
    if (!report.good_run_problems.empty())
        return report;
    report.calls = road_lines(good, "call: ");
    const std::vector<std::string> ns = road_lines(good, "board_ns: ");
    report.good_board_ns = ns.empty() ? 0 : std::stoull(ns.front());
    const u64 limit_ns = report.good_board_ns + static_cast<u64>(road.extra_board_time.count());

    const std::vector<u32> indices = road_sweep_indices(road, report.calls.size(), road_long_mode());
    for (size_t k = 0; k < indices.size(); ++k) {
        ROAD_SWEEP_CASE c;
        c.call = indices[k];
        c.function = report.calls[c.call];
        c.nth = static_cast<u32>(std::count(report.calls.begin(), report.calls.begin() + c.call + 1, c.function));
        c.code = road.codes[(road_long_mode() ? c.call : k) % road.codes.size()];
        report.cases.push_back(c);
        const ROAD_CHILD_OUTCOME outcome = road_run_in_child(
            [&] {
                std::unique_ptr<ROAD_RIG> rig = road.make(placement);
                ROAD_CASE_SCOPE scope;
                rig->board().log().clear();
                const u64 start = rig->board().now_ns();
                rig->board().faults().fail_call(c.function, c.code, c.nth, "injected by the fault sweep");
                const bool result = rig->engage();
                const u64 took = rig->board().now_ns() - start;
                if (rig->board().faults().pending() != 0)
                    road_case_write("not_fired: 1");
                if (result)
                    road_case_write("succeeded: 1");
                const std::vector<MSG_RECORD> records = scope.recorder.records();
                std::vector<std::string> problems = road_verdict(road, *rig, result, records);
                if (took > limit_ns)
                    problems.push_back("took " + std::to_string(took / 1000000) + " ms of board time (good run " +
                                       std::to_string(report.good_board_ns / 1000000) + " ms)");
                for (const std::string& p : problems)
                    road_case_write("problem: " + p + " [last messages: " + road_last_messages(records) + "]");
            },
            road.watchdog);
        report.not_fired += static_cast<u32>(road_lines(outcome, "not_fired: ").size());
        report.succeeded += static_cast<u32>(road_lines(outcome, "succeeded: ").size());
        for (const std::string& p : road_problems(outcome))
            report.failures.push_back(c.name() + ": " + p);
    }
    return report;
}

// Sweeps the road and adds a test failure for each faulty case; prints the figures.
inline ROAD_SWEEP_REPORT expect_road_sweep_clean(const ROAD& road, const ROAD_PLACEMENT& placement = {})
{
    ROAD_SWEEP_REPORT report = road_sweep(road, placement);
    for (const std::string& p : report.good_run_problems)
        ADD_FAILURE() << road.name << " (" << placement.name() << "), good run: " << p;
    for (const std::string& f : report.failures)
        ADD_FAILURE() << road.name << " (" << placement.name() << "), " << f;
    std::printf("[ sweep    ] %s (%s): %zu calls, %zu cases (%s), %u ended true, %u not fired, %zu failures\n",
                road.name.c_str(), placement.name().c_str(), report.calls.size(), report.cases.size(),
                road_long_mode() ? "long mode" : "sampled", report.succeeded, report.not_fired,
                report.failures.size());
    return report;
}
