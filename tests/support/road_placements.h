#pragma once
// The placement table of a road (see road_rig.h for adding a road): the good run with
// the device alone, another TAP before and after it, a hidden dummy position before and
// after it, and a dummy the host describes (PGM_DUMMY_PART) before and after it. Every
// placement, in a child process: true, the models holding the file, the board's ledger
// clean. A rig that throws ROAD_PLACEMENT_UNSUPPORTED is listed as skipped.
//
//     TEST(SramRoad, Placements) { expect_road_placements_clean(SRAM_ROAD); }
#include "support/road_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::vector<ROAD_PLACEMENT> road_placement_table()
{
    using N = ROAD_NEIGHBOUR;
    return {
        {N::NONE, N::NONE},
        {N::TAP, N::NONE},
        {N::NONE, N::TAP},
        {N::HIDDEN, N::NONE},
        {N::NONE, N::HIDDEN},
        {N::DESCRIBED_DUMMY, N::NONE},
        {N::NONE, N::DESCRIBED_DUMMY},
    };
}

struct ROAD_PLACEMENT_REPORT {
    std::vector<std::string> run;       // placements run
    std::vector<std::string> skipped;   // placements the rig cannot build
    std::vector<std::string> failures;  // "<placement>: <problem>"
};

inline ROAD_PLACEMENT_REPORT road_placements(const ROAD& road,
                                             const std::vector<ROAD_PLACEMENT>& table = road_placement_table())
{
    ROAD_PLACEMENT_REPORT report;
    for (const ROAD_PLACEMENT& p : table) {
        const ROAD_CHILD_OUTCOME outcome = road_run_in_child(
            [&] {
                std::unique_ptr<ROAD_RIG> rig;
                try {
                    rig = road.make(p);
                } catch (const ROAD_PLACEMENT_UNSUPPORTED& e) {
                    road_case_write(std::string("skipped: ") + e.what());
                    return;
                }
                ROAD_CASE_SCOPE scope;
                const bool result = rig->engage();
                const std::vector<MSG_RECORD> records = scope.recorder.records();
                std::vector<std::string> problems = road_verdict(road, *rig, result, records);
                if (!result)
                    problems.insert(problems.begin(), "false");
                for (const std::string& problem : problems)
                    road_case_write("problem: " + problem + " [last messages: " + road_last_messages(records) + "]");
            },
            road.watchdog);
        const std::vector<std::string> skipped = road_lines(outcome, "skipped: ");
        if (!skipped.empty()) {
            report.skipped.push_back(p.name() + " (" + skipped.front() + ")");
            continue;
        }
        report.run.push_back(p.name());
        for (const std::string& problem : road_problems(outcome))
            report.failures.push_back(p.name() + ": " + problem);
    }
    return report;
}

inline ROAD_PLACEMENT_REPORT expect_road_placements_clean(
    const ROAD& road, const std::vector<ROAD_PLACEMENT>& table = road_placement_table())
{
    ROAD_PLACEMENT_REPORT report = road_placements(road, table);
    for (const std::string& f : report.failures)
        ADD_FAILURE() << road.name << ", " << f;
    std::printf("[ places   ] %s: %zu placements run, %zu skipped, %zu failures\n", road.name.c_str(),
                report.run.size(), report.skipped.size(), report.failures.size());
    return report;
}
