// Flash CPLDs over the virtual board: two devices of the largest reference size, full
// CFM and UFM images, program + verify in one engage call. JtagClock 30 MHz and a
// round-trip latency of 125 us (a cable's), so the board's virtual time is what a
// cable would take. Reported per engage call:
//  - modeled_over_busy: the board's virtual time against the models' own erase and
//    program busy time (three 500 ms erase pulses, 100 us per word programmed);
//  - tck_per_payload_bit: TCK cycles per bit of the images (both devices);
//  - round_trips_per_KiB and round_trips_per_word: client round trips per KiB of image
//    and per word programmed; verify_round_trips_per_KiB the same for a verify alone of
//    devices that already hold the files (the read path);
//  - with busy times 0 (no latency, no waits counted): scan_MBps of shifted bits per
//    second of process CPU time, and client_calls_per_word.
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgmio_ashcombe_info.h"
#include "virtual_board/models/ashcombe_model.h"
#include "virtual_board/models/vanqe_model.h"
#include "virtual_board/models/zelmii_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* DEVICE = "GRD-M11";
constexpr u32 CFM_WORDS = 14000;  // device 1147 of the device data
constexpr u32 UFM_WORDS = 512;
constexpr u32 TCK_HZ = 30'000'000;
constexpr u64 ROUND_TRIP_NS = 125'000;
constexpr u32 MARKER_WORDS = 4;

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct SETUP {
    std::vector<std::string> files;
    std::vector<std::vector<u8>> cfm, ufm;
    SETUP()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        for (u32 i = 0; i < 2; ++i) {
            std::vector<u8> cfm(CFM_WORDS * 2), ufm(UFM_WORDS * 2);
            u32 x = 0x2468ACE1u + i;
            for (std::vector<u8>* v : {&cfm, &ufm})
                for (u8& b : *v) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    b = static_cast<u8>(x);
                }
            cfm[0] |= 0x18;  // security bits, as the tool writes them
            cfm[2] |= 0x02;  // programmed marker
            this->cfm.push_back(cfm);
            this->ufm.push_back(ufm);
            PGMIO_PROGRAMMING_FILE file;
            file.device_name = DEVICE;
            file.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
            file.set_device_data(cfm, u64{CFM_WORDS} * 16);
            file.set_ufm_data(ufm, u64{UFM_WORDS} * 16);
            const std::string path =
                bench_temp_path("flash_cpld_bench_" + std::to_string(i) + ".dpf");
            std::string error;
            if (!file.write(FIO_PATH(path), &error))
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

struct RUN {
    bool ok = false;
    u64 virtual_ns = 0, tck = 0, round_trips = 0, bits = 0, calls = 0;
    double cpu_seconds = 0;
    BENCH_CPU_TIME thread_cpu;  // the engaging thread's own
};

// verify_only: the devices already hold the files (as programmed, the marker cleared)
// and only a verify is asked: the read path alone.
// The run's thread CPU against its own modeled cable time.
void add_run(BENCH_CPU_TALLY& tally, const RUN& run) { tally.add(run.thread_cpu, run.tck, run.round_trips); }

RUN engage_once(const SETUP& setup, bool cable_latency, bool verify_only = false)
{
    dorv_progress_reset_for_tests();
    VB_BOARD board;
    board.log().set_enabled(false);
    board.parameters().set("JtagClock", TCK_HZ);
    if (cable_latency)
        board.set_round_trip_latency_ns(ROUND_TRIP_NS);
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEVICE);
    for (u32 i = 0; i < 2; ++i) {
        VB_ZELMII_PARAMS p;
        p.part_name = DEVICE;
        p.idcode = device->jtag_info().first_idcode();
        p.cfm_words = CFM_WORDS;
        p.ufm_words = UFM_WORDS;
        const char* id = "GRDM11AA";
        for (u32 c = 0; c < 8; ++c)
            p.silicon_id[c] = static_cast<u8>(id[c]);
        p.silicon_id[9] = 1;
        VB_ZELMII_MODEL& model = board.emplace_device<VB_ZELMII_MODEL>(p);
        if (verify_only) {
            for (u32 w = 0; w < CFM_WORDS; ++w)
                model.set_cfm_word(w, static_cast<u16>(setup.cfm[i][2 * w] | setup.cfm[i][2 * w + 1] << 8));
            model.set_cfm_word(1, static_cast<u16>(model.cfm()[1] & ~0x0002));
            for (u32 w = 0; w < UFM_WORDS; ++w)
                model.set_ufm_word(w, static_cast<u16>(setup.ufm[i][2 * w] | setup.ufm[i][2 * w + 1] << 8));
        }
    }
    SCX_HARDWARE_REGISTRATION hardware(7950, "USB-Vextor [USB-0]", board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    PGM_CHAIN chain{DEVICE, DEVICE};
    for (u32 i = 0; i < 2; ++i) {
        chain[i]->m_file_path = FIO_PATH(setup.files[i]);
        PGM_CHAIN_ELEMENT::create_chain_element(chain[i], false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                false, 0);
        chain[i]->set_operation_mask(verify_only ? PGM_OP_VERIFY : PGM_OP_PROGRAM | PGM_OP_VERIFY);
    }
    RUN run;
    const double cpu_start = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    run.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    run.thread_cpu = span.stop();
    run.cpu_seconds = process_cpu_seconds() - cpu_start;
    run.virtual_ns = board.now_ns();
    run.tck = board.counters().tck_cycles;
    run.round_trips = board.counters().round_trips;
    run.bits = board.counters().bits_shifted;
    run.calls = board.counters().client_calls;
    return run;
}

void BM_TwoZelmiiDevicesProgramVerify(benchmark::State& state)
{
    static SETUP setup;
    RUN cable, fast, reads;
    for (auto _ : state) {
        cable = engage_once(setup, true);
        fast = engage_once(setup, false);
        reads = engage_once(setup, true, true);
    }
    if (!cable.ok || !fast.ok || !reads.ok)
        state.SkipWithError("the devices were not programmed");
    // The devices erase and program side by side: three pulses, one word time per word.
    const double busy_s = 3 * 0.5 + static_cast<double>(CFM_WORDS + UFM_WORDS + MARKER_WORDS) * 100e-6;
    const double payload_bits = 2.0 * (CFM_WORDS + UFM_WORDS) * 16;
    const double words = 2.0 * (CFM_WORDS + UFM_WORDS);
    state.counters["modeled_s"] = static_cast<double>(cable.virtual_ns) * 1e-9;
    state.counters["busy_s"] = busy_s;
    state.counters["modeled_over_busy"] = static_cast<double>(cable.virtual_ns) * 1e-9 / busy_s;
    state.counters["tck_per_payload_bit"] = static_cast<double>(cable.tck) / payload_bits;
    state.counters["round_trips_per_KiB"] = static_cast<double>(cable.round_trips) / (payload_bits / 8 / 1024);
    state.counters["round_trips_per_word"] = static_cast<double>(cable.round_trips) / words;
    state.counters["verify_round_trips_per_KiB"] =
        static_cast<double>(reads.round_trips) / (payload_bits / 8 / 1024);
    state.counters["scan_MBps"] = static_cast<double>(fast.bits) / 8 / 1e6 / fast.cpu_seconds;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.bits) / 8, fast.thread_cpu);
    state.counters["client_calls_per_word"] = static_cast<double>(fast.calls) / words;
    BENCH_CPU_TALLY cpu;
    add_run(cpu, cable);
    add_run(cpu, fast);
    add_run(cpu, reads);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_TwoZelmiiDevicesProgramVerify)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

// One 16 Mbit configuration device on the older path, a full image, program + verify:
// word by word with 200 us per word ("USB-Vextor" cables), or in batches of repeated
// writes (other cables). Reported as for the flash CPLDs; the model's busy time is its
// block erases and one word time per word.
constexpr const char* CONFIG_DEVICE = "ASH-F16";
constexpr u32 CONFIG_WORDS = 1024 * 1024;
constexpr u64 BLOCK_ERASE_NS = 50'000'000;
constexpr u64 CONFIG_WORD_NS = 12'000;
// The configuration device's ID code (also its node's behind a VANQE's hub).
constexpr u32 GRD_ASHCOMBE_IDCODE = 0x0100A0DD;

struct CONFIG_SETUP {
    std::string file;
    explicit CONFIG_SETUP(const char* device_name = CONFIG_DEVICE)
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        std::vector<u8> image(CONFIG_WORDS * 2);
        u32 x = 0x13579BDFu;
        for (u8& b : image) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<u8>(x);
        }
        PGMIO_PROGRAMMING_FILE f;
        f.device_name = device_name;
        f.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        f.set_device_data(image, u64{CONFIG_WORDS} * 16);
        file = bench_temp_path(std::string("flash_cpld_bench_") + device_name + ".dpf");
        std::string error;
        if (!f.write(FIO_PATH(file), &error))
            std::fprintf(stderr, "%s\n", error.c_str());
    }
    ~CONFIG_SETUP() { std::remove(file.c_str()); }
};

// The older path (a device on its own TAP), the default path with the same device, and
// the default path with a VANQE (the device behind its GRENDAL silicon's debug hub).
enum class CONFIG_PATH { OLDER, DEFAULT, VANQE };

RUN engage_config_device(const CONFIG_SETUP& setup, const char* cable, bool cable_latency, u32* blocks,
                         CONFIG_PATH path = CONFIG_PATH::OLDER)
{
    dorv_progress_reset_for_tests();
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", path == CONFIG_PATH::OLDER ? "on" : "off");
    VB_BOARD board;
    board.log().set_enabled(false);
    board.parameters().set("JtagClock", TCK_HZ);
    if (cable_latency)
        board.set_round_trip_latency_ns(ROUND_TRIP_NS);
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(CONFIG_DEVICE);
    VB_ASHCOMBE_PARAMS p;
    p.part_name = CONFIG_DEVICE;
    p.idcode = device->jtag_info().first_idcode();
    p.words = CONFIG_WORDS;
    p.silicon_id = pgmio_ashcombe_silicon_ids(*device).front();
    PGMIO_ASHCOMBE_CONSTANTS constants;
    pgmio_get_ashcombe_constants(*device, p.silicon_id, constants);
    p.block_starts = constants.starts;
    p.block_erase_ns = BLOCK_ERASE_NS;
    p.word_ns = CONFIG_WORD_NS;
    p.ins_isp_mode = device->instr_code(5);
    p.ins_exit = device->instr_code(7);
    p.ins_address = device->instr_code(10);
    p.ins_erase = device->instr_code(11);
    p.ins_program = device->instr_code(12);
    p.ins_read = device->instr_code(15);
    p.ins_start = device->instr_code(18);
    p.ins_silicon_id = device->instr_code(21);
    const char* element_device = CONFIG_DEVICE;
    if (path == CONFIG_PATH::VANQE) {
        element_device = "ASH-E16";
        VB_VANQE_PARAMS v;
        v.part_name = element_device;
        v.core = p;
        v.core.idcode = GRD_ASHCOMBE_IDCODE;
        v.core.ins_idcode = 0x059;
        v.core.ins_arm_erase = device->instr_code(43);
        board.emplace_device<VB_VANQE_MODEL>(v);
    } else {
        board.emplace_device<VB_ASHCOMBE_MODEL>(p);
    }
    *blocks = static_cast<u32>(constants.starts.size());
    SCX_HARDWARE_REGISTRATION hardware(7951, cable, board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());
    PGM_CHAIN chain{element_device};
    chain[0]->m_file_path = FIO_PATH(setup.file);
    PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                            0);
    chain[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    RUN run;
    const double cpu_start = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    run.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    run.thread_cpu = span.stop();
    run.cpu_seconds = process_cpu_seconds() - cpu_start;
    run.virtual_ns = board.now_ns();
    run.tck = board.counters().tck_cycles;
    run.round_trips = board.counters().round_trips;
    run.bits = board.counters().bits_shifted;
    run.calls = board.counters().client_calls;
    cfg_reset();
    return run;
}

void config_device_bench(benchmark::State& state, const char* cable, CONFIG_PATH path = CONFIG_PATH::OLDER)
{
    static CONFIG_SETUP setup;
    static CONFIG_SETUP vanqe_setup("ASH-E16");
    const CONFIG_SETUP& used = path == CONFIG_PATH::VANQE ? vanqe_setup : setup;
    RUN cable_run, fast;
    u32 blocks = 0;
    for (auto _ : state) {
        cable_run = engage_config_device(used, cable, true, &blocks, path);
        fast = engage_config_device(used, cable, false, &blocks, path);
    }
    if (!cable_run.ok || !fast.ok)
        state.SkipWithError("the device was not programmed");
    const double busy_s = static_cast<double>(blocks) * BLOCK_ERASE_NS * 1e-9 +
                          static_cast<double>(CONFIG_WORDS) * CONFIG_WORD_NS * 1e-9;
    const double payload_bits = double{CONFIG_WORDS} * 16;
    state.counters["modeled_s"] = static_cast<double>(cable_run.virtual_ns) * 1e-9;
    state.counters["busy_s"] = busy_s;
    state.counters["modeled_over_busy"] = static_cast<double>(cable_run.virtual_ns) * 1e-9 / busy_s;
    state.counters["tck_per_payload_bit"] = static_cast<double>(cable_run.tck) / payload_bits;
    state.counters["round_trips_per_KiB"] = static_cast<double>(cable_run.round_trips) / (payload_bits / 8 / 1024);
    state.counters["round_trips_per_word"] = static_cast<double>(cable_run.round_trips) / CONFIG_WORDS;
    state.counters["scan_MBps"] = static_cast<double>(fast.bits) / 8 / 1e6 / fast.cpu_seconds;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.bits) / 8, fast.thread_cpu);
    state.counters["client_calls_per_word"] = static_cast<double>(fast.calls) / CONFIG_WORDS;
    BENCH_CPU_TALLY cpu;
    add_run(cpu, cable_run);
    add_run(cpu, fast);
    set_cpu_over_modeled(state, cpu);
}

void BM_Ashcombe16MbitWordByWord(benchmark::State& state) { config_device_bench(state, "USB-Vextor [USB-0]"); }
void BM_Ashcombe16MbitBatched(benchmark::State& state) { config_device_bench(state, "NetCable [10.0.0.7]"); }
BENCHMARK(BM_Ashcombe16MbitWordByWord)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Ashcombe16MbitBatched)->Unit(benchmark::kMillisecond)->Iterations(1);
// The default path polls the device's status after each word on plain cables, and
// waits 200 us per word on "USB-Vextor" ones.
void BM_GrdAshcombe16MbitPolled(benchmark::State& state)
{
    config_device_bench(state, "NetCable [10.0.0.7]", CONFIG_PATH::DEFAULT);
}
void BM_GrdAshcombe16MbitFixedWait(benchmark::State& state)
{
    config_device_bench(state, "USB-Vextor [USB-0]", CONFIG_PATH::DEFAULT);
}
void BM_GrdVanqe16MbitPolled(benchmark::State& state)
{
    config_device_bench(state, "NetCable [10.0.0.7]", CONFIG_PATH::VANQE);
}
BENCHMARK(BM_GrdAshcombe16MbitPolled)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GrdAshcombe16MbitFixedWait)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GrdVanqe16MbitPolled)->Unit(benchmark::kMillisecond)->Iterations(1);

// The choice a user of a plain cable has: the default path polls the status after every
// word (two round trips a word), the older path ("DORV_REVERT_ASHCOMBE_ALGO") batches.
// The same device, file and cable on both; each figure is modeled time over the
// device's own busy time.
void BM_Ashcombe16MbitDefaultPolledBesideOlderBatched(benchmark::State& state)
{
    static CONFIG_SETUP setup;
    constexpr const char* CABLE = "NetCable [10.0.0.7]";
    RUN polled, batched;
    u32 blocks = 0;
    for (auto _ : state) {
        polled = engage_config_device(setup, CABLE, true, &blocks, CONFIG_PATH::DEFAULT);
        batched = engage_config_device(setup, CABLE, true, &blocks, CONFIG_PATH::OLDER);
    }
    if (!polled.ok || !batched.ok)
        state.SkipWithError("the device was not programmed");
    const double busy_s = static_cast<double>(blocks) * BLOCK_ERASE_NS * 1e-9 +
                          static_cast<double>(CONFIG_WORDS) * CONFIG_WORD_NS * 1e-9;
    state.counters["default_polled_s"] = static_cast<double>(polled.virtual_ns) * 1e-9;
    state.counters["older_batched_s"] = static_cast<double>(batched.virtual_ns) * 1e-9;
    state.counters["default_polled_over_busy"] = static_cast<double>(polled.virtual_ns) * 1e-9 / busy_s;
    state.counters["older_batched_over_busy"] = static_cast<double>(batched.virtual_ns) * 1e-9 / busy_s;
    state.counters["default_round_trips_per_word"] = static_cast<double>(polled.round_trips) / CONFIG_WORDS;
    state.counters["older_round_trips_per_word"] = static_cast<double>(batched.round_trips) / CONFIG_WORDS;
    BENCH_CPU_TALLY cpu;
    add_run(cpu, polled);
    add_run(cpu, batched);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_Ashcombe16MbitDefaultPolledBesideOlderBatched)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
