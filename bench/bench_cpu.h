#pragma once
// The engine's CPU time against the cable time it asks for. A run's modeled cable time
// is what its TCK cycles and client round trips would take on a 30 MHz cable with
// 125 us per round trip, whatever clock and latency the bench's board was set to, so
// the ratio means the same on every road: at 0.1 the engine would spend a tenth of the
// cable's time computing. The CPU time is the engaging thread's own (other helpers'
// threads and the benchmark's set-up are not in it).
//
// The board runs in that thread, so its share is in the figure too. A span given the
// board's meter (VB_CPU_METER, switched on by the span) tells it apart: the meter counts
// time-stamp ticks inside the board's outermost cable entry points (clocks, shifts,
// idles, TRST, pin drive: every model hook runs inside one), and the board's share is
// the span's thread CPU time times the board's ticks over the span's ticks. Ticks are
// read because the thread's CPU clock is a system call of about a microsecond, longer
// than a short scan; a tick read costs some 10 ns, two per timed entry point, and that
// cost stays in the figures (hence BOARD_METER_ONE_IN). What the client does around an
// entry point, and the board's trivial answers (counts, waits, flush, fault-injection
// queries), count as the engine's. Reported as board_cpu_over_modeled and
// engine_cpu_over_modeled (their sum is cpu_over_modeled).
#include "base_types/base_types.h"
#include "virtual_board/vb_cpu_meter.h"

#include <benchmark/benchmark.h>

#include <ctime>

inline double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The board's meter times every long entry point and a random one in this many of the
// short ones, scaled up: timing every one would add two counter reads, some 25 ns, to
// each client call the span measures (a tenth of a short node call's time).
constexpr u32 BOARD_METER_ONE_IN = 16;

constexpr double MODELED_TCK_HZ = 30e6;
constexpr double MODELED_ROUND_TRIP_S = 125e-6;

inline double modeled_cable_seconds(u64 tck_cycles, u64 round_trips)
{
    return static_cast<double>(tck_cycles) / MODELED_TCK_HZ + static_cast<double>(round_trips) * MODELED_ROUND_TRIP_S;
}

// The thread's CPU time of a span and the board's share of it (0 when not measured).
struct BENCH_CPU_TIME {
    double thread = 0;
    double board = 0;

    BENCH_CPU_TIME operator-(const BENCH_CPU_TIME& o) const { return {thread - o.thread, board - o.board}; }
};

// Thread CPU and board counters summed over the measured spans of a bench.
struct BENCH_CPU_TALLY {
    double cpu_seconds = 0;
    double board_cpu_seconds = 0;  // the board's part of cpu_seconds, when the bench can tell it apart
    u64 tck_cycles = 0;
    u64 round_trips = 0;

    void add(const BENCH_CPU_TIME& cpu, u64 tck, u64 trips)
    {
        cpu_seconds += cpu.thread;
        board_cpu_seconds += cpu.board;
        tck_cycles += tck;
        round_trips += trips;
    }
    void add(const BENCH_CPU_TALLY& o)
    {
        cpu_seconds += o.cpu_seconds;
        board_cpu_seconds += o.board_cpu_seconds;
        tck_cycles += o.tck_cycles;
        round_trips += o.round_trips;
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

// Scan data per second of the engine's own CPU time (the span's thread time less the
// board's share): the rate a cable as fast as the board would see from the engine. Set
// only when the board's share was measured.
inline void set_engine_rate(benchmark::State& state, const char* name, double bytes, const BENCH_CPU_TIME& t)
{
    const double engine = t.thread - t.board;
    if (t.board > 0 && engine > 0)
        state.counters[name] = bytes / 1e6 / engine;
}
inline void set_engine_rate(benchmark::State& state, const char* name, double bytes, const BENCH_CPU_TALLY& t)
{
    set_engine_rate(state, name, bytes, BENCH_CPU_TIME{t.cpu_seconds, t.board_cpu_seconds});
}

// Measures one span: the thread's CPU time from construction to `stop`, and the board's
// share of it when given the board's meter, added to the tally with the counters the
// caller read over the same span.
class BENCH_CPU_SPAN {
public:
    BENCH_CPU_SPAN() : m_start(thread_cpu_seconds()) {}
    explicit BENCH_CPU_SPAN(VB_CPU_METER& board_meter) : m_meter(&board_meter)
    {
        board_meter.set_enabled(true, BOARD_METER_ONE_IN);
        m_board_start = board_meter.ticks();
        m_start = thread_cpu_seconds();
        m_start_ticks = VB_CPU_METER::now_ticks();
    }
    BENCH_CPU_TIME stop() const
    {
        const u64 ticks = m_meter ? VB_CPU_METER::now_ticks() - m_start_ticks : 0;
        BENCH_CPU_TIME t;
        t.thread = thread_cpu_seconds() - m_start;
        if (ticks != 0)
            t.board = t.thread * static_cast<double>(m_meter->ticks() - m_board_start) / static_cast<double>(ticks);
        return t;
    }

private:
    const VB_CPU_METER* m_meter = nullptr;
    u64 m_board_start = 0;
    u64 m_start_ticks = 0;
    double m_start = 0;
};
