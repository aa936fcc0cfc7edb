// In-socket programming of a VANQ1 configuration EPROM through the virtual socket
// programmer, 125 us per adapter exchange (every setting and every read is one).
//  - Vanq1ProgramVerify: program and verify of the whole image (33,024 bytes).
//      exchanges_per_KiB: adapter exchanges per KiB of payload (program with its
//        read-back, and verify; set-up and silicon ID included);
//        program_exchanges_per_KiB and verify_exchanges_per_KiB: a run of each alone.
//      modeled_s: the board's virtual time of the run (the adapter's waits and the
//        exchanges).
//  - ZelmsSocketProgram: a ZLS-S32 in the ZELMS adapter (96 rows with data, Tprogram
//    12 ms, Terase 20 ms), program (bulk erase and every row) alone, then verify alone.
//      program_modeled_s: the program run's virtual time at 125 us per exchange;
//      program_vs_prescribed: that time over the waits the device's timing prescribes
//        (100 x Terase for the erase and one Tprogram pulse a row): at most 1.1;
//      program_vs_waits and verify_vs_waits: each run's time over the same run's time
//        without exchange latency (its waits alone);
//      program_exchanges_per_row and verify_exchanges_per_row: the run's exchanges less
//        those of a run that only sets up and reads the silicon ID, per row.
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_vanq1_info.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/fixtures/vb_zelms_socket_fixture.h"
#include "virtual_board/models/vanq1_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr u64 EXCHANGE_NS = 125000;
const std::vector<u32> EPROM_LEADS = {2, 3, 4, 5, 6, 7, 8, 9, 16};  // the built-in EPROM adapter (id 1)

struct RUN {
    u64 round_trips = 0;
    u64 virtual_ns = 0;
    bool ok = false;
    u64 tck = 0;
    BENCH_CPU_TIME thread_cpu;  // the engaging thread's own
};

RUN run(u32 operations)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    const PGMIO_VANQ1_INFO& info = *pgmio_vanq1_info("VQ1-C16");
    VB_BOARD board;
    board.set_round_trip_latency_ns(EXCHANGE_NS);
    board.log().set_enabled(false);
    VB_SOCKET_ADAPTER adapter(board, 1, 34);
    VB_VANQ1_MODEL eprom(info.addresses, info.first_index, info.words);
    eprom.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00});
    adapter.set_device(&eprom);
    adapter.seat(EPROM_LEADS);
    adapter.jtag_pins_unconnected();
    static u32 next = 0;
    SCX_HARDWARE_REGISTRATION hardware(8800 + next++, "Socket Programmer [USB-1]", board,
                                       SCX_FEATURE_SOCKET_PROGRAMMER);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());

    std::vector<u8> image(info.image_bits() / 8);
    for (size_t k = 0; k < image.size(); ++k)
        image[k] = k < info.words * 2 ? 0xFF : static_cast<u8>(k * 151 + 7 + (k >> 8));
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "VQ1-C16";
    file.operation_mask = operations;
    file.set_device_data(image, info.image_bits());
    const std::string path =
        bench_temp_path("socket_bench.dpf");
    file.write(FIO_PATH(path));
    PGM_CHAIN chain{"VQ1-C16"};
    chain[0]->m_file_path = FIO_PATH(path);
    RUN r;
    if (PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                false, 0)) {
        chain[0]->set_operation_mask(operations);
        const BENCH_CPU_SPAN span(board.cpu_meter());
        r.ok = programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr);
        r.thread_cpu = span.stop();
    }
    std::remove(path.c_str());
    r.round_trips = board.counters().round_trips;
    r.tck = board.counters().tck_cycles;
    r.virtual_ns = board.now_ns();
    return r;
}

// The runs' thread CPU against their own modeled cable time.
void set_cpu(benchmark::State& state, std::initializer_list<const RUN*> runs)
{
    BENCH_CPU_TALLY cpu;
    for (const RUN* r : runs)
        cpu.add(r->thread_cpu, r->tck, r->round_trips);
    set_cpu_over_modeled(state, cpu);
}

void BM_Vanq1ProgramVerify(benchmark::State& state)
{
    const double kib = static_cast<double>(pgmio_vanq1_info("VQ1-C16")->image_bits()) / 8 / 1024;
    RUN both, program_only, verify_only;
    for (auto _ : state) {
        both = run(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        program_only = run(PGM_OP_PROGRAM);
        verify_only = run(PGM_OP_VERIFY);
        if (!both.ok || !program_only.ok)
            state.SkipWithError("programming failed");
    }
    // A verify-only run of an erased EPROM fails at its compare; its exchanges count.
    state.counters["exchanges_per_KiB"] = static_cast<double>(both.round_trips) / kib;
    state.counters["program_exchanges_per_KiB"] = static_cast<double>(program_only.round_trips) / kib;
    state.counters["verify_exchanges_per_KiB"] = static_cast<double>(verify_only.round_trips) / kib;
    state.counters["modeled_s"] = static_cast<double>(both.virtual_ns) / 1e9;
    set_cpu(state, {&both, &program_only, &verify_only});
}
BENCHMARK(BM_Vanq1ProgramVerify)->Unit(benchmark::kMillisecond)->Iterations(1);

// The ZELMS device's organisation and timing (its data sheet).
constexpr u32 ZELMS_ROWS = 96;
constexpr double ZELMS_TPROGRAM_S = 0.012;
constexpr double ZELMS_TERASE_S = 0.020;
constexpr u32 ZELMS_OP_SETUP_ONLY = PGM_OP_EXAMINE;  // no in-socket step beyond set-up

std::vector<u8> zelms_image()
{
    std::vector<u8> image;
    for (u32 r = 0; r < ZELMS_ROWS; ++r)
        for (u32 k = 0; k < (r % 8 == 7 ? 16u : 80u); ++k)
            image.push_back(static_cast<u8>((r * 7 + k * 13) & 0xF));
    return image;
}

// One engage of a fresh ZLS-S32 (programmed first when `programmed`).
RUN run_zelms(u32 operations, u64 exchange_ns, bool programmed)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    VB_BOARD board;
    board.log().set_enabled(false);
    VB_SOCKET_ADAPTER adapter(board, VB_ZELMS_ADAPTER_ID, VB_ZELMS_SOCKET_PINS);
    VB_ZELMS_SOCKET_DEVICE device;
    device.number = 2111;
    device.cells = 4;
    device.silicon_id = {0x5A, 0x07, 0x32, 0x11, 0xC3};
    const auto model = vb_seat_zelms(board, adapter, device);
    static u32 next = 0;
    SCX_HARDWARE_REGISTRATION hardware(8900 + next++, "Socket Programmer [USB-1]", board,
                                       SCX_FEATURE_SOCKET_PROGRAMMER);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());

    const std::vector<u8> image = zelms_image();
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "ZLS-S32";
    file.operation_mask = operations;
    file.set_device_data(image, u64{image.size()} * 8);
    const std::string path =
        bench_temp_path("zelms_bench.dpf");
    file.write(FIO_PATH(path));
    PGM_CHAIN chain{"ZLS-S32"};
    chain[0]->m_file_path = FIO_PATH(path);
    RUN r;
    if (PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                false, 0)) {
        if (programmed) {
            chain[0]->set_operation_mask(PGM_OP_PROGRAM);
            programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr);
        }
        board.set_round_trip_latency_ns(exchange_ns);
        board.reset_counters();
        const u64 start = board.now_ns();
        chain[0]->set_operation_mask(operations);
        const BENCH_CPU_SPAN span(board.cpu_meter());
        r.ok = programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr);
        r.thread_cpu = span.stop();
        r.virtual_ns = board.now_ns() - start;
        r.round_trips = board.counters().round_trips;
        r.tck = board.counters().tck_cycles;
    }
    std::remove(path.c_str());
    return r;
}

void BM_ZelmsSocketProgram(benchmark::State& state)
{
    RUN program, program_waits, verify, verify_waits, setup;
    for (auto _ : state) {
        program = run_zelms(PGM_OP_PROGRAM, EXCHANGE_NS, false);
        program_waits = run_zelms(PGM_OP_PROGRAM, 0, false);
        verify = run_zelms(PGM_OP_VERIFY, EXCHANGE_NS, true);
        verify_waits = run_zelms(PGM_OP_VERIFY, 0, true);
        setup = run_zelms(ZELMS_OP_SETUP_ONLY, EXCHANGE_NS, false);
        if (!program.ok || !verify.ok || !setup.ok)
            state.SkipWithError("in-socket run failed");
    }
    const double prescribed_s = 100 * ZELMS_TERASE_S + ZELMS_ROWS * ZELMS_TPROGRAM_S;
    if (static_cast<double>(program.virtual_ns) / 1e9 > 1.1 * prescribed_s)
        state.SkipWithError("programming takes more than 1.1 x the prescribed waits");
    state.counters["program_modeled_s"] = static_cast<double>(program.virtual_ns) / 1e9;
    state.counters["program_vs_prescribed"] = static_cast<double>(program.virtual_ns) / 1e9 / prescribed_s;
    state.counters["program_vs_waits"] =
        static_cast<double>(program.virtual_ns) / static_cast<double>(program_waits.virtual_ns);
    state.counters["verify_modeled_s"] = static_cast<double>(verify.virtual_ns) / 1e9;
    state.counters["verify_vs_waits"] =
        static_cast<double>(verify.virtual_ns) / static_cast<double>(verify_waits.virtual_ns);
    state.counters["program_exchanges_per_row"] =
        static_cast<double>(program.round_trips - setup.round_trips) / ZELMS_ROWS;
    state.counters["verify_exchanges_per_row"] =
        static_cast<double>(verify.round_trips - setup.round_trips) / ZELMS_ROWS;
    set_cpu(state, {&program, &program_waits, &verify, &verify_waits, &setup});
}
BENCHMARK(BM_ZelmsSocketProgram)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// ZELMS CPLDs over JTAG (mode 2): the chain's work as generated byte code played
// against ZELMS JTAG models whose pulses take no time (busy times zero).
//  - ZelmsJamProgram/<devices>: program (and, second row, program and verify) of
//    that many ZLS-S32 in one chain.
//      tck_per_payload_bit: the board's TCK cycles per bit of the files' data (one
//        byte per word);
//      MB_per_s: file bytes per second of the process's CPU time, writing,
//        reading and playing the byte code included.
#include "virtual_board/models/zelms_jtag_model.h"
#include "prog_fileio/pgm_device_index.h"

#include <ctime>

namespace {

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct JAM_RUN {
    u64 tck = 0, round_trips = 0;
    double cpu_s = 0;
    BENCH_CPU_TIME thread_cpu;  // the engaging thread's own
    u64 payload_bytes = 0;
    bool ok = false;
};

JAM_RUN run_zelms_jam(u32 devices, u32 operations)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    const char* const device_name = "ZLS-S32";
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_name);
    VB_BOARD board;
    board.log().set_enabled(false);
    // The data sheet's organisation: 96 rows of 80 words (every eighth of 16), two
    // security rows of 16.
    VB_ZELMS_JTAG_PARAMS p;
    p.part_name = device_name;
    p.idcode = device->jtag_info().first_idcode();
    for (u32 r = 0; r < 98; ++r)
        p.row_words.push_back(r >= 96 || r % 8 == 7 ? 16 : 80);
    std::vector<std::unique_ptr<VB_ZELMS_JTAG_MODEL>> models;
    for (u32 i = 0; i < devices; ++i) {
        models.push_back(std::make_unique<VB_ZELMS_JTAG_MODEL>(p));
        board.add_device(*models.back());
    }
    static u32 next = 0;
    SCX_HARDWARE_REGISTRATION hardware(8900 + next++, "USB-Vextor [USB-0]", board);
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(hardware.id());

    size_t words = 0;
    for (u32 r = 0; r < 96; ++r)
        words += r % 8 == 7 ? 16 : 80;
    std::vector<u8> image(words);
    for (size_t k = 0; k < image.size(); ++k)
        image[k] = static_cast<u8>((k * 7 + (k >> 4)) & 0xF);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = device_name;
    file.operation_mask = operations;
    file.set_device_data(image, u64{image.size()} * 8);
    const std::string path =
        bench_temp_path("zelms_jam_bench.dpf");
    file.write(FIO_PATH(path));
    std::vector<std::string> names(devices, device_name);
    PGM_CHAIN chain(names);
    JAM_RUN r;
    bool loaded = true;
    for (u32 i = 0; i < devices; ++i) {
        chain[i]->m_file_path = FIO_PATH(path);
        loaded = loaded && PGM_CHAIN_ELEMENT::create_chain_element(chain[i], false, nullptr, false,
                                                                   PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0);
        chain[i]->set_operation_mask(operations);
    }
    if (loaded) {
        const double start = cpu_seconds();
        const BENCH_CPU_SPAN span(board.cpu_meter());
        r.ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
        r.thread_cpu = span.stop();
        r.cpu_s = cpu_seconds() - start;
    }
    std::remove(path.c_str());
    r.tck = board.counters().tck_cycles;
    r.round_trips = board.counters().round_trips;
    r.payload_bytes = u64{image.size()} * devices;
    return r;
}

void BM_ZelmsJamProgram(benchmark::State& state)
{
    const u32 devices = static_cast<u32>(state.range(0));
    const u32 operations = state.range(1) != 0 ? PGM_OP_PROGRAM | PGM_OP_VERIFY : PGM_OP_PROGRAM;
    JAM_RUN r;
    double cpu = 0;
    u64 bytes = 0;
    BENCH_CPU_TALLY tally;
    for (auto _ : state) {
        r = run_zelms_jam(devices, operations);
        if (!r.ok)
            state.SkipWithError("programming failed");
        tally.add(r.thread_cpu, r.tck, r.round_trips);
        cpu += r.cpu_s;
        bytes += r.payload_bytes;
    }
    state.counters["tck_per_payload_bit"] = static_cast<double>(r.tck) / static_cast<double>(r.payload_bytes * 8);
    state.counters["MB_per_s"] = cpu > 0 ? static_cast<double>(bytes) / cpu / 1e6 : 0;
    set_cpu_over_modeled(state, tally);
}
BENCHMARK(BM_ZelmsJamProgram)->Args({1, 0})->Args({4, 0})->Args({4, 1})->Unit(benchmark::kMillisecond);

}  // namespace
