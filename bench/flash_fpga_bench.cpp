// A ZELM 10 flash FPGA over the virtual board: the full flash image of the larger part,
// program + verify through in-system programming in one engage call. JtagClock 30 MHz
// and a round-trip latency of 125 us (a cable's), so the board's virtual time is what a
// cable would take. Reported per engage call:
//  - modeled_over_busy: the board's virtual time against the model's own erase and
//    program busy time (350 ms per erase, 320 us per word programmed);
//  - tck_per_payload_bit: TCK cycles per bit of the image;
//  - round_trips_per_KiB: client round trips per KiB of image (program + verify);
//  - with busy times 0 (no latency): scan_MBps of shifted bits per second of process
//    CPU time, and client_calls_per_word (the engine's calls per word written or read).
// The speed-mode row programs the same image through the on-chip flash IP (hub node 24)
// of a design carried in the file; its busy time adds the IP's own Run-Test/Idle clocks
// (each burst's and each block erase's). Its plain figures cover the whole engage call
// (the nested configuration and the ISP set-up and final pass included); the loop_
// figures cover the burst loop alone, between its first and last progress report.
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "scan_client/scan_client.h"
#include "base_general/gen_clock.h"
#include "virtual_board/vb_board_clock.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/zelm10_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* DEVICE = "ZL10-M16";
// Its flash layout (data sheet): byte starts and sizes of UFM1..CFM0, the ICB, the done words.
constexpr u32 START[7] = {0, 8192, 12288, 16384, 24576, 40960, 0};
constexpr u32 BYTES[7] = {0, 4096, 4096, 8192, 16384, 16384, 4096};
constexpr u32 DONE_ADDRESS = 4096;
constexpr u32 IMAGE_BYTES = 40960 + 16384;
constexpr u32 TCK_HZ = 30'000'000;
constexpr u64 ROUND_TRIP_NS = 125'000;

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The bytes of an SRAM bitstream whose payload begins with the model's IP design tag.
std::vector<u8> speedmode_design()
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEVICE);
    const u64 bits = device->configuration_bits();
    std::vector<u8> payload((bits + 7) / 8);
    u32 x = 0x13579BDFu;
    for (u8& b : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    for (u32 i = 0; i < 4; ++i)
        payload[i] = static_cast<u8>(VB_ZELM10_MODEL::IP_DESIGN_TAG >> (8 * i));
    const PGMIO_SRAM_IMAGE image = PGMIO_SRAM_IMAGE::make(device->name(), device->family(),
                                                          device->jtag_info().first_idcode(), payload,
                                                          static_cast<u32>(bits));
    return PGMIO_SRAM_FILE_WRITER::serialize(image);
}

struct SETUP {
    std::string file;
    explicit SETUP(bool speedmode = false)
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        std::vector<u8> image(IMAGE_BYTES, 0xFF);
        u32 x = 0x2468ACE1u;
        for (u32 a = 0; a < IMAGE_BYTES; ++a) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            if (a < BYTES[6] || a >= START[1])
                image[a] = static_cast<u8>(x);
        }
        PGMIO_PROGRAMMING_FILE f;
        f.device_name = DEVICE;
        f.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        f.options["flash_image"] = 1;
        f.set_device_data(image, u64{IMAGE_BYTES} * 8);
        if (speedmode) {
            const std::vector<u8> design = speedmode_design();
            f.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_SPEEDMODE, design, u64{design.size()} * 8);
        }
        file = bench_temp_path(speedmode ? "flash_fpga_bench_speedmode.dpf" : "flash_fpga_bench.dpf");
        std::string error;
        if (!f.write(FIO_PATH(file), &error))
            std::fprintf(stderr, "%s\n", error.c_str());
    }
    ~SETUP() { std::remove(file.c_str()); }
};

// The board's counters at each progress report while the flash IP has work: the burst
// loop reports after every flush of bursts.
struct LOOP_SAMPLE {
    u64 tck, round_trips, bits, bursts_done;
    double cpu_seconds;
};
struct LOOP_PROBE {
    VB_BOARD* board = nullptr;
    VB_ZELM10_MODEL* model = nullptr;
    std::vector<LOOP_SAMPLE> samples;
};
LOOP_PROBE g_probe;

void probe_progress(unsigned int percent)
{
    if (g_probe.board == nullptr || g_probe.model->flash_ip().operations() == 0)
        return;
    const VB_COUNTERS& c = g_probe.board->counters();
    // The process clock is a system call: it is read at the loop's first report and at
    // its last (the one that reaches 100; a percentage is reported once), so that the
    // probe does not weigh on what it measures.
    const bool timed = g_probe.samples.empty() || percent == 100;
    g_probe.samples.push_back({c.tck_cycles, c.round_trips, c.bits_shifted,
                               g_probe.model->flash_ip().bursts_completed(), timed ? process_cpu_seconds() : -1.0});
}

struct RUN {
    bool ok = false;
    u64 virtual_ns = 0, busy_ns = 0, tck = 0, round_trips = 0, bits = 0, calls = 0, bursts = 0, burst_bits = 0;
    double cpu_seconds = 0;
    BENCH_CPU_TIME thread_cpu;  // the engaging thread's own
    // The burst loop between its first and last progress report (differences).
    LOOP_SAMPLE loop{};
};

// Both runs' thread CPU against their own modeled cable time.
void set_cpu(benchmark::State& state, const RUN& a, const RUN& b)
{
    BENCH_CPU_TALLY cpu;
    cpu.add(a.thread_cpu, a.tck, a.round_trips);
    cpu.add(b.thread_cpu, b.tck, b.round_trips);
    set_cpu_over_modeled(state, cpu);
}

RUN engage_once(const SETUP& setup, bool cable)
{
    dorv_progress_reset_for_tests();
    VB_BOARD board;
    // The IP's sleeps move the board's virtual time.
    VB_BOARD_CLOCK clock(board);
    GEN_SCOPED_CLOCK scoped(clock);
    board.log().set_enabled(false);
    board.parameters().set("JtagClock", TCK_HZ);
    if (cable)
        board.set_round_trip_latency_ns(ROUND_TRIP_NS);
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEVICE);
    VB_ZELM10_PARAMS p;
    p.sram = vb_sram_fpga_params(DEVICE);
    p.flash_width = 128;
    for (u32 t = 1; t <= 6; ++t) {
        p.block_start[t] = START[t];
        p.block_bytes[t] = BYTES[t];
    }
    p.done_address = DONE_ADDRESS;
    p.factory_id = 0x4D470000u | ((device->jtag_info().first_idcode() >> 12) & 0xFFFFu);
    if (!cable)
        p.erase_us = p.program_us = 0;
    VB_ZELM10_MODEL& model = board.emplace_device<VB_ZELM10_MODEL>(p);
    SCX_HARDWARE_REGISTRATION hardware(7960, "USB-Vextor [USB-0]", board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    programmer.set_progress_func(&probe_progress);
    g_probe = {&board, &model, {}};
    PGM_CHAIN chain{DEVICE};
    chain[0]->m_file_path = FIO_PATH(setup.file);
    PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);
    RUN run;
    const double cpu_start = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    run.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr) && model.done_words_valid();
    run.thread_cpu = span.stop();
    run.cpu_seconds = process_cpu_seconds() - cpu_start;
    if (g_probe.samples.size() >= 2 && g_probe.samples.back().cpu_seconds >= 0) {
        const LOOP_SAMPLE& a = g_probe.samples.front();
        const LOOP_SAMPLE& b = g_probe.samples.back();
        run.loop = {b.tck - a.tck, b.round_trips - a.round_trips, b.bits - a.bits, b.bursts_done - a.bursts_done,
                    b.cpu_seconds - a.cpu_seconds};
    }
    g_probe = {};
    run.virtual_ns = board.now_ns();
    // The IP's busy clocks: each burst's 32 << exponent and each block erase's.
    const VB_ZELM10_FLASH_IP_NODE& ip = model.flash_ip();
    const u64 ip_clocks = ip.bursts_completed() * (u64{32} << ip.depth_exponent()) + u64{ip.block_erases()} * 100000;
    run.busy_ns = model.busy_ns() + ip_clocks * 1'000'000'000 / TCK_HZ;
    run.bursts = ip.bursts_completed();
    run.burst_bits = u64{32} * ip.depth();
    run.tck = board.counters().tck_cycles;
    run.round_trips = board.counters().round_trips;
    run.bits = board.counters().bits_shifted;
    run.calls = board.counters().client_calls;
    return run;
}

void BM_Zelm10IspProgramVerify(benchmark::State& state)
{
    static SETUP setup;
    RUN cable, fast;
    for (auto _ : state) {
        cable = engage_once(setup, true);
        fast = engage_once(setup, false);
    }
    if (!cable.ok || !fast.ok)
        state.SkipWithError("the device was not programmed");
    const double payload_bits = static_cast<double>(IMAGE_BYTES) * 8;
    // Words moved: every image word written and, but the ICB, read back once.
    const double words = static_cast<double>(IMAGE_BYTES) / 4 + static_cast<double>(IMAGE_BYTES - START[1]) / 4;
    state.counters["modeled_s"] = static_cast<double>(cable.virtual_ns) * 1e-9;
    state.counters["busy_s"] = static_cast<double>(cable.busy_ns) * 1e-9;
    state.counters["modeled_over_busy"] = static_cast<double>(cable.virtual_ns) / static_cast<double>(cable.busy_ns);
    state.counters["tck_per_payload_bit"] = static_cast<double>(cable.tck) / payload_bits;
    state.counters["round_trips_per_KiB"] = static_cast<double>(cable.round_trips) / (payload_bits / 8 / 1024);
    state.counters["scan_MBps"] = static_cast<double>(fast.bits) / 8 / 1e6 / fast.cpu_seconds;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.bits) / 8, fast.thread_cpu);
    state.counters["client_calls_per_word"] = static_cast<double>(fast.calls) / words;
    set_cpu(state, cable, fast);
}
BENCHMARK(BM_Zelm10IspProgramVerify)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Zelm10SpeedModeProgramVerify(benchmark::State& state)
{
    static SETUP setup(true);
    RUN cable, fast;
    for (auto _ : state) {
        cable = engage_once(setup, true);
        fast = engage_once(setup, false);
    }
    if (!cable.ok || !fast.ok || cable.bursts == 0)
        state.SkipWithError("the device was not programmed through the flash IP");
    const double payload_bits = static_cast<double>(IMAGE_BYTES) * 8;
    const double words = static_cast<double>(IMAGE_BYTES) / 4;
    state.counters["modeled_s"] = static_cast<double>(cable.virtual_ns) * 1e-9;
    state.counters["busy_s"] = static_cast<double>(cable.busy_ns) * 1e-9;
    state.counters["modeled_over_busy"] = static_cast<double>(cable.virtual_ns) / static_cast<double>(cable.busy_ns);
    state.counters["bursts"] = static_cast<double>(cable.bursts);
    state.counters["tck_per_payload_bit"] = static_cast<double>(cable.tck) / payload_bits;
    state.counters["round_trips_per_KiB"] = static_cast<double>(cable.round_trips) / (payload_bits / 8 / 1024);
    state.counters["scan_MBps"] = static_cast<double>(fast.bits) / 8 / 1e6 / fast.cpu_seconds;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.bits) / 8, fast.thread_cpu);
    state.counters["client_calls_per_word"] = static_cast<double>(fast.calls) / words;
    // The burst loop alone: the bursts completed between its first and last report.
    const double loop_bits = static_cast<double>(cable.loop.bursts_done * cable.burst_bits);
    state.counters["loop_tck_per_payload_bit"] = static_cast<double>(cable.loop.tck) / loop_bits;
    state.counters["loop_round_trips_per_KiB"] = static_cast<double>(cable.loop.round_trips) / (loop_bits / 8 / 1024);
    state.counters["loop_scan_MBps"] = static_cast<double>(fast.loop.bits) / 8 / 1e6 / fast.loop.cpu_seconds;
    set_cpu(state, cable, fast);
}
BENCHMARK(BM_Zelm10SpeedModeProgramVerify)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
