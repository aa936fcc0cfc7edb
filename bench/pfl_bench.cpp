// The parallel flash loader through the virtual board: a 128-Mbit x16 KELVO-style flash
// behind a loader node, a 1-MiB partition of data, JtagClock 30 MHz and a 125-us round
// trip on the board. Paths: word and buffered programming with loader version 6, the
// state machine of version 8. Reported per engage call:
//  - modeled_over_busy: board virtual time of erase + program (TCK time, delays and
//    round-trip latency) against the flash model's own busy time (goal <= 1.1);
//  - round_trips_per_KiB of the erase + program pass, and for the byte and the block
//    verify passes (verify_bytes_rt_per_KiB, verify_blocks_rt_per_KiB);
//  - tck_per_payload_bit: TCK cycles of the program pass per data bit programmed;
//  - with every busy time 0: board TCK per CPU second (goal >= 300 M, ten times a
//    30 MHz cable) and scan_MBps (scan data per CPU second).
// A programming run that leaves the flash different from the file is an error: a pulse
// shorter than the part's busy time loses words silently (the part ignores them).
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
#include "virtual_board/hub/pfl_loader_node.h"
#include "virtual_board/models/cfi_flash_model.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr u32 FLASH_MBIT = 128;
constexpr u64 FLASH_BYTES = u64(FLASH_MBIT) << 17;
constexpr u64 PARTITION_BYTES = 1024 * 1024;
constexpr u32 TCK_HZ = 30000000;
constexpr u64 ROUND_TRIP_NS = 125000;

VB_CFI_FLASH_PARAMS flash_params()
{
    VB_CFI_FLASH_PARAMS p;
    p.manufacturer = 0x89;
    p.device = 0x8901;  // the flash database's 128-Mbit part
    p.command_set = 1;
    p.size_log2 = 24;
    p.buffer_log2 = 6;
    p.regions = {{128, 128 * 1024}};
    // Typical times those of the flash database (64 us word, 256 us buffer).
    p.word_program_log2_us = 6;
    p.buffer_program_log2_us = 8;
    p.block_erase_log2_ms = 7;
    return p;
}

std::string write_file(const std::vector<u8>& image, u32 operations)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "HV5F30";
    file.options["pfl"] = 1;
    file.options["cfi_page"] = 0;
    auto& section = file.add_flash_section("CFI_128Mb", operations, image, FLASH_BYTES * 8);
    section.partitions.push_back({"data", 0, PARTITION_BYTES});
    const std::string path =
        bench_temp_path("pfl_bench.pgf");
    file.write(FIO_PATH(path));
    return path;
}

using RUN = BENCH_RUN;

// One engage over a fresh board; `prefill` programs the flash model first.
RUN run(u32 version, bool word_mode, u32 operations, double time_scale, const std::vector<u8>& image, bool prefill,
        bool block_verify)
{
    CFG_SCOPED_RESET settings;
    if (word_mode)
        cfg_set_value("PGM_FLASH_USE_WORD_PGM_MODE", "on");
    if (block_verify)
        cfg_set_user_ini_int_value(81, 1);
    BENCH_BOARD bench(TCK_HZ, ROUND_TRIP_NS);
    VB_BOARD& board = bench.board;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
    VB_CFI_FLASH flash(flash_params());
    flash.set_time_scale(time_scale);
    if (prefill)
        flash.set_bytes(0, std::vector<u8>(image.begin(), image.begin() + PARTITION_BYTES));
    VB_PFL_NODE_PARAMS np;
    np.version = version;
    np.address_bits = 23;
    np.fifo_words = 1024;
    VB_PFL_NODE node(np, {{&flash, nullptr}});
    fpga.hub().add_node(node);
    board.add_device(fpga);
    BENCH_PROGRAMMER host(7950, board);
    DORV_PROGRAMMER& programmer = host.programmer;
    PGM_CHAIN chain{"HV5F30"};
    const std::string path = write_file(image, operations);
    chain[0]->m_file_path = FIO_PATH(path);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0))
        return RUN{};
    RUN r = bench_engage(board, programmer, chain);
    r.busy_ns = flash.busy_ns_total();
    // A program pass must leave the file's data in the flash.
    if ((operations & PGM_OP_PROGRAM) != 0)
        r.ok = r.ok && flash.bytes(0, PARTITION_BYTES) == std::vector<u8>(image.begin(), image.begin() + PARTITION_BYTES);
    std::remove(path.c_str());
    return r;
}

std::vector<u8> image()
{
    std::vector<u8> data = bench_data(PARTITION_BYTES);
    data.resize(FLASH_BYTES, 0xFF);
    return data;
}

void BM_Pfl(benchmark::State& state, u32 version, bool word_mode)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    const std::vector<u8> data = image();
    const double kib = static_cast<double>(PARTITION_BYTES) / 1024;
    RUN program, fast, bytes, blocks;
    for (auto _ : state) {
        program = run(version, word_mode, PGM_OP_PROGRAM, 1.0, data, false, false);
        fast = run(version, word_mode, PGM_OP_PROGRAM, 0.0, data, false, false);
        bytes = run(version, word_mode, PGM_OP_VERIFY, 0.0, data, true, false);
        blocks = run(version, word_mode, PGM_OP_VERIFY, 0.0, data, true, true);
    }
    if (!program.ok || !fast.ok || !bytes.ok || !blocks.ok)
        state.SkipWithError("an engage call failed");
    state.counters["modeled_over_busy"] =
        static_cast<double>(program.virtual_ns) / static_cast<double>(std::max<u64>(program.busy_ns, 1));
    state.counters["round_trips_per_KiB"] = static_cast<double>(program.counters.round_trips) / kib;
    state.counters["tck_per_payload_bit"] =
        static_cast<double>(program.counters.tck_cycles) / static_cast<double>(PARTITION_BYTES * 8);
    state.counters["verify_bytes_rt_per_KiB"] = static_cast<double>(bytes.counters.round_trips) / kib;
    state.counters["verify_blocks_rt_per_KiB"] = static_cast<double>(blocks.counters.round_trips) / kib;
    state.counters["tck_per_cpu_second_M"] = static_cast<double>(fast.counters.tck_cycles) / fast.cpu_seconds / 1e6;
    state.counters["scan_MBps"] = static_cast<double>(fast.counters.bits_shifted) / 8 / 1e6 / fast.cpu_seconds;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.counters.bits_shifted) / 8, fast.thread_cpu);
    set_cpu_over_modeled_of_runs(state, program, fast, bytes, blocks);
}

BENCHMARK_CAPTURE(BM_Pfl, word_v6, 6, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Pfl, buffered_v6, 6, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Pfl, state_machine_v8, 8, false)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
