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
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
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

struct SETUP {
    std::string file;
    SETUP()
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
        file = (std::filesystem::temp_directory_path() / "flash_fpga_bench.dpf").string();
        std::string error;
        if (!f.write(FIO_PATH(file), &error))
            std::fprintf(stderr, "%s\n", error.c_str());
    }
    ~SETUP() { std::remove(file.c_str()); }
};

struct RUN {
    bool ok = false;
    u64 virtual_ns = 0, busy_ns = 0, tck = 0, round_trips = 0, bits = 0, calls = 0;
    double cpu_seconds = 0;
};

RUN engage_once(const SETUP& setup, bool cable)
{
    dorv_progress_reset_for_tests();
    VB_BOARD board;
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
    PGM_CHAIN chain{DEVICE};
    chain[0]->m_file_path = FIO_PATH(setup.file);
    PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);
    RUN run;
    const double cpu_start = process_cpu_seconds();
    run.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr) && model.done_words_valid();
    run.cpu_seconds = process_cpu_seconds() - cpu_start;
    run.virtual_ns = board.now_ns();
    run.busy_ns = model.busy_ns();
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
    state.counters["client_calls_per_word"] = static_cast<double>(fast.calls) / words;
}
BENCHMARK(BM_Zelm10IspProgramVerify)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
