// The soft-processor flash programmer through the virtual board: 16 MiB into a
// 128-Mbit x16 KELVO-style CFI flash on the bus of a soft processor in an FPGA's
// design, JtagClock 30 MHz and a 125-us round trip on the board. Reported:
//  - modeled_over_busy: board virtual time of the erase + program run against the
//    flash model's erase + program busy time (goal <= 1.1);
//  - tck_per_payload_bit of that run (goal <= 1.1);
//  - round trips per KiB of program (erase included), verify and examine;
//  - with every busy time 0: scan data per CPU second in process (goal >= 37.5 MB/s);
//  - round trips of the host queries: the flash-loader node query and the flash CPLD
//    signature query.
#include "bench_data.h"
#include "bench_engage.h"
#include "bench_temp_path.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_zelmii_info.h"
#include "prog_softcpu/lumo2_flash_image.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/vb_soft_cpu_node.h"
#include "virtual_board/hub/vb_register_node.h"
#include "virtual_board/models/cfi_flash_model.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/zelmii_model.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// Measures flash programming through a soft processor, and two host queries, against models on a
// virtual board. Each call of run() builds a fresh board, FPGA, flash and programmer, engages one
// operation mask and returns the counters, so no flash content passes from one run to the next.
// BM_SoftCpuFlash writes one image file, makes four such runs and derives its ratios from them.
// BM_HostQueries builds its own boards and resets their counters just before each query, which
// keeps set-up traffic out of the figures.
constexpr u64 FLASH_BYTES = 16u << 20;
constexpr u32 TCK_HZ = 30000000;
constexpr u64 ROUND_TRIP_NS = 125000;
// Mask bits for the child's operation_mask; erase with program is 0x80 | 1 = 0x81.
constexpr u32 OP_PROGRAM = 1, OP_VERIFY = 2, OP_EXAMINE = 8, OP_ERASE = 0x80;

// The size is stated twice and must agree with FLASH_BYTES: 2^24 bytes, and 128 blocks of 128 KiB,
// are both 16 MiB. Times are exponents too: 8 gives 256 us for a buffer, 7 gives 128 ms for a
// block erase.
VB_CFI_FLASH_PARAMS flash_params()
{
    VB_CFI_FLASH_PARAMS p;
    p.manufacturer = 0x89;
    p.device = 0x8901;
    p.command_set = 1;
    p.size_log2 = 24;
    p.buffer_log2 = 6;
    p.regions = {{128, 128 * 1024}};
    p.word_program_log2_us = 6;
    p.buffer_program_log2_us = 8;
    p.block_erase_log2_ms = 7;
    return p;
}

std::vector<u8> data()
{
    return bench_data(FLASH_BYTES);
}

using RUN = BENCH_RUN;

// Runs one operation on a new flash. A null prefill leaves the flash as constructed; verify and
// examine pass the image, because nothing programmed by an earlier run survives.
RUN run(u32 mask, double time_scale, const std::string& file, const std::vector<u8>* prefill)
{
    // Declared first so that it is destroyed last, after the programmer, chain and board.
    CFG_SCOPED_RESET settings;
    BENCH_BOARD bench(TCK_HZ, ROUND_TRIP_NS);
    VB_BOARD& board = bench.board;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
    // The chain gives the FPGA itself no file to configure from, so the model starts in user mode,
    // as if the design holding the soft processor were already running.
    fpga.set_user_mode(true);
    VB_CFI_FLASH flash(flash_params());
    flash.set_time_scale(time_scale);
    if (prefill)
        flash.set_bytes(0, *prefill);
    VB_SOFT_CPU_NODE cpu;
    cpu.attach_cfi_flash(&flash);
    fpga.hub().add_node(cpu);
    board.add_device(fpga);
    BENCH_PROGRAMMER host(7990, board);
    DORV_PROGRAMMER& programmer = host.programmer;
    PGM_CHAIN chain{"HV5F30"};
    chain[0]->set_flag(PGM_FLAG_UFP_CHILD);
    chain[0]->set_flag(PGM_FLAG_CHILDREN_SEPARATE);
    // The mask and the file go on this child; the FPGA's own element gets only the two flags.
    PGM_CHILD_ELEMENT child;
    child.operation_mask = mask;
    child.file_name = file;
    child.user_display_name = "CFI_128Mb";
    chain[0]->add_child(child);
    RUN r = bench_engage(board, programmer, chain);
    // Taken before returning, since the flash model is local and its busy totals end with it.
    r.busy_ns = flash.erase_busy_ns() + flash.program_busy_ns();
    return r;
}

void BM_SoftCpuFlash(benchmark::State& state)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    // One buffer serves as file content and as prefill, so verify and examine meet a flash that
    // already matches the file.
    const std::vector<u8> d = data();
    const std::string dir =
        bench_temp_path("softcpu_bench");
    std::filesystem::create_directories(dir);
    LUMO2_FLASH_IMAGE image;
    image.kind = LUMO2_FLASH_KIND::CFI;
    // Matches flash_params(): manufacturer 0x89 above the 16-bit device code 0x8901.
    image.flash_id = 0x00898901;
    image.data = d;
    std::string error;
    lumo2_write_flash_image(dir + "/data.flash", image, &error);
    const double kib = static_cast<double>(FLASH_BYTES) / 1024;
    RUN program, fast, verify, examine;
    for (auto _ : state) {
        // The same work runs twice: at scale 1.0 for the modeled time against busy time, at 0.0
        // for the scan rate per CPU second. Verify and examine erase and program nothing, so they
        // use 0.0 as well.
        program = run(OP_ERASE | OP_PROGRAM, 1.0, dir + "/data.flash", nullptr);
        fast = run(OP_ERASE | OP_PROGRAM, 0.0, dir + "/data.flash", nullptr);
        verify = run(OP_VERIFY, 0.0, dir + "/data.flash", &d);
        examine = run(OP_EXAMINE, 0.0, dir + "/data.flash", &d);
    }
    // Removed before the result check, so a failed run leaves no directory behind.
    std::filesystem::remove_all(dir);
    if (!program.ok || !fast.ok || !verify.ok || !examine.ok)
        state.SkipWithError("an engage call failed");
    // The floor of 1 ns keeps the division defined if no busy time was recorded.
    state.counters["modeled_over_busy"] =
        static_cast<double>(program.virtual_ns) / static_cast<double>(std::max<u64>(program.busy_ns, 1));
    state.counters["modeled_s"] = static_cast<double>(program.virtual_ns) / 1e9;
    state.counters["busy_s"] = static_cast<double>(program.busy_ns) / 1e9;
    // Cycles of the whole run, erase included, over 134,217,728 image bits. A ratio of 1.1 is
    // about 147.6 million cycles, or 4.9 s at 30 MHz.
    state.counters["tck_per_payload_bit"] =
        static_cast<double>(program.counters.tck_cycles) / static_cast<double>(FLASH_BYTES * 8);
    // The image is 16,384 KiB, so each round trip per KiB adds 16,384 x 125 us = 2.05 s of board
    // time.
    state.counters["program_rt_per_KiB"] = static_cast<double>(program.counters.round_trips) / kib;
    state.counters["verify_rt_per_KiB"] = static_cast<double>(verify.counters.round_trips) / kib;
    state.counters["examine_rt_per_KiB"] = static_cast<double>(examine.counters.round_trips) / kib;
    // Decimal megabytes over the run's cpu_seconds; the engine rate below divides the same bytes
    // by thread_cpu instead.
    state.counters["scan_MBps"] = static_cast<double>(fast.counters.bits_shifted) / 8 / 1e6 / fast.cpu_seconds;
    set_engine_rate(state, "engine_scan_MBps", static_cast<double>(fast.counters.bits_shifted) / 8, fast.thread_cpu);
    state.counters["verify_scan_MBps"] = static_cast<double>(verify.counters.bits_shifted) / 8 / 1e6 / verify.cpu_seconds;
    state.counters["examine_scan_MBps"] =
        static_cast<double>(examine.counters.bits_shifted) / 8 / 1e6 / examine.cpu_seconds;
    set_cpu_over_modeled_of_runs(state, program, fast, verify, examine);
}

// Round trips of the host queries on the same board timing.
void BM_HostQueries(benchmark::State& state)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    u64 jic_rt = 0, jic_cached_rt = 0, siid_rt = 0;
    for (auto _ : state) {
        {
            VB_BOARD board;
            board.set_round_trip_latency_ns(ROUND_TRIP_NS);
            VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
            VB_REGISTER_NODE_PARAMS np;
            np.node_id = 4;
            VB_REGISTER_NODE node(np);
            fpga.hub().add_node(node);
            board.add_device(fpga);
            SCX_HARDWARE_REGISTRATION hardware(7991, "USB-Vextor [Q]", board);
            DORV_PROGRAMMER programmer;
            PGM_CHAIN_ELEMENT element;
            unsigned long count = 0;
            char** list = nullptr;
            board.reset_counters();
            // The query finds the board by name, so this string must equal the one given to the
            // registration above.
            programmer.check_for_jic_ip(&element, "USB-Vextor [Q]", &count, &list);
            jic_rt = board.counters().round_trips;
            board.reset_counters();
            // Repeated with the same programmer, element and name, so that whatever the first call
            // left behind can be reused; a new object here would measure a first query again.
            programmer.check_for_jic_ip(&element, "USB-Vextor [Q]", &count, &list);
            jic_cached_rt = board.counters().round_trips;
        }
        {
            VB_BOARD board;
            board.set_round_trip_latency_ns(ROUND_TRIP_NS);
            const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device("GRD-M02");
            const PGMIO_ZELMII_INFO* info = pgmio_zelmii_info(*d);
            VB_ZELMII_PARAMS p;
            p.part_name = "GRD-M02";
            // The ID code, memory layout and instruction codes come from the device's own database
            // entry, which keeps the model in step with the part name passed to the query.
            p.idcode = d->jtag_info().first_idcode();
            p.ufm_words = info->ufm_words();
            p.ufm_base = info->ufm_base;
            p.address_bits = info->address_bits;
            const char sig[] = "SORVIK04";
            // Copies the eight characters and leaves out the terminating zero of sig.
            for (u32 i = 0; i < 8; ++i)
                p.silicon_id[i] = static_cast<u8>(sig[i]);
            p.hub_info = 0x03806E0008086E0Aull;
            p.hub_node_word = 0x0100A0DD;
            p.ins_isp_enable_background = d->instr_code(25);
            p.ins_isp_exit_background = d->instr_code(26);
            p.ins_address = d->instr_code(10);
            p.ins_read = d->instr_code(15);
            p.ins_hub_data = d->instr_code(23);
            p.ins_hub_select = d->instr_code(24);
            // The parameters must be complete by now, as the model is built from them here.
            board.emplace_device<VB_ZELMII_MODEL>(p);
            SCX_HARDWARE_REGISTRATION hardware(7992, "USB-Vextor [S]", board);
            SCX_HARDWARE record{};
            // This query takes a hardware record, not a name; it is looked up before the counters
            // are reset.
            scx_find_hardware(hardware.id(), &record, 0);
            DORV_PROGRAMMER programmer;
            // Room for the eight signature characters and a terminator; the query receives the
            // address of a pointer to it.
            char buffer[10];
            char* out = buffer;
            bool found = false;
            board.reset_counters();
            programmer.get_max_siid(&record, "GRD-M02", &out, nullptr, 0, 0, found);
            siid_rt = board.counters().round_trips;
            // A query that finds nothing would still leave a round-trip count, so the result is
            // marked as failed.
            if (!found)
                state.SkipWithError("signature not found");
        }
    }
    state.counters["check_for_jic_ip_rt"] = static_cast<double>(jic_rt);
    state.counters["check_for_jic_ip_cached_rt"] = static_cast<double>(jic_cached_rt);
    state.counters["get_max_siid_rt"] = static_cast<double>(siid_rt);
}

// A single iteration is enough: the counters come from the last pass alone, and one pass already
// engages four times over 16 MiB.
BENCHMARK(BM_SoftCpuFlash)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HostQueries)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
