// Provisioning through the virtual board, JtagClock 30 MHz and 125 us per client round
// trip, the SDM's firmware up and a 64-Mbit flash behind it:
//  - BM_SendPacket/{1,1024}: PGMALGO_DO_SDM_UTIL::send_packet of a 1-word packet
//    (PUF_IDENTITY) and of a 4-KiB one (a volatile key write). round_trips_per_packet
//    (goal <= 2: the SDM answers at once), tck_per_payload_bit.
//  - BM_SendPacketInProcess/{1,1024}: the same with no round-trip latency: packets_per_s
//    of the process's CPU time.
//  - BM_QspiWritePufWkey: a 15-word wrapped key into the flash. round_trips per write and
//    modeled_over_busy_plus_round_trip: modeled time against the flash model's erase and
//    program busy time plus one round trip (goal <= 1.1).
//  - BM_Provisioning/{0,1}: one whole provisioning through our plug-in and the service,
//    the wrapped key to a file (0) or to the SDM's flash (1): modeled_ms and round_trips.
#include "bench_cpu.h"
#include "bench_temp_path.h"
#include "bkp_provisioning_service.h"
#include "base_settings/cfg_settings.h"
#include "configuration/dorv_bkp_engine.h"
#include "engine/dorv_programmer.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_algolib/pgmalgo_do_sdm_util.h"
#include "prog_algolib/pgmalgo_engine_type.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/sdm_fpga_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double TCK_HZ = 30e6;
constexpr u64 ROUND_TRIP_NS = 125'000;
constexpr const char* SDM_DEVICE = "SA7M40";
constexpr u32 PUF_IDENTITY = 0x0E0;
constexpr u32 KEY_WRITE = 0x030;

// Sums the CPU time of the whole process, all threads included, and does not advance while they
// sleep. One reading means little alone, so callers subtract two.
double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A board with the SDM device, its flash and the programmer's hardware.
struct BENCH_BOARD {
    // The initialisers follow the order of the member declarations, so params() installs the
    // device information before the chain looks its device up. The body then readies the firmware,
    // flash and latency before the hardware is registered on the board, and the programmer is
    // given the hardware last because it needs its id.
    explicit BENCH_BOARD(u64 round_trip_ns)
        : sdm(params()), flash(spi_nor_variant("GENQ64")),
          chain{new PGM_CHAIN_ELEMENT(PGM_DEVICE_INDEX::lookup_device(std::string(SDM_DEVICE)))}
    {
        board.log().set_enabled(false);
        sdm.boot_firmware();
        sdm.attach_flash(0, &flash);
        board.add_device(sdm);
        board.set_round_trip_latency_ns(round_trip_ns);
        hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(7951, "USB-Vextor [USB-0]", board);
        scx_set_parameter(hardware->chain(), "JtagClock", static_cast<u32>(TCK_HZ));
        chain[0]->m_chain_position = 0;
        programmer.set_hardware(hardware->id());
    }
    // Both engines are shut down before the chain elements they were set up with are deleted, and
    // while the hardware and the board still exist, since members are destroyed only after this
    // body ends.
    ~BENCH_BOARD()
    {
        programmer.bkp_programmer_terminate();
        programmer.unified_custom_engine_terminate();
        for (PGM_CHAIN_ELEMENT* e : chain)
            delete e;
    }
    // Static because it runs inside the constructor's initialiser list, before the sdm member
    // exists. The idcode is read from the device index, so the model and the chain element
    // describe the same part.
    static VB_SDM_FPGA_PARAMS params()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        VB_SDM_FPGA_PARAMS p;
        p.fpga.part_name = SDM_DEVICE;
        p.fpga.idcode = PGM_DEVICE_INDEX::lookup_device(std::string(SDM_DEVICE))->jtag_info().first_idcode();
        p.fpga.config_bits = 64 * 1024;
        return p;
    }
    // Creates the engine on the first call and returns the existing one afterwards. The result of
    // the init call is not looked at here: a failed set-up shows as a null return, which callers
    // must test before sending.
    PGMALGO* custom_engine()
    {
        if (programmer.get_unified_custom_engine() == nullptr)
            programmer.unified_custom_engine_init(chain, 0, PGMALGO_CUSTOM);
        return programmer.get_unified_custom_engine();
    }

    // Declaration order matters: destruction runs in reverse, so the programmer goes first, then
    // the hardware registration, and only then the flash, the model and the board they refer to.
    VB_BOARD board;
    VB_SDM_FPGA_MODEL sdm;
    VB_SPI_NOR_FLASH flash;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> hardware;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    DORV_PROGRAMMER programmer;
};

// Takes 1, or a count of at least 3, because the key write has three words ahead of its key and
// words - 3 is unsigned.
std::vector<u32> packet_of(u32 words)
{
    if (words <= 1)
        return {PUF_IDENTITY};
    // A volatile key write: {flags, bytes, key...}, answered with a status.
    std::vector<u32> packet{KEY_WRITE | (words - 1) << 12, 1, (words - 3) * 4};
    for (u32 i = 3; i < words; ++i)
        packet.push_back(0x01010101u * i);
    return packet;
}

// Succeeds only if the call succeeds, at least one response word came back and the top byte of the
// first word is zero. The test of n comes before response[0] is read, so an empty answer counts as
// a failure.
bool send(PGMALGO* engine, const std::vector<u32>& packet)
{
    u32* response = nullptr;
    u32 n = 0;
    const bool ok = PGMALGO_DO_SDM_UTIL::send_packet(engine, packet.data(), static_cast<u32>(packet.size()), &response,
                                                     &n, nullptr) &&
                    n > 0 && (response[0] >> 24) == 0;
    // The response buffer belongs to this function once the call returns. The pointer starts as
    // null and freeing null does nothing, so this line also serves a call that delivered no
    // buffer.
    std::free(response);
    return ok;
}

void BM_SendPacket(benchmark::State& state)
{
    BENCH_BOARD b(ROUND_TRIP_NS);
    PGMALGO* engine = b.custom_engine();
    const std::vector<u32> packet = packet_of(static_cast<u32>(state.range(0)));
    // Cleared after the engine is built, so that its set-up traffic does not count towards the
    // per-packet figures.
    b.board.reset_counters();
    u64 packets = 0;
    bool ok = engine != nullptr;
    const BENCH_CPU_SPAN span(b.board.cpu_meter());
    for (auto _ : state) {
        // After the first failure nothing more is sent, though packets goes on counting. The
        // averages would then be too low, which is why the row is marked as an error below.
        ok = ok && send(engine, packet);
        ++packets;
    }
    BENCH_CPU_TALLY cpu;
    cpu.add(span.stop(), b.board.counters().tck_cycles, b.board.counters().round_trips);
    set_cpu_over_modeled(state, cpu);
    if (!ok)
        state.SkipWithError("a packet failed");
    state.counters["round_trips_per_packet"] =
        static_cast<double>(b.board.counters().round_trips) / static_cast<double>(packets);
    // The divisor is the whole packet, header included: 32 bits per packet for one word and 32768
    // for 1024 words.
    state.counters["tck_per_payload_bit"] = static_cast<double>(b.board.counters().tck_cycles) /
                                            static_cast<double>(packets * packet.size() * 32);
}
BENCHMARK(BM_SendPacket)->Arg(1)->Arg(1024)->Iterations(200);

void BM_SendPacketInProcess(benchmark::State& state)
{
    // Zero latency leaves the host's own work as the cost. No iteration count is fixed for this
    // benchmark, so the library chooses enough runs for a steady rate.
    BENCH_BOARD b(0);
    PGMALGO* engine = b.custom_engine();
    const std::vector<u32> packet = packet_of(static_cast<u32>(state.range(0)));
    u64 packets = 0;
    bool ok = engine != nullptr;
    b.board.reset_counters();
    const double start = cpu_seconds();
    const BENCH_CPU_SPAN span(b.board.cpu_meter());
    for (auto _ : state) {
        ok = ok && send(engine, packet);
        ++packets;
    }
    BENCH_CPU_TALLY tally;
    tally.add(span.stop(), b.board.counters().tck_cycles, b.board.counters().round_trips);
    set_cpu_over_modeled(state, tally);
    const double cpu = cpu_seconds() - start;
    if (!ok)
        state.SkipWithError("a packet failed");
    // The guard avoids a division by zero should the clock show no progress between the two
    // readings.
    state.counters["packets_per_s"] = cpu > 0 ? static_cast<double>(packets) / cpu : 0;
}
BENCHMARK(BM_SendPacketInProcess)->Arg(1)->Arg(1024);

void BM_QspiWritePufWkey(benchmark::State& state)
{
    std::vector<u32> key(15);
    // The product wraps modulo 2^32, so the second word is 0x3C6EF372. The multiplier is odd,
    // hence the 15 words are all different and none is zero.
    for (u32 i = 0; i < key.size(); ++i)
        key[i] = 0x9E3779B9u * (i + 1);
    u64 round_trips = 0, modeled_ns = 0, busy_ns = 0, writes = 0;
    bool ok = true;
    BENCH_CPU_TALLY cpu;
    for (auto _ : state) {
        state.PauseTiming();
        // A new board for each iteration gives every write the same starting flash, so no run
        // depends on what the previous one programmed. Timing is paused while it is built.
        BENCH_BOARD b(ROUND_TRIP_NS);
        PGMALGO* engine = b.custom_engine();
        b.board.reset_counters();
        const u64 start = b.board.now_ns();
        // Busy time is taken as a difference around the write, as is the board's clock, so
        // anything accumulated during set-up drops out.
        const u64 busy_before = b.flash.counters().erase_busy_ns + b.flash.counters().program_busy_ns;
        state.ResumeTiming();
        const BENCH_CPU_SPAN span(b.board.cpu_meter());
        ok = ok && engine != nullptr && PGMALGO_DO_SDM_UTIL::qspi_write_puf_wkey(engine, key.data(), 15);
        // Stopped before the timer is paused and the counters are read, which keeps that
        // bookkeeping out of the CPU figure.
        const BENCH_CPU_TIME thread_cpu = span.stop();
        state.PauseTiming();
        cpu.add(thread_cpu, b.board.counters().tck_cycles, b.board.counters().round_trips);
        round_trips += b.board.counters().round_trips;
        modeled_ns += b.board.now_ns() - start;
        busy_ns += b.flash.counters().erase_busy_ns + b.flash.counters().program_busy_ns - busy_before;
        ++writes;
        state.ResumeTiming();
    }
    if (!ok)
        state.SkipWithError("the wrapped key was not written");
    state.counters["round_trips"] = static_cast<double>(round_trips) / static_cast<double>(writes);
    state.counters["modeled_ms"] = static_cast<double>(modeled_ns) / 1e6 / static_cast<double>(writes);
    state.counters["flash_busy_ms"] = static_cast<double>(busy_ns) / 1e6 / static_cast<double>(writes);
    // A ratio of totals, not a mean of ratios. Three writes add 3 * 125 us = 375 us to the flash's
    // busy time in the divisor.
    state.counters["modeled_over_busy_plus_round_trip"] =
        static_cast<double>(modeled_ns) / static_cast<double>(busy_ns + ROUND_TRIP_NS * writes);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_QspiWritePufWkey)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Provisioning(benchmark::State& state)
{
    const bool to_flash = state.range(0) != 0;
    BKP_PROVISIONING_SERVICE service;
    service.add_configuration("bench-line", 8);
    // Returns before any setting is changed, so this path has nothing to restore.
    if (!service.start()) {
        state.SkipWithError("the service did not start");
        return;
    }
    const std::string wkey = bench_temp_path("provisioning_bench.wkey");
    // The file path is set in both modes; only the flash switch below differs between the two
    // rows.
    cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", wkey);
    cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", to_flash ? "on" : "off");
    u64 round_trips = 0, modeled_ns = 0, runs = 0;
    bool ok = true;
    BENCH_CPU_TALLY cpu;
    for (auto _ : state) {
        BENCH_BOARD b(ROUND_TRIP_NS);
        PGMBKP_OPTIONS options;
        options.cfg_id = "bench-line";
        options.plugin_path = BENCH_BKP_PLUGIN_PATH;
        options.ip = "127.0.0.1";
        options.port = service.port_text();
        b.board.reset_counters();
        const u64 start = b.board.now_ns();
        const BENCH_CPU_SPAN span(b.board.cpu_meter());
        // The provision function and the programmer are fetched only after a successful init,
        // because the programmer pointer is dereferenced here.
        ok = ok && b.programmer.bkp_programmer_init(b.chain, 0, options, false) &&
             b.programmer.get_bkp_provision_func()(*b.programmer.get_bkp_programmer()) == STATUS_SUCCESS;
        // Ends the session inside the measured span, so any traffic it causes is counted. The
        // board's destructor calls it again, so it has to tolerate a repeated call.
        b.programmer.bkp_programmer_terminate();
        cpu.add(span.stop(), b.board.counters().tck_cycles, b.board.counters().round_trips);
        round_trips += b.board.counters().round_trips;
        modeled_ns += b.board.now_ns() - start;
        ++runs;
    }
    // These settings outlive the function, so they are put back before the next row or benchmark
    // runs in the same process.
    cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", "");
    cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "off");
    // A file that does not exist is not an error for this call, so it also suits a run that wrote
    // none.
    std::filesystem::remove(wkey);
    if (!ok)
        state.SkipWithError("provisioning failed");
    state.counters["modeled_ms"] = static_cast<double>(modeled_ns) / 1e6 / static_cast<double>(runs);
    state.counters["round_trips"] = static_cast<double>(round_trips) / static_cast<double>(runs);
    set_cpu_over_modeled(state, cpu);
}
BENCHMARK(BM_Provisioning)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
