// In-socket programming of a VANQ1 configuration EPROM through the virtual socket
// programmer, 125 us per adapter exchange (every setting and every read is one).
//  - Vanq1ProgramVerify: program and verify of the whole image (33,024 bytes).
//      exchanges_per_KiB: adapter exchanges per KiB of payload (program with its
//        read-back, and verify; set-up and silicon ID included);
//        program_exchanges_per_KiB and verify_exchanges_per_KiB: a run of each alone.
//      modeled_s: the board's virtual time of the run (the adapter's waits and the
//        exchanges).
#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_vanq1_info.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/models/vanq1_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr u64 EXCHANGE_NS = 125000;
const std::vector<u32> EPROM_LEADS = {2, 3, 4, 5, 6, 7, 8, 9, 16};  // the built-in EPROM adapter (id 1)

struct RUN {
    u64 round_trips = 0;
    u64 virtual_ns = 0;
    bool ok = false;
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
        (std::filesystem::temp_directory_path() / ("socket_bench_" + std::to_string(::getpid()) + ".dpf")).string();
    file.write(FIO_PATH(path));
    PGM_CHAIN chain{"VQ1-C16"};
    chain[0]->m_file_path = FIO_PATH(path);
    RUN r;
    if (PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                false, 0)) {
        chain[0]->set_operation_mask(operations);
        r.ok = programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr);
    }
    std::remove(path.c_str());
    r.round_trips = board.counters().round_trips;
    r.virtual_ns = board.now_ns();
    return r;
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
}
BENCHMARK(BM_Vanq1ProgramVerify)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
