#pragma once
// The engine's CPU time against the cable time it asks for. A run's modeled cable time
// is what its TCK cycles and client round trips would take on a 30 MHz cable with
// 125 us per round trip, whatever clock and latency the bench's board was set to, so
// the ratio means the same on every road: at 0.1 the engine would spend a tenth of the
// cable's time computing. The CPU time is the engaging thread's own (other helpers'
// threads and the benchmark's set-up are not in it); the board runs in that thread, so
// its share is in the figure unless the bench measures it apart.
#include "base_types/base_types.h"

#include <benchmark/benchmark.h>

#include <ctime>

inline double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr double MODELED_TCK_HZ = 30e6;
constexpr double MODELED_ROUND_TRIP_S = 125e-6;

inline double modeled_cable_seconds(u64 tck_cycles, u64 round_trips)
{
    return static_cast<double>(tck_cycles) / MODELED_TCK_HZ + static_cast<double>(round_trips) * MODELED_ROUND_TRIP_S;
}

// Thread CPU and board counters summed over the measured spans of a bench.
struct BENCH_CPU_TALLY {
    double cpu_seconds = 0;
    double board_cpu_seconds = 0;  // the board's part of cpu_seconds, when the bench can tell it apart
    u64 tck_cycles = 0;
    u64 round_trips = 0;

    void add(double cpu, u64 tck, u64 trips)
    {
        cpu_seconds += cpu;
        tck_cycles += tck;
        round_trips += trips;
    }
    double modeled_seconds() const { return modeled_cable_seconds(tck_cycles, round_trips); }
};

// Sets cpu_over_modeled (and board_cpu_over_modeled, engine_cpu_over_modeled when the
// board's share was measured) on `state`. Nothing is set for a run that moved no cable.
inline void set_cpu_over_modeled(benchmark::State& state, const BENCH_CPU_TALLY& t)
{
    const double modeled = t.modeled_seconds();
    if (modeled <= 0)
        return;
    state.counters["cpu_over_modeled"] = t.cpu_seconds / modeled;
    if (t.board_cpu_seconds > 0) {
        state.counters["board_cpu_over_modeled"] = t.board_cpu_seconds / modeled;
        state.counters["engine_cpu_over_modeled"] = (t.cpu_seconds - t.board_cpu_seconds) / modeled;
    }
}

// Measures one span: the thread's CPU time from construction to `stop`, added to the
// tally with the counters the caller read over the same span.
class BENCH_CPU_SPAN {
public:
    BENCH_CPU_SPAN() : m_start(thread_cpu_seconds()) {}
    double stop() const { return thread_cpu_seconds() - m_start; }

private:
    double m_start;
};
