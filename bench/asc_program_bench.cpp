// A 16-MB image programmed into a 128-Mbit configuration flash on the cable's
// active-serial pins (erase and program, mode 3), the cable at 30 MHz with 125 us per
// round trip. Reported per operation:
//  - BM_AscProgram (the part's datasheet busy times):
//    modeled_over_bound: the board's modeled time against the bound (the model's erase
//    and program busy time plus 125 us per round trip: the status-poll calls, and the
//    few identification reads); the goal is at most 1.1;
//    busy_s and modeled_s: both times in seconds;
//  - BM_AscProgramNoBusy (busy times zero): serial_MBps, the serial data through the
//    board per second of the process's CPU time (the machine may be shared), against
//    the goal of 37.5 MB/s (ten times a 30 MHz cable); serial_MBps_wall per wall second;
//  - both: clocks_per_payload_bit, serial clocks per image bit, and
//    round_trips_per_KiB of image.
#include "bench_engage.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/as_flash_port.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr u64 IMAGE_BYTES = 16u * 1024 * 1024;
constexpr u32 TCK_HZ = 30'000'000;
constexpr u64 ROUND_TRIP_NS = 125'000;
constexpr double GOAL_MBPS = 37.5;

struct IMAGE_FILE {
    std::string path;
    IMAGE_FILE()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        path = bench_temp_path("asc_bench.pgf");
        std::vector<u8> image(IMAGE_BYTES);
        std::mt19937 random(5);
        for (u8& b : image)
            b = static_cast<u8>(random());
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = "ASC-S128";
        file.operation_mask = PGM_OP_PROGRAM;
        file.set_device_data(std::move(image), IMAGE_BYTES * 8);
        file.write(FIO_PATH(path));
    }
    ~IMAGE_FILE() { std::remove(path.c_str()); }
};

void run(benchmark::State& state, u32 time_percent)
{
    static IMAGE_FILE file;
    u64 busy_ns = 0, modeled_ns = 0, round_trips = 0, serial_bits = 0, runs = 0;
    double cpu_seconds = 0, wall_seconds = 0;
    BENCH_CPU_TALLY cpu;  // the active serial clock stands for TCK
    bool all_ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        dorv_progress_reset_for_tests();
        VB_BOARD board;
        VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
        board.add_device(fpga);
        board.log().set_enabled(false);
        board.parameters().set("JtagClock", TCK_HZ);
        board.set_round_trip_latency_ns(ROUND_TRIP_NS);
        VB_SPI_NOR_FLASH flash(spi_nor_variant("VANQS128"));
        flash.set_time_scale_percent(time_percent);
        VB_AS_FLASH_PORT port(board, flash);
        SCX_HARDWARE_REGISTRATION hardware(7950, "USB-Vextor [USB-0]", board);
        DORV_PROGRAMMER programmer;
        programmer.set_hardware(hardware.id());
        PGM_CHAIN chain{"ASC-S128"};
        chain[0]->m_file_path = FIO_PATH(file.path);
        all_ok = all_ok && PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true,
                                                                   PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);
        const u64 start_ns = board.now_ns();
        const u64 start_round_trips = board.counters().round_trips;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        const BENCH_CPU_SPAN span(board.cpu_meter());
        const bool ok = programmer.engage(PGM_ACTIVE_SERIAL, chain.get(), false, nullptr);
        const BENCH_CPU_TIME thread_cpu = span.stop();
        cpu_seconds += process_cpu_seconds() - cpu_start;
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        all_ok = all_ok && ok && port.releases() == 1;
        busy_ns += flash.counters().erase_busy_ns + flash.counters().program_busy_ns;
        modeled_ns += board.now_ns() - start_ns;
        round_trips += board.counters().round_trips - start_round_trips;
        serial_bits += port.serial_bits();
        cpu.add(thread_cpu, board.counters().tck_cycles + port.serial_bits(),
                board.counters().round_trips - start_round_trips);
        ++runs;
        state.ResumeTiming();
    }
    if (!all_ok)
        state.SkipWithError("the flash was not programmed");
    const double payload_bits = static_cast<double>(IMAGE_BYTES) * 8 * static_cast<double>(runs);
    const double bound_ns = static_cast<double>(busy_ns) + static_cast<double>(round_trips) * ROUND_TRIP_NS;
    state.counters["clocks_per_payload_bit"] = static_cast<double>(serial_bits) / payload_bits;
    state.counters["round_trips_per_KiB"] =
        static_cast<double>(round_trips) / (static_cast<double>(IMAGE_BYTES) / 1024 * static_cast<double>(runs));
    if (time_percent != 0) {
        state.counters["modeled_over_bound"] = static_cast<double>(modeled_ns) / bound_ns;
        state.counters["busy_s"] = static_cast<double>(busy_ns) / 1e9 / static_cast<double>(runs);
        state.counters["modeled_s"] = static_cast<double>(modeled_ns) / 1e9 / static_cast<double>(runs);
    } else {
        state.counters["serial_MBps"] = static_cast<double>(serial_bits) / 8 / 1e6 / cpu_seconds;
        set_engine_rate(state, "engine_serial_MBps", static_cast<double>(serial_bits) / 8, cpu);
        state.counters["serial_MBps_wall"] = static_cast<double>(serial_bits) / 8 / 1e6 / wall_seconds;
        state.counters["goal_MBps"] = GOAL_MBPS;
    }
    set_cpu_over_modeled(state, cpu);
}

void BM_AscProgram(benchmark::State& state) { run(state, 100); }
void BM_AscProgramNoBusy(benchmark::State& state) { run(state, 0); }

}  // namespace

BENCHMARK(BM_AscProgram)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AscProgramNoBusy)->Iterations(3)->Unit(benchmark::kMillisecond);
