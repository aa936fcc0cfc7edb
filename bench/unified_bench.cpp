// Devices with a secure device manager through the virtual board, JtagClock 30 MHz and
// 125 us per client round trip:
//  - BM_SdmConfiguration: a 32 MB SDM stream through the mailbox. tck_per_stream_bit
//    (TCK cycles per stream bit), round_trips_per_MiB, and modeled_fraction_of_tck_bound
//    (the stream's bits at 30 MHz against the board's modeled time; 1 = the cable's bound).
//  - BM_SdmFlash/{program,verify,examine}: 32 MiB through the SDM into a 256-Mbit flash
//    (the device configured first with a small stream). For program,
//    modeled_over_flash_busy is the modeled time against the flash model's erase and
//    program busy time; tck_per_payload_bit and round_trips_per_KiB for each operation.
//  - BM_SdmFlashNoBusy: the same program with every busy time 0: scan data through the
//    board per second of the process's CPU time (scan_MBps).
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sdm_bitstream.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/sdm_fpga_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Used twice: engage passes it to the board as JtagClock, and the bound in BM_SdmConfiguration
// divides by it. Both have to use the same rate, or the fraction of the bound means nothing.
constexpr double TCK_HZ = 30e6;
constexpr u64 ROUND_TRIP_NS = 125'000;
constexpr const char* SDM_DEVICE = "SA7M40";
constexpr u32 SUBDEVICE_ID = 0x51A0;
constexpr u64 STREAM_BYTES = 32u << 20;
constexpr u64 FIRMWARE_BYTES = 64u << 10;
constexpr u64 FLASH_BYTES = 32u << 20;

// CPU time summed over all threads of the process, so only the difference between two calls is of
// use.
double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The lookup result is dereferenced unchecked, so SDM_DEVICE has to be known to the index.
// write_file calls install() before it comes here, and each benchmark calls write_file before
// engage.
u32 idcode() { return PGM_DEVICE_INDEX::lookup_device(std::string(SDM_DEVICE))->jtag_info().first_idcode(); }

// The files the bench writes, removed when it ends (some are kept for all its runs).
struct WRITTEN_FILES {
    std::vector<std::string> paths;
    ~WRITTEN_FILES()
    {
        // The error_code overload keeps the destructor from throwing. A path that is already gone,
        // as after BM_SdmFlash, is no error either.
        std::error_code ignored;
        for (const std::string& path : paths)
            std::filesystem::remove(path, ignored);
    }
};

// Builds a programming file with an SDM stream and, when flash_bytes is not 0, a flash section,
// then returns its path. A failed write is only printed; the path is returned all the same.
std::string write_file(const std::string& name, u64 fabric_bytes, u64 flash_bytes, u32 flash_ops)
{
    static WRITTEN_FILES written;
    PGMDEV_DEV_INFO_MANAGER::install();
    const std::string path = bench_temp_path(name);
    // Recorded before the write, so that a partly written file is removed as well.
    written.paths.push_back(path);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = SDM_DEVICE;
    file.operation_mask = PGM_OP_PROGRAM;
    const std::vector<u8> stream =
        PGMIO_SDM_BITSTREAM::make(idcode(), SUBDEVICE_ID, FIRMWARE_BYTES, fabric_bytes, 1).to_bytes();
    file.set_device_data(stream, stream.size() * 8);
    if (flash_bytes > 0) {
        std::vector<u8> image(flash_bytes);
        // A xorshift generator with a fixed seed gives the same image in every run, which keeps
        // the figures comparable. The seed must not be 0, since the generator would then yield
        // only zeros.
        u32 x = 0x2468ACE1u;
        for (u8& b : image) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<u8>(x);
        }
        // Added after the device data because engage fetches the flash image as sections.at(1).
        file.add_flash_section("QSPI256MB_A", flash_ops, image, flash_bytes * 8);
    }
    std::string error;
    if (!file.write(FIO_PATH(path), &error))
        std::fprintf(stderr, "%s\n", error.c_str());
    return path;
}

// Holds the figures of one engage; the benchmarks also use it as a running total, summing only the
// fields they report.
struct RUN {
    bool ok = false;
    u64 tck = 0, round_trips = 0, bits = 0, time_ns = 0, flash_busy_ns = 0;
    double cpu = 0;
    BENCH_CPU_TIME thread_cpu;  // the engaging thread's own
};

// One engage on a fresh board: the SDM device (fabric of fabric_bytes) with the flash
// behind it; busy times scaled to busy_percent.
RUN engage(const std::string& path, u64 fabric_bytes, u32 busy_percent, bool preload_flash)
{
    RUN run;
    dorv_progress_reset_for_tests();
    VB_BOARD board;
    board.log().set_enabled(false);
    VB_SDM_FPGA_PARAMS params;
    params.fpga.part_name = SDM_DEVICE;
    params.fpga.idcode = idcode();
    // The model's size comes from the caller, not from the file, so fabric_bytes must equal the
    // value given to write_file for this path.
    params.fpga.config_bits = fabric_bytes * 8;
    params.subdevice_id = SUBDEVICE_ID;
    // The flash time scale does not reach the FPGA model, so its own delays are zeroed here. Any
    // other percentage leaves them at their defaults and scales the flash alone.
    if (busy_percent == 0) {
        params.config_ns_per_kib = 0;
        params.firmware_load_us = 0;
    }
    VB_SDM_FPGA_MODEL sdm(params);
    VB_SPI_NOR_FLASH flash(spi_nor_variant("MX25Z256"));
    flash.set_time_scale_percent(busy_percent);
    sdm.attach_flash(0, &flash);
    board.add_device(sdm);
    board.set_round_trip_latency_ns(ROUND_TRIP_NS);
    SCX_HARDWARE_REGISTRATION hardware(7950, "USB-Vextor [USB-0]", board);
    scx_set_parameter(hardware.chain(), "JtagClock", static_cast<u32>(TCK_HZ));
    // Verify and examine have no program step before them, so the flash has to hold the image from
    // the start.
    if (preload_flash) {
        PGMIO_PROGRAMMING_FILE file;
        std::string error;
        PGMIO_PROGRAMMING_FILE::read(FIO_PATH(path), file, error);
        const PGMIO_PROGRAMMING_FILE::SECTION& section = file.sections.at(1);
        std::vector<u8> bytes(section.data(), section.data() + section.n_bytes());
        // Mirrors the bits of each byte, bit k going to bit 7 - k: 0x01 becomes 0x80, and 0x2C
        // (bits 2, 3, 5) becomes 0x34 (bits 5, 4, 2).
        for (u8& b : bytes) {
            u8 r = 0;
            for (u32 k = 0; k < 8; ++k)
                r |= static_cast<u8>(((b >> k) & 1) << (7 - k));
            b = r;
        }
        flash.fill(0, bytes);
    }
    // Counters restart after the set-up, so its traffic is left out; modeled time is taken as a
    // difference from start_ns for the same reason.
    board.reset_counters();
    const u64 start_ns = board.now_ns();
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    std::vector<PGM_CHAIN_ELEMENT*> chain{new PGM_CHAIN_ELEMENT(PGM_DEVICE_INDEX::lookup_device(std::string(SDM_DEVICE)))};
    chain[0]->m_file_path = FIO_PATH(path);
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    const double cpu_start = cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    // Success needs both the programmer's result and the model's own state, so an engage that
    // reports success without loading the firmware still counts as failed.
    run.ok = programmer.engage(PGM_JTAG, &chain, false, nullptr) && sdm.firmware_loaded();
    run.thread_cpu = span.stop();
    run.cpu = cpu_seconds() - cpu_start;
    for (PGM_CHAIN_ELEMENT* e : chain)
        delete e;
    run.tck = board.counters().tck_cycles;
    run.round_trips = board.counters().round_trips;
    run.bits = board.counters().bits_shifted;
    run.time_ns = board.now_ns() - start_ns;
    run.flash_busy_ns = flash.counters().erase_busy_ns + flash.counters().program_busy_ns;
    return run;
}

void BM_SdmConfiguration(benchmark::State& state)
{
    // The fabric is what the firmware and 64 more bytes leave of the stream: 33,554,432 - 65,536 -
    // 64 = 33,488,832 bytes. The engage call below must use the same expression.
    static const std::string path = write_file("unified_bench_config.sci", STREAM_BYTES - FIRMWARE_BYTES - 64, 0, 0);
    RUN total;
    u64 runs = 0;
    BENCH_CPU_TALLY cpu;
    for (auto _ : state) {
        const RUN run = engage(path, STREAM_BYTES - FIRMWARE_BYTES - 64, 100, false);
        cpu.add(run.thread_cpu, run.tck, run.round_trips);
        // total.ok starts false, so the first run sets it alone; after that one failure sticks.
        // Runs of true, false, true give true, false, false.
        total.ok = run.ok && (runs == 0 || total.ok);
        total.tck += run.tck;
        total.round_trips += run.round_trips;
        total.time_ns += run.time_ns;
        ++runs;
    }
    if (!total.ok)
        state.SkipWithError("the device was not configured");
    // One run is 33,554,432 * 8 = 268,435,456 bits, about 8.95 s at 30 MHz; a modeled time of 10 s
    // per run would give a fraction near 0.89.
    const double stream_bits = static_cast<double>(STREAM_BYTES * 8 * runs);
    state.counters["tck_per_stream_bit"] = static_cast<double>(total.tck) / stream_bits;
    // The 32 is STREAM_BYTES in MiB and has to change with it.
    state.counters["round_trips_per_MiB"] = static_cast<double>(total.round_trips) / static_cast<double>(32 * runs);
    state.counters["modeled_fraction_of_tck_bound"] = (stream_bits / TCK_HZ) / (static_cast<double>(total.time_ns) * 1e-9);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_SdmConfiguration)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr u64 SMALL_FABRIC = 64u << 10;

void BM_SdmFlash(benchmark::State& state)
{
    static const u32 OPS[] = {PGM_OP_PROGRAM, PGM_OP_VERIFY, PGM_OP_EXAMINE};
    static const char* const NAMES[] = {"program", "verify", "examine"};
    // The argument indexes both OPS and NAMES, so the Arg values registered below must stay within
    // 0 to 2.
    const u32 op = OPS[state.range(0)];
    state.SetLabel(NAMES[state.range(0)]);
    // Not static, unlike config_only: the operation differs per argument, and a static would keep
    // the first argument's file for all three.
    const std::string path =
        write_file(std::string("unified_bench_flash_") + NAMES[state.range(0)] + ".sci", SMALL_FABRIC, FLASH_BYTES, op);
    // The configuration alone, to take it out of the figures.
    static const std::string config_only = write_file("unified_bench_small.sci", SMALL_FABRIC, 0, 0);
    RUN total, base;
    u64 runs = 0;
    bool ok = true;
    BENCH_CPU_TALLY cpu;
    for (auto _ : state) {
        const RUN run = engage(path, SMALL_FABRIC, 100, op != PGM_OP_PROGRAM);
        const RUN config = engage(config_only, SMALL_FABRIC, 100, false);
        // The flash work alone: the configuration's share taken out as above.
        cpu.add(run.thread_cpu - config.thread_cpu, run.tck - config.tck, run.round_trips - config.round_trips);
        ok = ok && run.ok && config.ok;
        // These are unsigned differences, so they rely on the flash run costing at least as much
        // as the configuration run; a smaller value would wrap to a huge one.
        total.tck += run.tck - config.tck;
        total.round_trips += run.round_trips - config.round_trips;
        total.time_ns += run.time_ns - config.time_ns;
        // Nothing is subtracted here, because the configuration file has no flash section.
        total.flash_busy_ns += run.flash_busy_ns;
        ++runs;
    }
    std::filesystem::remove(path);
    if (!ok)
        state.SkipWithError("the operation failed");
    const double payload_bits = static_cast<double>(FLASH_BYTES * 8 * runs);
    state.counters["tck_per_payload_bit"] = static_cast<double>(total.tck) / payload_bits;
    state.counters["round_trips_per_KiB"] = static_cast<double>(total.round_trips) / (payload_bits / 8 / 1024);
    state.counters["modeled_s"] = static_cast<double>(total.time_ns) * 1e-9 / static_cast<double>(runs);
    // A ratio of 1 means the modeled time is all flash busy time; 1.25 means a quarter more is
    // spent on top of it.
    if (op == PGM_OP_PROGRAM)
        state.counters["modeled_over_flash_busy"] =
            static_cast<double>(total.time_ns) / static_cast<double>(total.flash_busy_ns);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_SdmFlash)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SdmFlashNoBusy(benchmark::State& state)
{
    // The file asks for program and verify, so the scan rate covers both passes. The small
    // configuration is included too, as no configuration run is subtracted here.
    static const std::string path =
        write_file("unified_bench_nobusy.sci", SMALL_FABRIC, FLASH_BYTES, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    u64 bits = 0;
    double cpu = 0;
    bool ok = true;
    BENCH_CPU_TALLY tally;
    for (auto _ : state) {
        const RUN run = engage(path, SMALL_FABRIC, 0, false);
        ok = ok && run.ok;
        tally.add(run.thread_cpu, run.tck, run.round_trips);
        bits += run.bits;
        cpu += run.cpu;
    }
    if (!ok)
        state.SkipWithError("the operation failed");
    // Decimal megabytes: 8e9 bits in 2 CPU seconds are 1000 MB / 2 = 500 MB/s.
    state.counters["scan_MBps"] = static_cast<double>(bits) / 8 / 1e6 / cpu;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(bits) / 8, tally);
    set_cpu_over_modeled(state, tally);
}
BENCHMARK(BM_SdmFlashNoBusy)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
