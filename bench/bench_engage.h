#pragma once
// What the flash-loader benchmarks share: a quiet board on a manual clock at a given
// TCK and round-trip latency (its CPU meter on), a programmer with the built-in families
// on its hardware, and one measured engage (the process's CPU time, the engaging
// thread's and the board's share of it, the board's virtual time and counters).
#include "bench_cpu.h"

#include "base_general/gen_clock.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <ctime>

inline double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class BENCH_BOARD {
public:
    BENCH_BOARD(u32 tck_hz, u64 round_trip_ns)
    {
        board.log().set_enabled(false);
        board.parameters().set("JtagClock", tck_hz);
        board.set_round_trip_latency_ns(round_trip_ns);
        board.cpu_meter().set_enabled(true, BOARD_METER_ONE_IN);
    }

private:
    struct PROGRESS_RESET {
        PROGRESS_RESET() { dorv_progress_reset_for_tests(); }
    };
    GEN_MANUAL_CLOCK m_clock;
    GEN_SCOPED_CLOCK m_clock_scope{m_clock};
    PROGRESS_RESET m_progress_reset;

public:
    VB_BOARD board;
};

class BENCH_PROGRAMMER {
public:
    BENCH_PROGRAMMER(u32 hardware_id, VB_BOARD& board) : m_hardware(hardware_id, "USB-Vextor [USB-0]", board)
    {
        programmer.set_hardware(m_hardware.id());
        programmer.set_drive_families(&m_families);
    }

private:
    SCX_HARDWARE_REGISTRATION m_hardware;

public:
    DORV_PROGRAMMER programmer;

private:
    DORV_DRIVE_FAMILIES m_families = DORV_DRIVE_FAMILIES::builtin();
};

struct BENCH_RUN {
    bool ok = false;
    VB_COUNTERS counters;
    u64 virtual_ns = 0;
    u64 busy_ns = 0;  // the flash's, filled in by the benchmark
    double cpu_seconds = 0;  // the process's
    BENCH_CPU_TIME thread_cpu;  // the engaging thread's, and the board's share of it

    void add_to(BENCH_CPU_TALLY& t) const { t.add(thread_cpu, counters.tck_cycles, counters.round_trips); }
};

// Engages `chain` with the board's counters reset first.
inline BENCH_RUN bench_engage(VB_BOARD& board, DORV_PROGRAMMER& programmer, PGM_CHAIN& chain)
{
    BENCH_RUN r;
    board.reset_counters();
    const u64 start_ns = board.now_ns();
    const double cpu = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    r.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    r.thread_cpu = span.stop();
    r.cpu_seconds = process_cpu_seconds() - cpu;
    r.virtual_ns = board.now_ns() - start_ns;
    r.counters = board.counters();
    return r;
}

// cpu_over_modeled over the given runs together.
template <class... RUNS>
void set_cpu_over_modeled_of_runs(benchmark::State& state, const RUNS&... runs)
{
    BENCH_CPU_TALLY tally;
    (runs.add_to(tally), ...);
    set_cpu_over_modeled(state, tally);
}
