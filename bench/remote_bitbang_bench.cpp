// One FPGA of 16 Mbit beside one bypassed device, configured by different roads in
// one run, one row each:
//  (a) a_svf_player: the tests' own SVF player replays our generated SVF file through
//      the board's remote_bitbang server;
//  (b) b_engine_remote_bitbang: our engine (engage) through the client's remote_bitbang
//      cable to the same server;
//  (c) c_engine_in_process: our engine (engage) on the in-process board.
// Counters per row (one configuration each):
//  - wall_ms: wall time of the configuration (also the row's time: manual timing, the
//    board's and the files' set-up left out);
//  - protocol_bytes_per_tck: remote_bitbang bytes the server handled per TCK cycle of
//    the board (server roads only);
//  - round_trips: batches of 'R' answers the server sent (the client waited for each),
//    or the JTAG client's round trips in process;
//  - cable_round_trips: the waits for answers the remote_bitbang cable counted (b);
//  - tck_per_config_bit: TCK cycles of the board per configuration bit;
//  - x_svf_player_wall: the row's wall time against road (a)'s in the same run;
//  - cpu_over_modeled: the CPU time of the thread that plays or engages against the
//    modeled cable time of the row's TCK cycles and round trips (on the server roads the
//    board runs in the server's thread, so its share is not in the figure; in process
//    it is, and board_/engine_cpu_over_modeled split it).
// A row fails when the FPGA does not end in user mode holding the file's bits.
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "base_messages/msg_sink.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_cable.h"
#include "tests/support/svf_player.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr u64 CONFIG_BITS = 16u << 20;
constexpr const char* FPGA = "HV5F160";  // its configuration length is CONFIG_BITS
constexpr const char* BYPASSED = "GEN-X8";
constexpr u32 HARDWARE_ID = 7950;

u32 idcode_of(const char* name) { return PGM_DEVICE_INDEX::lookup_device(name)->jtag_info().first_idcode(); }

// The bitstream file and the SVF file generated from it, made once per run.
struct FILES {
    std::filesystem::path dir;
    std::string bitstream, svf;
    std::vector<u8> payload;
    std::string error;

    FILES()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dir = bench_temp_path("remote_bitbang_bench");
        std::filesystem::create_directories(dir);
        bitstream = (dir / "fpga.dsb").string();
        svf = (dir / "chain.svf").string();
        payload.resize(CONFIG_BITS / 8);
        u32 x = 0x2468ACE1u;
        for (u8& b : payload) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<u8>(x);
        }
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(FPGA);
        if (!PGMIO_SRAM_FILE_WRITER::write(bitstream,
                                           PGMIO_SRAM_IMAGE::make(FPGA, device->family(), idcode_of(FPGA), payload,
                                                                  static_cast<u32>(CONFIG_BITS)),
                                           error))
            return;
        PGM_CHAIN chain = selected_chain();
        DORV_PROGRAMMER programmer;
        if (!programmer.generate_svf_files(chain.get(), FIO_PATH(svf), -1, true, "", 0))
            error = "the SVF file was not generated";
    }
    ~FILES()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The FPGA (TDI side) with its file, then the bypassed device.
    PGM_CHAIN selected_chain() const
    {
        PGM_CHAIN chain{FPGA, BYPASSED};
        chain[0]->m_file_path = FIO_PATH(bitstream);
        chain[0]->m_selected = 1;
        chain[0]->set_operation_mask(PGM_OP_PROGRAM);
        PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                                0);
        return chain;
    }
};

// The board of every road, built fresh for each configuration.
struct RIG {
    RIG() : fpga(vb_sram_fpga_params(FPGA))
    {
        board.add_device(fpga);
        board.add_basic_device(BYPASSED, 8, idcode_of(BYPASSED));
        board.log().set_enabled(false);
    }
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga;
};

struct ROAD_RESULT {
    bool ok = false;
    double wall_s = 0;
    std::optional<u64> protocol_bytes;  // server roads
    u64 round_trips = 0;
    std::optional<u64> cable_round_trips;  // the client's remote_bitbang cable
    BENCH_CPU_TIME thread_cpu;  // the playing or engaging thread's own (the board's share in process)
};

using ROAD = ROAD_RESULT (*)(const FILES&, RIG&);

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ROAD_RESULT svf_player(const FILES& files, RIG& rig)
{
    ROAD_RESULT r;
    VB_REMOTE_BITBANG_SERVER server(rig.board);
    if (!server.start()) return r;
    const auto start = std::chrono::steady_clock::now();
    const BENCH_CPU_SPAN span;
    const SVF_PLAY_RESULT run = svf_play(server.port(), files.svf);
    r.thread_cpu = span.stop();
    r.wall_s = seconds_since(start);
    server.stop();
    r.ok = run.ok;
    if (!r.ok) std::fprintf(stderr, "%s\n", run.error.c_str());
    r.protocol_bytes = server.bytes_handled();
    r.round_trips = server.round_trips();
    return r;
}

ROAD_RESULT engine_in_process(const FILES& files, RIG& rig)
{
    ROAD_RESULT r;
    dorv_progress_reset_for_tests();
    SCX_HARDWARE_REGISTRATION hardware(HARDWARE_ID, "USB-Vextor [USB-0]", rig.board);
    DORV_PROGRAMMER programmer;
    if (!programmer.set_hardware(hardware.id())) return r;
    PGM_CHAIN chain = files.selected_chain();
    // The messages are kept off the table, and printed when the road fails.
    std::vector<std::string> messages;
    MSG_SINK previous = msg_set_sink([&](const MSG_RECORD& m) { messages.push_back(m.text); });
    const auto start = std::chrono::steady_clock::now();
    const BENCH_CPU_SPAN span(rig.board.cpu_meter());
    r.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    r.thread_cpu = span.stop();
    r.wall_s = seconds_since(start);
    msg_set_sink(std::move(previous));
    if (!r.ok)
        for (const std::string& m : messages) std::fprintf(stderr, "%s\n", m.c_str());
    r.round_trips = rig.board.counters().round_trips;
    return r;
}

ROAD_RESULT engine_remote_bitbang(const FILES& files, RIG& rig)
{
    ROAD_RESULT r;
    VB_REMOTE_BITBANG_SERVER server(rig.board);
    if (!server.start()) return r;
    dorv_progress_reset_for_tests();
    std::vector<std::string> messages;
    MSG_SINK previous = msg_set_sink([&](const MSG_RECORD& m) { messages.push_back(m.text); });
    const auto start = std::chrono::steady_clock::now();
    const BENCH_CPU_SPAN span;
    const std::string name = "remote_bitbang 127.0.0.1:" + std::to_string(server.port());
    if (scx_register_hardware(HARDWARE_ID, name.c_str(), nullptr) == SCX_OK) {
        DORV_PROGRAMMER programmer;
        PGM_CHAIN chain = files.selected_chain();
        r.ok = programmer.set_hardware(HARDWARE_ID) && programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
        if (const SCX_CABLE* cable = scx_cable_of(HARDWARE_ID)) r.cable_round_trips = cable->client_counters().round_trips;
        scx_unregister_hardware(HARDWARE_ID);
    }
    r.thread_cpu = span.stop();
    r.wall_s = seconds_since(start);
    msg_set_sink(std::move(previous));
    server.stop();
    if (!r.ok)
        for (const std::string& m : messages) std::fprintf(stderr, "%s\n", m.c_str());
    r.protocol_bytes = server.bytes_handled();
    r.round_trips = server.round_trips();
    return r;
}

// Road (a)'s wall time per configuration, for the other rows' ratio.
std::optional<double> player_wall_s;

void BM_SixteenMegabitFpga(benchmark::State& state, ROAD road, bool is_player)
{
    static const FILES files;
    if (!files.error.empty()) {
        state.SkipWithError(files.error.c_str());
        return;
    }
    double wall_s = 0;
    u64 tck = 0, round_trips = 0, protocol_bytes = 0, runs = 0, cable_round_trips = 0;
    bool ok = true, has_protocol = false, has_cable = false;
    BENCH_CPU_TALLY cpu;
    for (auto _ : state) {
        RIG rig;
        const ROAD_RESULT r = road(files, rig);
        state.SetIterationTime(r.wall_s);
        ok = ok && r.ok && rig.fpga.user_mode() && rig.fpga.configuration_memory() == files.payload;
        wall_s += r.wall_s;
        cpu.add(r.thread_cpu, rig.board.counters().tck_cycles, r.round_trips);
        tck += rig.board.counters().tck_cycles;
        round_trips += r.round_trips;
        has_cable = r.cable_round_trips.has_value();
        cable_round_trips += r.cable_round_trips.value_or(0);
        has_protocol = r.protocol_bytes.has_value();
        protocol_bytes += r.protocol_bytes.value_or(0);
        ++runs;
    }
    if (!ok) {
        state.SkipWithError("the FPGA does not hold the file's bits");
        return;
    }
    const double per_run_wall_s = wall_s / static_cast<double>(runs);
    if (is_player) player_wall_s = per_run_wall_s;
    state.counters["wall_ms"] = per_run_wall_s * 1e3;
    if (has_protocol)
        state.counters["protocol_bytes_per_tck"] = static_cast<double>(protocol_bytes) / static_cast<double>(tck);
    state.counters["round_trips"] = static_cast<double>(round_trips) / static_cast<double>(runs);
    if (has_cable) state.counters["cable_round_trips"] = static_cast<double>(cable_round_trips) / static_cast<double>(runs);
    state.counters["tck_per_config_bit"] =
        static_cast<double>(tck) / static_cast<double>(runs) / static_cast<double>(CONFIG_BITS);
    if (player_wall_s) state.counters["x_svf_player_wall"] = per_run_wall_s / *player_wall_s;
    set_cpu_over_modeled(state, cpu);
}

// Rows run in this order; (a) first, so the others can be set against it.
BENCHMARK_CAPTURE(BM_SixteenMegabitFpga, a_svf_player, &svf_player, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_SixteenMegabitFpga, b_engine_remote_bitbang, &engine_remote_bitbang, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_SixteenMegabitFpga, c_engine_in_process, &engine_in_process, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
