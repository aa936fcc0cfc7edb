// The serial flash loader programming a 16-MB image into a 128-Mbit flash behind an
// FPGA, through the virtual board at 30 MHz TCK with 125 us per client round trip,
// default settings (sector-mode erase and program, CRC verify). Reported per run:
//  - modeled_over_busy: the board's time for the whole operation against the flash's
//    own erase + program busy time (goal <= 1.1 for the speed-mode loader);
//  - tck_per_payload_bit: TCK cycles while programming per image bit (goal <= 1.15);
//  - rt_per_KiB_erase / _program / _verify: client round trips per KiB of image;
//  - scan_MBps: scan data through the board per CPU second with the flash's busy
//    times at zero (goal >= 37.5 MB/s, ten times a 30 MHz cable);
//  - modeled_over_busy and scan_MBps for the enhanced and legacy loaders too (bulk
//    erase, page program with the static wait; no goals; their phase figures are 0).
#include "bench_data.h"
#include "bench_engage.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "base_settings/cfg_settings.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/vb_sfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>


namespace {

constexpr u32 TCK_HZ = 30000000;
constexpr u64 ROUND_TRIP_NS = 125000;
constexpr u64 IMAGE_BYTES = 16u << 20;
constexpr double KIB = 1024.0;

// The image file, written once.
struct IMAGE_FILE {
    std::string path;
    IMAGE_FILE()
    {
        std::vector<u8> image = bench_data(IMAGE_BYTES);
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = "HV5F30";
        file.options["sfl"] = 1;
        file.add_flash_section("ASC-S128", PGM_OP_PROGRAM | PGM_OP_VERIFY, std::move(image), IMAGE_BYTES * 8);
        path = bench_temp_path("sfl_bench.pgf");
        file.write(FIO_PATH(path));
    }
    ~IMAGE_FILE() { std::filesystem::remove(path); }
};

struct PHASES {
    u64 erase_rt = 0, program_rt = 0, verify_rt = 0;
    u64 program_tck = 0;
};

struct RUN {
    bool ok = false;
    double board_s = 0, busy_s = 0, cpu_s = 0;
    u64 bits_shifted = 0;
    PHASES phases;
    BENCH_CPU_TALLY cpu;
};

RUN run_once(const IMAGE_FILE& file, u32 version, u32 time_percent)
{
    RUN r;
    dorv_progress_reset_for_tests();
    PGMDEV_DEV_INFO_MANAGER::install();
    VB_BOARD board;
    board.parameters().set("JtagClock", TCK_HZ);
    board.set_round_trip_latency_ns(ROUND_TRIP_NS);
    board.log().set_enabled(false);
    VB_FPGA_SRAM_PARAMS fpga_params = vb_sram_fpga_params("HV5F30");
    fpga_params.config_bits = 1024;
    VB_FPGA_SRAM_MODEL fpga(fpga_params);
    VB_SFL_LOADER_PARAMS params;
    params.version = version;
    VB_SFL_LOADER_NODE loader(params);
    VB_SPI_NOR_FLASH flash(spi_nor_variant("VANQS128"));
    flash.set_time_scale_percent(time_percent);
    fpga.hub().add_node(loader);
    loader.attach_flash(0, flash);
    board.add_device(fpga);

    // Phase marks from the loader's instructions: sector erase, page stream, read stream.
    enum { NONE, ERASE, PROGRAM, VERIFY } phase = NONE;
    u64 mark_rt = 0, mark_tck = 0;
    auto close = [&] {
        const u64 rt = board.counters().round_trips - mark_rt;
        if (phase == ERASE)
            r.phases.erase_rt += rt;
        if (phase == PROGRAM) {
            r.phases.program_rt += rt;
            r.phases.program_tck += board.counters().tck_cycles - mark_tck;
        }
        if (phase == VERIFY)
            r.phases.verify_rt += rt;
        mark_rt = board.counters().round_trips;
        mark_tck = board.counters().tck_cycles;
    };
    const bool legacy_or_enhanced = version < 2;
    loader.set_instruction_listener([&](u32 instruction) {
        const bool erase = instruction == 0x400 && phase == NONE;
        const bool program = (instruction == 0x041 || (legacy_or_enhanced && (instruction == 0x004 || instruction == 8))) &&
                             phase == ERASE;
        const bool verify = (instruction == 0x009 || (legacy_or_enhanced && instruction == 0x080)) && phase == PROGRAM;
        if (erase || program || verify) {
            close();
            phase = erase ? ERASE : program ? PROGRAM : VERIFY;
        }
    });
    SCX_HARDWARE_REGISTRATION hardware(7950 + version, "USB-Vextor [USB-0]", board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    PGM_CHAIN chain{"HV5F30"};
    chain[0]->m_file_path = FIO_PATH(file.path);
    PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);
    cfg_set_user_ini_int_value(81, 1);
    if (legacy_or_enhanced)
        cfg_set_value("PGM_SFL_POLL_STATUS", "off");  // the static wait, as the speed-mode road
    const double cpu = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    r.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    r.cpu_s = process_cpu_seconds() - cpu;
    r.cpu.add(span.stop(), board.counters().tck_cycles, board.counters().round_trips);
    close();
    cfg_reset();
    r.board_s = static_cast<double>(board.now_ns()) / 1e9;
    r.busy_s = static_cast<double>(flash.counters().erase_busy_ns + flash.counters().program_busy_ns) / 1e9;
    r.bits_shifted = board.counters().bits_shifted;
    return r;
}

void report(benchmark::State& state, const RUN& timed, const RUN& fast)
{
    if (!timed.ok || !fast.ok)
        state.SkipWithError("the operation failed");
    state.counters["modeled_over_busy"] = timed.board_s / timed.busy_s;
    state.counters["tck_per_payload_bit"] = static_cast<double>(timed.phases.program_tck) / (IMAGE_BYTES * 8.0);
    state.counters["rt_per_KiB_erase"] = timed.phases.erase_rt / (IMAGE_BYTES / KIB);
    state.counters["rt_per_KiB_program"] = timed.phases.program_rt / (IMAGE_BYTES / KIB);
    state.counters["rt_per_KiB_verify"] = timed.phases.verify_rt / (IMAGE_BYTES / KIB);
    state.counters["board_s"] = timed.board_s;
    state.counters["busy_s"] = timed.busy_s;
    state.counters["scan_MBps"] = static_cast<double>(fast.bits_shifted) / 8 / 1e6 / fast.cpu_s;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.bits_shifted) / 8, fast.cpu);
    BENCH_CPU_TALLY cpu = timed.cpu;
    cpu.add(fast.cpu);
    set_cpu_over_modeled(state, cpu);
}

void BM_SflProgram(benchmark::State& state)
{
    static IMAGE_FILE file;
    const u32 version = static_cast<u32>(state.range(0));
    RUN timed, fast;
    for (auto _ : state) {
        timed = run_once(file, version, 100);
        fast = run_once(file, version, 0);
    }
    report(state, timed, fast);
}
// Speed mode (2) with goals; enhanced (1) and legacy (0) without.
BENCHMARK(BM_SflProgram)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
