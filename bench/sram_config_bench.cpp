// JTAG SRAM configuration of a three-FPGA chain through the virtual board, with a
// 10 MB bitstream per FPGA (the configuration length of the device chosen). Reported
// per configuration (engage call):
//  - tck_per_config_bit: TCK cycles of the board per configuration bit;
//  - round_trips: client round trips;
//  - modeled_fraction_of_tck_bound: configuration bits at 30 MHz against the modeled
//    time (TCK cycles at 30 MHz plus 125 us per round trip), 1 = the cable's bound;
//  - scan_MBps and x_cable: scan data through the board per second of the process's
//    CPU time (the machine may be shared, so wall time says little), and that rate
//    against a 30 MHz cable (3.75 MB/s); scan_MBps_wall the same per wall-clock second;
//  - peak_rss_MB: the process's peak resident memory during a configuration (the peak
//    is reset before each engage), against peak_rss_goal_MB: the models' memory plus
//    the files' size plus 16 MB.
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "configuration/dorv_drive_sram.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr u64 BITSTREAM_BYTES = 10u * 1024 * 1024;
constexpr double TCK_HZ = 30e6;
constexpr double ROUND_TRIP_S = 125e-6;
constexpr double CABLE_BYTES_PER_S = TCK_HZ / 8;
const char* const DEVICES[] = {"HX1G280", "HX1G280", "HX1G280"};

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A line "<key>: <n> kB" of /proc/self/status, in bytes (0 when absent).
u64 proc_status_bytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

// Starts a new peak: VmHWM falls back to the current resident size.
void reset_peak_rss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct SETUP {
    std::vector<std::string> files;
    SETUP()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        for (const char* name : DEVICES) {
            const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
            std::vector<u8> payload(BITSTREAM_BYTES);
            u32 x = 0x12345678u ^ static_cast<u32>(files.size());
            for (u8& b : payload) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<u8>(x);
            }
            const auto image = PGMIO_SRAM_IMAGE::make(name, device->family(), device->jtag_info().first_idcode(),
                                                      std::move(payload), static_cast<u32>(BITSTREAM_BYTES * 8));
            const std::string path =
                bench_temp_path("sram_bench_" + std::string(name) + "_" + std::to_string(files.size()) + ".dsb");
            std::string error;
            if (!PGMIO_SRAM_FILE_WRITER::write(path, image, error))
                std::fprintf(stderr, "%s\n", error.c_str());
            files.push_back(path);
        }
    }
    ~SETUP()
    {
        for (const auto& f : files)
            std::remove(f.c_str());
    }
};

void BM_ConfigureThreeFpgas(benchmark::State& state)
{
    static SETUP setup;
    DORV_DRIVE_FAMILIES families = DORV_DRIVE_FAMILIES::builtin();
    families.set<DORV_SRAM_PORT>(&dorv_make_sram_port, &dorv_sram_serves);

    u64 tck = 0, round_trips = 0, scan_bits = 0, config_bits = 0, runs = 0, peak_rss = 0, model_bytes = 0;
    double seconds = 0, cpu_seconds = 0;
    BENCH_CPU_TALLY cpu;
    bool all_ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        dorv_progress_reset_for_tests();
        VB_BOARD board;
        std::vector<std::unique_ptr<VB_FPGA_SRAM_MODEL>> models;
        for (const char* name : DEVICES) {
            models.push_back(std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params(name)));
            board.add_device(*models.back());
        }
        board.log().set_enabled(false);
        SCX_HARDWARE_REGISTRATION hardware(7900, "USB-Vextor [USB-0]", board);
        DORV_PROGRAMMER programmer;
        programmer.set_hardware(hardware.id());
        programmer.set_drive_families(&families);
        PGM_CHAIN chain{DEVICES[0], DEVICES[1], DEVICES[2]};
        for (u32 i = 0; i < chain.size(); ++i) {
            chain[i]->set_operation_mask(PGM_OP_PROGRAM);
            chain[i]->m_file_path = FIO_PATH(setup.files[i]);
        }
        model_bytes = 0;
        for (const auto& m : models)
            model_bytes += m->configuration_memory().size();
        // What the set-up and earlier runs freed goes back to the system first, so that
        // the peak is the configuration's own.
        malloc_trim(0);
        reset_peak_rss();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        const BENCH_CPU_SPAN span(board.cpu_meter());
        const bool ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
        const BENCH_CPU_TIME thread_cpu = span.stop();
        cpu_seconds += process_cpu_seconds() - cpu_start;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        peak_rss = std::max(peak_rss, proc_status_bytes("VmHWM"));
        for (const auto& m : models)
            all_ok = all_ok && ok && m->user_mode();
        tck += board.counters().tck_cycles;
        round_trips += board.counters().round_trips;
        scan_bits += board.counters().bits_shifted;
        cpu.add(thread_cpu, board.counters().tck_cycles, board.counters().round_trips);
        config_bits += 3 * BITSTREAM_BYTES * 8;
        ++runs;
        state.ResumeTiming();
    }
    if (!all_ok)
        state.SkipWithError("a device was not configured");
    const double modeled = static_cast<double>(tck) / TCK_HZ + static_cast<double>(round_trips) * ROUND_TRIP_S;
    const double bound = static_cast<double>(config_bits) / TCK_HZ;
    const double scan_mbps = static_cast<double>(scan_bits) / 8 / 1e6 / cpu_seconds;
    state.counters["scan_MBps_wall"] = static_cast<double>(scan_bits) / 8 / 1e6 / seconds;
    state.counters["tck_per_config_bit"] = static_cast<double>(tck) / static_cast<double>(config_bits);
    state.counters["round_trips"] = static_cast<double>(round_trips) / static_cast<double>(runs);
    state.counters["modeled_fraction_of_tck_bound"] = bound / modeled;
    state.counters["scan_MBps"] = scan_mbps;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(scan_bits) / 8, cpu);
    state.counters["x_cable"] = scan_mbps * 1e6 / CABLE_BYTES_PER_S;
    set_cpu_over_modeled(state, cpu);
    u64 file_bytes = 0;
    for (const auto& f : setup.files)
        file_bytes += std::filesystem::file_size(f);
    constexpr double MB = 1024.0 * 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss) / MB;
    state.counters["peak_rss_goal_MB"] = static_cast<double>(model_bytes + file_bytes) / MB + 16;
}
BENCHMARK(BM_ConfigureThreeFpgas)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
