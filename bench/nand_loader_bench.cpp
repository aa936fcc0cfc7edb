// The NAND flash loader through the virtual board: 16 MiB erased, programmed and
// verified on a 128-Mbit small-page x8 part (the loader's own code on) and on a 1-Gbit
// large-page x8 part, JtagClock 30 MHz, 125 us per round trip. Reported per part:
//  - modeled_over_floor: board virtual time (TCK time, node delays, round trips)
//    against the floor: the NAND's own busy time plus the 30 MHz time of the node
//    scans (busy time cannot hide scans: the loader runs one NAND cycle at a time);
//  - tck_per_data_bit of the program pass (a data word costs one node data scan:
//    bus width + TAP moves + one idle clock);
//  - round_trips_per_KiB of erase + program and of verify;
//  - with every busy time 0: board TCK per CPU second and NAND data MB per CPU second.
#include "bench_data.h"
#include "bench_engage.h"
#include "bench_temp_path.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/npfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/nand_flash_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr u64 DATA_BYTES = 16ull * 1024 * 1024;
constexpr u32 TCK_HZ = 30000000;
constexpr u64 ROUND_TRIP_NS = 125000;
constexpr u32 ECC_SETTING = 83;


using RUN = BENCH_RUN;

// One engage over a fresh board.
RUN run(bool small_page, bool ecc, bool timed, u32 operations, const std::vector<u8>& image)
{
    CFG_SCOPED_RESET settings;
    if (ecc)
        cfg_set_user_ini_int_value(ECC_SETTING, 1);
    BENCH_BOARD bench(TCK_HZ, ROUND_TRIP_NS);
    VB_BOARD& board = bench.board;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
    VB_NAND_PARAMS params = small_page ? VB_NAND_PARAMS::small(128) : VB_NAND_PARAMS::large(1024);
    if (!timed)
        params.instant();
    VB_NAND_FLASH nand(params);
    // Reserved area above the data: 128 Mbit from 0x1000000 - 0x60000, 1 Gbit from 0x7800000.
    VB_NPFL_NODE_PARAMS np;
    np.rba_start_units = small_page ? (0x1000000 - 0x60000) >> 17 : 0x7800000 >> 17;
    VB_NPFL_NODE node(np, nand);
    fpga.hub().add_node(node);
    board.add_device(fpga);
    BENCH_PROGRAMMER host(7960, board);
    DORV_PROGRAMMER& programmer = host.programmer;
    PGM_CHAIN chain{"HV5F30"};
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "HV5F30";
    file.options["npfl"] = 1;
    const u64 size = small_page ? image.size() - 0x60000 : image.size();  // the small part's reserved area is its top
    file.add_flash_section(small_page ? "NAND_128Mb" : "NAND_1Gb", operations,
                           std::vector<u8>(image.begin(), image.begin() + size), size * 8);
    const std::string path =
        bench_temp_path("nand_bench.pgf");
    file.write(FIO_PATH(path));
    chain[0]->m_file_path = FIO_PATH(path);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0))
        return RUN{};
    RUN r = bench_engage(board, programmer, chain);
    r.busy_ns = nand.busy_ns_total();
    std::remove(path.c_str());
    return r;
}

void BM_Nand(benchmark::State& state, bool small_page, bool ecc, u64 data_bytes)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    const std::vector<u8> image = bench_data(data_bytes);
    const double kib = static_cast<double>(data_bytes) / 1024;
    RUN program, both, fast;
    for (auto _ : state) {
        program = run(small_page, ecc, true, PGM_OP_PROGRAM, image);
        both = run(small_page, ecc, true, PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
        fast = run(small_page, ecc, false, PGM_OP_PROGRAM, image);
    }
    if (!program.ok || !both.ok || !fast.ok)
        state.SkipWithError("an engage call failed");
    // The verify pass: the program-and-verify run less the program run.
    RUN verify;
    verify.virtual_ns = both.virtual_ns - program.virtual_ns;
    verify.busy_ns = both.busy_ns - program.busy_ns;
    verify.counters.tck_cycles = both.counters.tck_cycles - program.counters.tck_cycles;
    verify.counters.round_trips = both.counters.round_trips - program.counters.round_trips;
    auto floor = [](const RUN& r) {
        return static_cast<double>(r.busy_ns) + static_cast<double>(r.counters.tck_cycles) * 1e9 / TCK_HZ;
    };
    state.counters["modeled_over_floor"] = static_cast<double>(program.virtual_ns) / floor(program);
    state.counters["tck_per_data_bit"] =
        static_cast<double>(program.counters.tck_cycles) / static_cast<double>(data_bytes * 8);
    state.counters["round_trips_per_KiB"] = static_cast<double>(program.counters.round_trips) / kib;
    state.counters["verify_modeled_over_floor"] = static_cast<double>(verify.virtual_ns) / floor(verify);
    state.counters["verify_rt_per_KiB"] = static_cast<double>(verify.counters.round_trips) / kib;
    state.counters["tck_per_cpu_second_M"] = static_cast<double>(fast.counters.tck_cycles) / fast.cpu_seconds / 1e6;
    state.counters["nand_MBps"] = static_cast<double>(data_bytes) / 1e6 / fast.cpu_seconds;
    set_engine_rate(state, "engine_nand_MBps", static_cast<double>(data_bytes), fast.thread_cpu);
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.counters.bits_shifted) / 8, fast.thread_cpu);
    set_cpu_over_modeled_of_runs(state, program, both, fast);
}

BENCHMARK_CAPTURE(BM_Nand, small_page_x8_code_on, true, true, DATA_BYTES)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Nand, large_page_x8, false, false, DATA_BYTES)->Unit(benchmark::kMillisecond)->Iterations(1);
// A small case for instruction-count profiles.
BENCHMARK_CAPTURE(BM_Nand, profile_large_page_x8_256KiB, false, false, 256 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
