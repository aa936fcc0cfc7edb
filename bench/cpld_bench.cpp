// JTAG programming of EEPROM configuration devices and CPLDs through the virtual
// board, TCK at 30 MHz and 125 us per client round trip.
//  - Vanq2FourDevices: four VANQ2 and a bypassed device, program and verify, busy
//    times equal to the waits of the algorithm (word 500 us, erase 2 s).
//      modeled_over_isc: the board's virtual time of the run against the ISC time
//        (the erase time, 26,496 word waits of 500 us, the address, word-0 and ISP
//        waits); at most 1.1.
//      tck_per_payload_bit: TCK cycles per payload bit of the program pass (one word
//        per scan), at most 1.1; tck_per_payload_bit_all: the same over the run.
//      round_trips_per_KiB: client round trips per KiB of payload (program and verify);
//        round_trips_per_KiB_passes the same without init and the erase's status
//        polls (two round trips per 10 us poll while the erase runs).
//  - Vanq2InProcess: the same run with busy times zero; scan_MBps is the scan data
//    through the board per second of the process's CPU time (at least 37.5).
//  - ZelmaeFullSize: a full-size ZELMAE (160 addresses), program and verify;
//    modeled_over_isc against the erase and program pulses of the device's timing
//    codes and the 1000 us wait of every address load and ISP change.
#include "bench_cpu.h"
#include "bench_temp_path.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_vanq2_silicon_ids.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_zelmae_info.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/vanq2_model.h"
#include "virtual_board/models/zelmae_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr u32 TCK_HZ = 30000000;
constexpr u64 ROUND_TRIP_NS = 125000;
constexpr u32 WORDS = VB_VANQ2_MODEL::WORDS;
constexpr u64 WORD_WAIT_US = 500;
constexpr u64 ERASE_US = 2000000;
constexpr u64 ISP_WAIT_US = 1000;
constexpr u64 VANQ2_ADDRESS_WAIT_US = 100;
constexpr u64 ZELMAE_WAIT_US = 1000;

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<u8> pseudo_random(size_t n, u32 seed)
{
    std::vector<u8> bytes(n);
    u32 x = 0x9E3779B9u ^ seed;
    for (u8& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    return bytes;
}

std::string write_file(const std::string& device, u32 operations, std::vector<u8> bytes, u64 n_bits)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = device;
    file.operation_mask = operations;
    file.set_device_data(std::move(bytes), n_bits);
    static u32 serial = 0;
    const std::string path = bench_temp_path("cpld_bench_" + std::to_string(serial++) + ".dpf");
    file.write(FIO_PATH(path));
    return path;
}

// The host's part: a chain whose elements read their files, the board's hardware.
struct HOST {
    explicit HOST(VB_BOARD& board) : hardware(8100 + next++, "USB-Vextor [USB-0]", board)
    {
        programmer.set_hardware(hardware.id());
    }
    ~HOST()
    {
        for (const std::string& f : files)
            std::remove(f.c_str());
    }
    bool engage(PGM_CHAIN& chain)
    {
        for (PGM_CHAIN_ELEMENT* e : chain.elements())
            if (!e->get_file_path().empty() &&
                !PGM_CHAIN_ELEMENT::create_chain_element(e, false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                         false, 0))
                return false;
        return programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    }
    static inline u32 next = 0;
    SCX_HARDWARE_REGISTRATION hardware;
    DORV_PROGRAMMER programmer;
    std::vector<std::string> files;
};

void set_up_board(VB_BOARD& board)
{
    board.parameters().set("JtagClock", TCK_HZ);
    board.set_round_trip_latency_ns(ROUND_TRIP_NS);
    board.log().set_enabled(false);
}

u32 silicon_id_value(const std::string& text)
{
    return (u32{static_cast<u8>(text[0])} << 24) | (u32{static_cast<u8>(text[1])} << 16) |
           (u32{static_cast<u8>(text[2])} << 8) | static_cast<u32>(std::stoul(text.substr(3), nullptr, 16));
}

struct VANQ2_RUN {
    bool ok = false;
    u64 virtual_ns = 0, tck = 0, round_trips = 0, bits = 0;
    u64 program_tck = 0;
    u64 round_trips_before_program = 0;  // init and erase (its status polls)
    double cpu = 0;
    BENCH_CPU_TIME thread_cpu;  // the engaging thread's own
};

VANQ2_RUN run_vanq2(bool busy)
{
    dorv_progress_reset_for_tests();
    VB_BOARD board;
    set_up_board(board);
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("VQ2-C64");
    std::vector<std::unique_ptr<VB_VANQ2_MODEL>> models;
    std::vector<std::string> names;
    for (u32 i = 0; i < 5; ++i) {
        if (i == 2) {
            board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
            names.push_back("GEN-X8");
            continue;
        }
        VB_VANQ2_PARAMS p;
        p.idcode = device->jtag_info().first_idcode();
        p.silicon_id = silicon_id_value(pgm_vanq2_silicon_ids(*device)[1]);
        p.word_us = busy ? WORD_WAIT_US : 0;
        p.erase_us = busy ? ERASE_US : 0;
        p.ins_first_word = device->instr_code(8);
        p.ins_pass_start = device->instr_code(9);
        p.ins_status = device->instr_code(16);
        p.ins_silicon_id = device->instr_code(17);
        p.ins_init_config = device->instr_code(18);
        models.push_back(std::make_unique<VB_VANQ2_MODEL>(p));
        board.add_device(*models.back());
        names.push_back("VQ2-C64");
    }
    HOST host(board);
    PGM_CHAIN chain(names);
    for (u32 i = 0; i < chain.size(); ++i) {
        if (names[i] != "VQ2-C64")
            continue;
        const std::string path = write_file("VQ2-C64", PGM_OP_PROGRAM | PGM_OP_VERIFY,
                                            pseudo_random(u64{WORDS} * 8, i), u64{WORDS} * 64);
        host.files.push_back(path);
        chain[i]->m_file_path = FIO_PATH(path);
        chain[i]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    }
    // The program pass: from its first percentage to its 100.
    u64 pass_start_tck = 0;
    static VANQ2_RUN* current = nullptr;
    static VB_BOARD* current_board = nullptr;
    static u64* start_tck = nullptr;
    static bool in_pass = false;
    VANQ2_RUN run;
    current = &run;
    current_board = &board;
    start_tck = &pass_start_tck;
    in_pass = false;
    host.programmer.set_progress_func([](unsigned int percent) {
        if (percent == 1 && !in_pass && current->program_tck == 0) {
            in_pass = true;
            *start_tck = current_board->counters().tck_cycles;
            current->round_trips_before_program = current_board->counters().round_trips;
        } else if (percent == 100 && in_pass) {
            in_pass = false;
            current->program_tck = current_board->counters().tck_cycles - *start_tck;
        }
    });
    const u64 start_ns = board.now_ns();
    const double cpu_start = process_cpu_seconds();
    const BENCH_CPU_SPAN span(board.cpu_meter());
    run.ok = host.engage(chain);
    run.thread_cpu = span.stop();
    run.cpu = process_cpu_seconds() - cpu_start;
    run.virtual_ns = board.now_ns() - start_ns;
    run.tck = board.counters().tck_cycles;
    run.round_trips = board.counters().round_trips;
    run.bits = board.counters().bits_shifted;
    for (const auto& m : models)
        run.ok = run.ok && m->words_programmed() == WORDS + 1;
    current = nullptr;
    return run;
}

constexpr u64 VANQ2_DEVICES = 4;
constexpr double PAYLOAD_BITS_PER_PASS = static_cast<double>(VANQ2_DEVICES) * WORDS * 64;

void BM_Vanq2FourDevices(benchmark::State& state)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    VANQ2_RUN total;
    u64 runs = 0;
    bool ok = true;
    BENCH_CPU_TALLY cpu;
    for (auto _ : state) {
        const VANQ2_RUN run = run_vanq2(true);
        ok = ok && run.ok;
        cpu.add(run.thread_cpu, run.tck, run.round_trips);
        total.virtual_ns += run.virtual_ns;
        total.tck += run.tck;
        total.program_tck += run.program_tck;
        total.round_trips += run.round_trips;
        total.round_trips_before_program += run.round_trips_before_program;
        ++runs;
    }
    if (!ok)
        state.SkipWithError("a device was not programmed");
    const double isc_us = ERASE_US + static_cast<double>(WORDS) * WORD_WAIT_US + VANQ2_ADDRESS_WAIT_US +
                          WORD_WAIT_US + 2 * ISP_WAIT_US;
    const double n = static_cast<double>(runs);
    state.counters["modeled_s"] = static_cast<double>(total.virtual_ns) / 1e9 / n;
    state.counters["isc_s"] = isc_us / 1e6;
    state.counters["modeled_over_isc"] = static_cast<double>(total.virtual_ns) / 1e3 / n / isc_us;
    state.counters["tck_per_payload_bit"] = static_cast<double>(total.program_tck) / n / PAYLOAD_BITS_PER_PASS;
    state.counters["tck_per_payload_bit_all"] = static_cast<double>(total.tck) / n / (2 * PAYLOAD_BITS_PER_PASS);
    const double kib = 2 * PAYLOAD_BITS_PER_PASS / 8 / 1024;
    state.counters["round_trips_per_KiB"] = static_cast<double>(total.round_trips) / n / kib;
    state.counters["round_trips_per_KiB_passes"] =
        static_cast<double>(total.round_trips - total.round_trips_before_program) / n / kib;
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_Vanq2FourDevices)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Vanq2InProcess(benchmark::State& state)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    u64 bits = 0;
    double cpu = 0;
    bool ok = true;
    BENCH_CPU_TALLY tally;
    for (auto _ : state) {
        const VANQ2_RUN run = run_vanq2(false);
        ok = ok && run.ok;
        tally.add(run.thread_cpu, run.tck, run.round_trips);
        bits += run.bits;
        cpu += run.cpu;
    }
    if (!ok)
        state.SkipWithError("a device was not programmed");
    state.counters["scan_MBps"] = static_cast<double>(bits) / 8 / 1e6 / cpu;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(bits) / 8, tally);
    set_cpu_over_modeled(state, tally);
}
BENCHMARK(BM_Vanq2InProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

// Plain row order: bit b of row word k at (R - b - 1)·80 + 79 - k (upper half of the
// bits) or H·80 + G + b·80 + 79 - k; the silicon ID's information word k at bit
// (k >> 1) mod R of words s + 5m, s = (k odd ? 40 : 0) + k / 2R.
std::vector<u8> plain_id_row(const PGMIO_ZELMAE_INFO& info, const std::string& text, u32 number)
{
    std::vector<u32> row(info.words_per_address(), 0);
    std::vector<u32> id;
    for (char c : text)
        id.push_back(static_cast<u8>(c));
    for (u32 i = 0; i < 4; ++i)
        id.push_back((number >> (8 * i)) & 0xFF);
    for (u32 k = 0; k < id.size(); ++k) {
        const u32 b = (k >> 1) % info.rows;
        const u32 s = ((k & 1) ? 40 : 0) + k / (2 * info.rows);
        for (u32 m = 0; m < 8; ++m)
            if ((id[k] >> (7 - m)) & 1u)
                row[s + 5 * m] |= 1u << b;
    }
    const u32 r = info.rows, h = r / 2, g = info.gia;
    std::vector<u8> reg((info.register_bits() + 7) / 8, 0);
    for (u32 k = 0; k < 80; ++k)
        for (u32 b = 0; b < r; ++b)
            if ((row[k] >> b) & 1u) {
                const u32 bit = b >= h ? (r - b - 1) * 80 + 79 - k : h * 80 + g + b * 80 + 79 - k;
                reg[bit / 8] |= static_cast<u8>(1u << (bit % 8));
            }
    return reg;
}

void BM_ZelmaeFullSize(benchmark::State& state)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("ZLE-C160");
    const PGMIO_ZELMAE_INFO& info = pgmio_zelmae_records("ZLE-C160").front();
    // Timing codes 0x46 / 0x00 of the silicon ID: program 14.0 ms, erase 30 ms.
    constexpr u32 TPROGRAM_MS = 14, TERASE_MS = 30;
    double modeled = 0, isc = 0, round_trips = 0, payload_bits = 0, tck = 0;
    bool ok = true;
    BENCH_CPU_TALLY cpu;
    for (auto _ : state) {
        dorv_progress_reset_for_tests();
        VB_BOARD board;
        set_up_board(board);
        VB_ZELMAE_PARAMS p;
        p.part_name = "ZLE-C160";
        p.idcode = device->jtag_info().first_idcode();
        p.address_bits = info.address_bits;
        p.data_bits = info.register_bits();
        p.addresses = info.addresses;
        p.tprogram_us = TPROGRAM_MS * 1000;
        p.terase_us = TERASE_MS * 1000;
        VB_ZELMAE_MODEL model(p);
        model.set_raw(info.addresses, plain_id_row(info, "ZLE-C160", 0x00160046));
        board.add_device(model);
        HOST host(board);
        PGM_CHAIN chain{"ZLE-C160"};
        std::vector<u8> image = pseudo_random(info.image_bits() / 8, 7);
        const std::string path = write_file("ZLE-C160", PGM_OP_PROGRAM | PGM_OP_VERIFY, image, info.image_bits());
        host.files.push_back(path);
        chain[0]->m_file_path = FIO_PATH(path);
        chain[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        const u64 start = board.now_ns();
        const BENCH_CPU_SPAN span(board.cpu_meter());
        ok = ok && host.engage(chain) && model.program_pulses() == info.addresses - 2 + 1;
        cpu.add(span.stop(), board.counters().tck_cycles, board.counters().round_trips);
        modeled += static_cast<double>(board.now_ns() - start) / 1e9;
        const auto& history = model.instruction_history();
        const u64 address_loads = static_cast<u64>(std::count(history.begin(), history.end(), p.ins_address));
        isc += (TERASE_MS * 1000.0 + (info.addresses - 2 + 1) * TPROGRAM_MS * 1000.0 +
                static_cast<double>(address_loads) * ZELMAE_WAIT_US + 2 * ISP_WAIT_US) /
               1e6;
        round_trips += static_cast<double>(board.counters().round_trips);
        tck += static_cast<double>(board.counters().tck_cycles);
        payload_bits += 3.0 * (info.addresses - 2) * info.register_bits();  // program, its read-back, verify
    }
    if (!ok)
        state.SkipWithError("the device was not programmed");
    state.counters["modeled_over_isc"] = modeled / isc;
    state.counters["tck_per_payload_bit"] = tck / payload_bits;
    state.counters["round_trips_per_KiB"] = round_trips / (payload_bits / 8 / 1024);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_ZelmaeFullSize)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
