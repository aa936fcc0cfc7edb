// Partial reconfiguration of a region through the PR controller node of an FPGA's
// debug hub, on the virtual board. Reported per engage call:
//  - tck_per_payload_bit: board TCK cycles per bit of the PR stream, and
//    tck_per_word_vs_scan: TCK per 16-bit word against the cost of one 16-bit DR scan
//    from Run-Test/Idle back to it (16 shifts + 5 state moves); 1 = nothing but the scans;
//  - round_trips for the 4 MB stream and for a 1 MB one (independent of the length);
//  - modeled_fraction_of_tck_bound: the scans' TCK at 30 MHz against the modeled time
//    (TCK at 30 MHz plus 125 us per round trip);
//  - board_MTCK_per_cpu_s and x_cable: board TCK per CPU second of the process, and
//    against a 30 MHz cable;
//  - enhanced_round_trips_per_KiB: round trips per KiB of an enhanced-compressed stream
//    (the controller's FIFO is waited for every 32 words);
//  - key_round_trips: round trips of one key-programming engage (a volatile and a
//    non-volatile key of a family-1 device; no goal).
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_pr_bitstream.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_key_store_params.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/vb_pr_ip_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr double TCK_HZ = 30e6;
constexpr double ROUND_TRIP_S = 125e-6;
constexpr double WORD_SCAN_TCK = 16 + 5;
const char* const DEVICE = "HX1G280";

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct RUN {
    bool ok = false;
    u64 words = 0;
    u64 tck = 0;
    u64 round_trips = 0;
    double cpu_seconds = 0;
    BENCH_CPU_TIME thread_cpu_seconds;
};

RUN run_stream(u64 payload_words, bool enhanced)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    PGMIO_PR_BITSTREAM::FRAME frame;
    frame.payload.resize(payload_words);
    u32 x = 0x2468ACE1u;
    for (u16& w : frame.payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        w = static_cast<u16>(x);
    }
    const std::vector<u16> words = PGMIO_PR_BITSTREAM::build({frame}, enhanced);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = DEVICE;
    file.operation_mask = PGM_OP_PROGRAM;
    file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_PR, PGMIO_PR_BITSTREAM::to_bytes(words),
                          static_cast<u64>(words.size()) * 16);
    const std::string path = bench_temp_path("pr_stream_bench.pgf");
    file.write(FIO_PATH(path));

    VB_BOARD board;
    board.log().set_enabled(false);
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params(DEVICE));
    VB_PR_IP_PARAMS p;
    p.region_bits = payload_words * 16;
    fpga.hub().emplace_node<VB_PR_IP_NODE>(
        p, [&fpga](u64 offset, const u8* bits, u64 n) { fpga.write_configuration_bits(offset, bits, n); });
    board.add_device(fpga);
    SCX_HARDWARE_REGISTRATION hardware(7950, "USB-Vextor [PR]", board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    PGM_CHAIN chain{DEVICE};
    chain[0]->m_file_path = FIO_PATH(path);
    PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);

    RUN r;
    const double cpu_start = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    r.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    r.thread_cpu_seconds = span.stop();
    r.cpu_seconds = process_cpu_seconds() - cpu_start;
    r.words = words.size();
    r.tck = board.counters().tck_cycles;
    r.round_trips = board.counters().round_trips;
    std::remove(path.c_str());
    return r;
}

void BM_PlainPrStream4MB(benchmark::State& state)
{
    RUN big, small;
    for (auto _ : state) {
        big = run_stream(2u * 1024 * 1024, false);
        state.PauseTiming();
        small = run_stream(512u * 1024, false);
        state.ResumeTiming();
    }
    if (!big.ok || !small.ok)
        state.SkipWithError("the PR operation failed");
    const double payload_bits = static_cast<double>(big.words) * 16;
    state.counters["tck_per_payload_bit"] = static_cast<double>(big.tck) / payload_bits;
    state.counters["tck_per_word_vs_scan"] = static_cast<double>(big.tck) / static_cast<double>(big.words) / WORD_SCAN_TCK;
    state.counters["round_trips_4MB"] = static_cast<double>(big.round_trips);
    state.counters["round_trips_1MB"] = static_cast<double>(small.round_trips);
    const double scans_bound = static_cast<double>(big.words) * WORD_SCAN_TCK / TCK_HZ;
    const double modeled = static_cast<double>(big.tck) / TCK_HZ + static_cast<double>(big.round_trips) * ROUND_TRIP_S;
    state.counters["modeled_fraction_of_tck_bound"] = scans_bound / modeled;
    const double tck_per_cpu_s = static_cast<double>(big.tck) / big.cpu_seconds;
    state.counters["board_MTCK_per_cpu_s"] = tck_per_cpu_s / 1e6;
    state.counters["x_cable"] = tck_per_cpu_s / TCK_HZ;
    BENCH_CPU_TALLY cpu;
    cpu.add(big.thread_cpu_seconds, big.tck, big.round_trips);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_PlainPrStream4MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EnhancedPrStream(benchmark::State& state)
{
    RUN r;
    for (auto _ : state)
        r = run_stream(128u * 1024, true);
    if (!r.ok)
        state.SkipWithError("the PR operation failed");
    state.counters["enhanced_round_trips_per_KiB"] =
        static_cast<double>(r.round_trips) / (static_cast<double>(r.words) * 2 / 1024);
}
BENCHMARK(BM_EnhancedPrStream)->Unit(benchmark::kMillisecond)->Iterations(1);

u64 key_round_trips(bool volatile_key)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    const char* device = "BX1A10";
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = device;
    file.operation_mask = PGM_OP_PROGRAM;
    file.options["key_programming"] = 1;
    file.options["key_flags"] = volatile_key ? 1 : 0;
    file.options["tck_freq"] = 10000000;
    file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY, std::vector<u8>(32, 0x6B), 256);
    const std::string path = bench_temp_path("pr_stream_bench_key.pgf");
    file.write(FIO_PATH(path));
    VB_BOARD board;
    board.log().set_enabled(false);
    VB_FPGA_SRAM_MODEL fpga(vb_key_fpga_params(device));
    VB_KEY_STORE store(vb_key_store_params(device));
    fpga.attach_key_store(&store);
    board.add_device(fpga);
    SCX_HARDWARE_REGISTRATION hardware(7951, "USB-Vextor [KEY]", board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    PGM_CHAIN chain{device};
    chain[0]->m_file_path = FIO_PATH(path);
    PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);
    const bool ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    std::remove(path.c_str());
    return ok ? board.counters().round_trips : 0;
}

void BM_KeyProgramming(benchmark::State& state)
{
    u64 volatile_trips = 0, nv_trips = 0;
    for (auto _ : state) {
        volatile_trips = key_round_trips(true);
        nv_trips = key_round_trips(false);
    }
    if (volatile_trips == 0 || nv_trips == 0)
        state.SkipWithError("key programming failed");
    state.counters["key_round_trips_volatile"] = static_cast<double>(volatile_trips);
    state.counters["key_round_trips_nv"] = static_cast<double>(nv_trips);
}
BENCHMARK(BM_KeyProgramming)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
