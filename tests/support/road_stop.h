#pragma once
// The stop table of a road (see road_rig.h for adding a road): the host's stop
// (DORV_PROGRAMMER::set_user_stop) from a second thread at a few points of a good run,
// after the k-th client call (the board's call listener hands over to the stopping
// thread and waits until it has stopped). Every case, in a child process: false with
// "Operation canceled" (no success message), or a sound success; the board's ledger
// clean; engage returns promptly: at most ROAD::calls_after_stop client calls (or a tenth
// of the good run's) and
// ROAD::extra_board_time of board time after the stop.
//
//     TEST(SramRoad, Stops) { expect_road_stops_clean(SRAM_ROAD); }
#include "support/road_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ROAD_STOP_REPORT {
    u32 calls = 0;                       // client calls of the good run that may fail
    std::vector<u32> points;             // stops after these calls
    u32 cancelled = 0;                   // cases that ended "Operation canceled"
    std::vector<std::string> good_run_problems;
    std::vector<std::string> failures;   // "<point>: <problem>"
};

// Hands the stop from the client's thread (the board's call listener) to a second
// thread and waits until that thread has asked for it.
class ROAD_STOPPER {
public:
    ROAD_STOPPER(DORV_PROGRAMMER& programmer, u32 after_call) : m_programmer(programmer), m_after(after_call)
    {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_asked || m_finish; });
            if (m_asked) {
                m_programmer.set_user_stop(true);
                m_stopped = true;
                m_cv.notify_all();
            }
        });
    }
    ~ROAD_STOPPER() { finish(); }
    ROAD_STOPPER(const ROAD_STOPPER&) = delete;
    ROAD_STOPPER& operator=(const ROAD_STOPPER&) = delete;

    // The board's call listener: counts calls; the one after call m_after stops.
    void on_call()
    {
        ++m_calls;
        if (m_calls != m_after + 1)
            return;
        std::unique_lock lock(m_mutex);
        m_asked = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_stopped; });
    }
    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finish = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool stopped() const { return m_stopped; }
    // Calls that asked the injector after the stop (the one that found it set included).
    u32 calls_after_stop() const { return m_stopped ? m_calls - m_after : 0; }

private:
    DORV_PROGRAMMER& m_programmer;
    u32 m_after;
    u32 m_calls = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_asked = false;
    bool m_stopped = false;
    bool m_finish = false;
    std::thread m_thread;
};

inline ROAD_STOP_REPORT road_stops(const ROAD& road, const ROAD_PLACEMENT& placement = {})
{
    ROAD_STOP_REPORT report;
    // The good run counts the calls the listener sees (those that may fail).
    const ROAD_CHILD_OUTCOME good = road_run_in_child(
        [&] {
            std::unique_ptr<ROAD_RIG> rig = road.make(placement);
            ROAD_CASE_SCOPE scope;
            u32 calls = 0;
            rig->board().set_call_listener([&](const std::string&) { ++calls; });
            const bool result = rig->engage();
            rig->board().set_call_listener({});
            road_case_write("calls: " + std::to_string(calls));
            const std::vector<MSG_RECORD> records = scope.recorder.records();
            if (!result)
                road_case_write("problem: the good run failed: " + road_last_messages(records));
        },
        road.watchdog);
    report.good_run_problems = road_problems(good);
    const std::vector<std::string> counted = road_lines(good, "calls: ");
    if (!report.good_run_problems.empty() || counted.empty())
        return report;
    report.calls = static_cast<u32>(std::stoul(counted.front()));
    const u32 n = report.calls;
    for (u32 k : {0u, n / 4, n / 2, (3 * n) / 4, n > 0 ? n - 1 : 0u})
        if (report.points.empty() || report.points.back() != k)
            report.points.push_back(k);

    for (u32 k : report.points) {
        const ROAD_CHILD_OUTCOME outcome = road_run_in_child(
            [&] {
                std::unique_ptr<ROAD_RIG> rig = road.make(placement);
                ROAD_CASE_SCOPE scope;
                ROAD_STOPPER stopper(rig->programmer(), k);
                u64 stop_ns = 0;
                rig->board().set_call_listener([&](const std::string&) {
                    stopper.on_call();
                    if (stopper.stopped() && stop_ns == 0)
                        stop_ns = rig->board().now_ns() + 1;
                });
                const bool result = rig->engage();
                rig->board().set_call_listener({});
                stopper.finish();
                const std::vector<MSG_RECORD> records = scope.recorder.records();
                std::vector<std::string> problems = road_verdict(road, *rig, result, records, stopper.stopped());
                if (!result && road_posted(records, ROAD_CANCELLED_ID))
                    road_case_write("cancelled: 1");
                if (!stopper.stopped())
                    problems.push_back("the run ended before the stop point");
                if (stopper.calls_after_stop() > std::max(road.calls_after_stop, n / 10))
                    problems.push_back(std::to_string(stopper.calls_after_stop()) + " client calls after the stop");
                if (stop_ns != 0 && rig->board().now_ns() + 1 - stop_ns >
                                        static_cast<u64>(road.extra_board_time.count()))
                    problems.push_back("ran on " + std::to_string((rig->board().now_ns() + 1 - stop_ns) / 1000000) +
                                       " ms of board time after the stop");
                for (const std::string& p : problems)
                    road_case_write("problem: " + p + " [last messages: " + road_last_messages(records) + "]");
            },
            road.watchdog);
        report.cancelled += static_cast<u32>(road_lines(outcome, "cancelled: ").size());
        for (const std::string& p : road_problems(outcome))
            report.failures.push_back("stop after call " + std::to_string(k) + ": " + p);
    }
    return report;
}

inline ROAD_STOP_REPORT expect_road_stops_clean(const ROAD& road, const ROAD_PLACEMENT& placement = {})
{
    ROAD_STOP_REPORT report = road_stops(road, placement);
    for (const std::string& p : report.good_run_problems)
        ADD_FAILURE() << road.name << " (" << placement.name() << "), good run: " << p;
    for (const std::string& f : report.failures)
        ADD_FAILURE() << road.name << " (" << placement.name() << "), " << f;
    std::printf("[ stops    ] %s (%s): %u calls, %zu stop points, %u cancelled, %zu failures\n", road.name.c_str(),
                placement.name().c_str(), report.calls, report.points.size(), report.cancelled,
                report.failures.size());
    return report;
}
