// The quad-SPI flash loader writing a 256-Mbit image through the virtual board at
// 30 MHz TCK with 125 us per client round trip: (a) two 128-Mbit flashes of maker
// 0xC2 in parallel, (b) one 256-Mbit part of maker 0x20 with 32-bit addresses. The
// flashes' busy times equal their table row's page time (the static wait) and stay
// within its erase times. Reported per configuration:
//  - modeled_over_busy: board time of erase + program against the flashes' erase +
//    program busy time (goal <= 1.1);
//  - rt_per_page_program: client round trips per page while programming (goal <= 1);
//  - tck_per_payload_bit: TCK cycles while programming per image bit, and
//    tck_over_prescribed: that against the page-transfer scans the loader protocol
//    prescribes (268-bit chunks, the extra empty chunk, the write-enable word, the
//    node instruction loads), each costed as the hub library scans it on the board
//    (goal within 5 %);
//  - rt_per_KiB_erase / _program / _verify_standard / _verify_on_chip;
//  - scan_MBps: scan data through the board per CPU second with the busy times at
//    zero (goal >= 37.5 MB/s).
#include "bench_data.h"
#include "bench_engage.h"
#include "tests/support/rig_temp_file.h"

#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_jtagapi/japi.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/vb_qpfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>


namespace {

constexpr u32 TCK_HZ = 30000000;
constexpr u64 ROUND_TRIP_NS = 125000;
constexpr u64 IMAGE_BYTES = 32u << 20;
constexpr double KIB = 1024.0;
constexpr u32 EP = PGM_OP_ERASE | PGM_OP_PROGRAM;

struct CONFIG {
    const char* part;
    u32 flashes;
    u32 time_percent;  // the part's page time scaled to its row's
    u32 address_bytes;
};
constexpr CONFIG CONFIGS[] = {{"QNOR-C2-128", 2, 200, 3}, {"VANQQ256", 1, 100, 4}};

// The file is removed when the returned object goes (the bench keeps it to the end).
std::unique_ptr<RIG_TEMP_FILE> write_file(u32 operations)
{
    std::vector<u8> image = bench_data(IMAGE_BYTES);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "HV5F30";
    file.options["qpfl"] = 1;
    file.add_flash_section("QSPI_256Mb", operations, std::move(image), IMAGE_BYTES * 8);
    auto file_path = std::make_unique<RIG_TEMP_FILE>("qpfl_bench_" + std::to_string(operations));
    file.write(FIO_PATH(file_path->path()));
    return file_path;
}

struct RUN {
    bool ok = false;
    double erase_program_s = 0, busy_s = 0, cpu_s = 0;
    u64 erase_rt = 0, program_rt = 0, program_tck = 0, verify_standard_rt = 0, verify_on_chip_rt = 0;
    u64 bits_shifted = 0;
    BENCH_CPU_TALLY cpu;  // the erase-and-program engage
    double ir_tck = 0, dr49_tck = 0, dr268_tck = 0;  // the hub's cost of one node scan
};

// TCK cycles of one node instruction load and one node data scan of 49 and 268 bits
// through the hub library, measured on the board over 256 of each.
void calibrate(VB_BOARD& board, SCX_CHAIN* chain, RUN& r)
{
    u32 hub = 0, node = 0;
    if (JAPI::open_sld_node(chain, &hub, &node, 0, 1, 11, true, false) != SLD_OK)
        return;
    constexpr u32 N = 256;
    std::vector<u8> bits(34, 0);
    auto cost = [&](const std::function<void()>& one) {
        sld_node_flush(node);
        const u64 before = board.counters().tck_cycles;
        for (u32 i = 0; i < N; ++i)
            one();
        sld_node_flush(node);
        return static_cast<double>(board.counters().tck_cycles - before) / N;
    };
    r.ir_tck = cost([&] { sld_node_access_ir(node, 255, nullptr, 0); });
    r.dr49_tck = cost([&] { sld_node_access_dr(node, 49, bits.data(), nullptr, 0); });
    r.dr268_tck = cost([&] { sld_node_access_dr(node, 268, bits.data(), nullptr, 0); });
    sld_node_unlock(node);
    sld_node_close(node);
    sld_hub_close(hub);
}

RUN run(const CONFIG& c, u32 time_percent, bool verify, const std::string& ep_file, const std::string& v_file)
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
    VB_QPFL_LOADER_NODE loader;
    std::vector<std::unique_ptr<VB_SPI_NOR_FLASH>> flashes;
    for (u32 i = 0; i < c.flashes; ++i) {
        flashes.push_back(std::make_unique<VB_SPI_NOR_FLASH>(spi_nor_variant(c.part)));
        flashes.back()->set_time_scale_percent(time_percent);
        loader.attach_flash(*flashes.back());
    }
    fpga.hub().add_node(loader);
    board.add_device(fpga);

    // The first page transfer ends the erase phase.
    bool programming = false;
    u64 mark_rt = 0, mark_tck = 0, mark_ns = 0;
    loader.set_instruction_listener([&](u32 instruction) {
        if (!programming && instruction == 8) {
            programming = true;
            mark_rt = board.counters().round_trips;
            mark_tck = board.counters().tck_cycles;
        }
    });
    SCX_HARDWARE_REGISTRATION hardware(7990 + c.flashes, "USB-Vextor [USB-0]", board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    // The files are read before the clock starts.
    auto chain_of = [](const std::string& path) {
        auto chain = std::make_unique<PGM_CHAIN>(std::vector<std::string>{"HV5F30"});
        (*chain)[0]->m_file_path = FIO_PATH(path);
        PGM_CHAIN_ELEMENT::create_chain_element((*chain)[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                false, 0);
        return chain;
    };
    auto engage = [&](PGM_CHAIN& chain) { return programmer.engage(PGM_JTAG, chain.get(), false, nullptr); };
    const auto ep_chain = chain_of(ep_file);
    const double cpu = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    r.ok = engage(*ep_chain);
    r.cpu_s = process_cpu_seconds() - cpu;
    r.cpu.add(span.stop(), board.counters().tck_cycles, board.counters().round_trips);
    mark_ns = board.now_ns();
    r.erase_program_s = static_cast<double>(mark_ns) / 1e9;
    r.erase_rt = mark_rt;
    r.program_rt = board.counters().round_trips - mark_rt;
    r.program_tck = board.counters().tck_cycles - mark_tck;
    r.bits_shifted = board.counters().bits_shifted;
    for (const auto& f : flashes)
        r.busy_s = std::max(r.busy_s, static_cast<double>(f->counters().erase_busy_ns + f->counters().program_busy_ns) / 1e9);
    if (verify) {
        calibrate(board, hardware.chain(), r);
        for (bool on_chip : {false, true}) {
            const u64 before = board.counters().round_trips;
            if (on_chip)
                cfg_set_user_ini_int_value(81, 1);
            const auto v_chain = chain_of(v_file);
            r.ok = engage(*v_chain) && r.ok;
            cfg_reset();
            (on_chip ? r.verify_on_chip_rt : r.verify_standard_rt) = board.counters().round_trips - before;
        }
    }
    return r;
}

void BM_QpflProgram(benchmark::State& state)
{
    static const std::unique_ptr<RIG_TEMP_FILE> ep = write_file(EP);
    static const std::unique_ptr<RIG_TEMP_FILE> v = write_file(PGM_OP_VERIFY);
    const std::string& ep_file = ep->path();
    const std::string& v_file = v->path();
    const CONFIG& c = CONFIGS[state.range(0)];
    RUN timed, fast;
    for (auto _ : state) {
        timed = run(c, c.time_percent, true, ep_file, v_file);
        fast = run(c, 0, false, ep_file, v_file);
    }
    if (!timed.ok || !fast.ok)
        state.SkipWithError("the operation failed");
    const double pages = static_cast<double>(IMAGE_BYTES) / (256.0 * c.flashes);
    // The scans the protocol prescribes per page: the write-enable word (IR 2, 49
    // bits, IR 3), IR 8, the chunks, IR 24 and the empty chunk.
    const u32 bytes = 1 + c.address_bytes + 256 * c.flashes;
    const u32 chunks = (bytes + 32) / 33;
    const double prescribed = 4 * timed.ir_tck + timed.dr49_tck + (chunks + 1) * timed.dr268_tck;
    state.counters["modeled_over_busy"] = timed.erase_program_s / timed.busy_s;
    state.counters["erase_program_s"] = timed.erase_program_s;
    state.counters["busy_s"] = timed.busy_s;
    state.counters["rt_per_page_program"] = timed.program_rt / pages;
    state.counters["tck_per_payload_bit"] = timed.program_tck / (IMAGE_BYTES * 8.0);
    state.counters["tck_over_prescribed"] = timed.program_tck / (pages * prescribed);
    state.counters["rt_per_KiB_erase"] = timed.erase_rt / (IMAGE_BYTES / KIB);
    state.counters["rt_per_KiB_program"] = timed.program_rt / (IMAGE_BYTES / KIB);
    state.counters["rt_per_KiB_verify_standard"] = timed.verify_standard_rt / (IMAGE_BYTES / KIB);
    state.counters["rt_per_KiB_verify_on_chip"] = timed.verify_on_chip_rt / (IMAGE_BYTES / KIB);
    state.counters["scan_MBps"] = static_cast<double>(fast.bits_shifted) / 8 / 1e6 / fast.cpu_s;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.bits_shifted) / 8, fast.cpu);
    BENCH_CPU_TALLY cpu = timed.cpu;
    cpu.add(fast.cpu);
    set_cpu_over_modeled(state, cpu);
}
// 0: two 128-Mbit flashes of maker 0xC2; 1: one 256-Mbit 32-bit part of maker 0x20.
BENCHMARK(BM_QpflProgram)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
