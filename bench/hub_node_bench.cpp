// Node traffic through the debug hub: data bits per second through sld_node_access_dr
// into a long node register, and the JTAG-client round trips, client calls and TCK
// cycles one node transaction costs. The hub sits in a device between two others.
#include "bench_cpu.h"

#include "debughub_api/sld_api.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "scan_client/scan_client.h"
#include "virtual_board/hub/vb_hub_host_device.h"
#include "virtual_board/hub/vb_register_node.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr u32 HARDWARE_ID = 9011;
constexpr u32 LONG_REGISTER = 1;   // node instruction of the long register
constexpr u32 COMMAND_WORD = 2;    // a 49-bit command register
constexpr u32 STATUS_WORD = 19;    // another 49-bit register read back
// 49 is not a multiple of 8, so the byte buffers round up: (49 + 7) / 8 = 7 bytes, with 7 bits of
// the last byte unused.
constexpr u32 COMMAND_BITS = 49;

// Takes the IR length, IDCODE and instruction codes from the device index rather than from
// literals, so that the modelled device agrees with what the index tells its other users. The part
// name must be one the index knows, as the looked-up pointer is used directly.
VB_HUB_HOST_PARAMS host_params()
{
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device("HV5F30");
    VB_HUB_HOST_PARAMS p;
    p.part_name = "HV5F30";
    p.ir_length = d->ir_length();
    p.idcode = d->jtag_info().first_idcode();
    p.ins_idcode = d->instr_code(3);
    p.ins_hub_data = d->instr_code(23);
    p.ins_hub_instruction = d->instr_code(24);
    return p;
}

// The set-up shared by the benchmarks below: a three-device chain with an open, locked hub node.
// Member order matters. Members are destroyed in reverse, so the registration goes before the hub
// device, the nodes and the board it was given.
struct HUB_BENCH {
    VB_BOARD board;
    VB_REGISTER_NODE other;
    VB_REGISTER_NODE loader;
    VB_HUB_HOST_DEVICE fpga{host_params()};
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
    u32 hub = 0;
    u32 node = 0;

    // Builds the hub and the chain first, then registers the board and opens it through the client
    // API. register_bits sets the length of the long register; the command and status registers
    // stay at 49 bits.
    explicit HUB_BENCH(u32 register_bits)
        : other(VB_REGISTER_NODE_PARAMS{0x51, 1, 0, 110, 8, 0, 0}), loader(VB_REGISTER_NODE_PARAMS{11, 1, 0, 110, 8, 0, 0x80})
    {
        loader.add_register(LONG_REGISTER, register_bits);
        loader.add_register(COMMAND_WORD, COMMAND_BITS);
        loader.add_register(STATUS_WORD, COMMAND_BITS);
        // The order of the two calls matters: the loader is added second, and the node opened
        // below is index 1. The other node gives the hub a second member to address.
        fpga.hub().add_node(other);
        fpga.hub().add_node(loader);
        const PGM_DEVICE* gen = PGM_DEVICE_INDEX::lookup_device("GEN-X8");
        // The same basic device stands before and after the hub device, so scans to the hub also
        // have to pass a neighbour on both sides.
        board.add_basic_device("GEN-X8", gen->ir_length(), gen->jtag_info().first_idcode());
        board.add_device(fpga);
        board.add_basic_device("GEN-X8", gen->ir_length(), gen->jtag_info().first_idcode());
        board.log().set_enabled(false);  // a benchmark keeps no history
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(HARDWARE_ID, "USB-Vextor [hub bench]", board);
        std::string hw;
        u32 count = 0;
        std::vector<u32> ids;
        // The conditions run left to right and stop at the first failure, and later calls use
        // earlier results: the name finds the device IDs, the ID opens the hub, the hub opens the
        // node, and the node is locked. ids.at(1) is the middle device, counting from 0; at()
        // throws if the chain shows fewer than two.
        if (sld_get_hardware_name(HARDWARE_ID, &hw) != SLD_OK || sld_get_device(hw.c_str(), &count, &ids) != SLD_OK ||
            sld_hub_open(hw.c_str(), ids.at(1), &hub) != SLD_OK || sld_node_open(hub, 1, &node) != SLD_OK ||
            sld_node_lock_manual(node, 10000) != SLD_OK)
            throw std::runtime_error("hub bench set-up failed");
    }
    // Runs before the members are destroyed, so the registration and the board still exist for
    // these calls. The node is unlocked while its hub is still open.
    ~HUB_BENCH()
    {
        sld_node_unlock(node);
        sld_hub_close(hub);
    }
};

// Turns two counter snapshots into costs per iteration. The counters are running totals, so the
// differences leave out the set-up traffic before the first snapshot. One iteration counts as one
// transaction, whatever number of scans it queues.
void report(benchmark::State& state, const BENCH_CPU_TIME& cpu_seconds, const VB_COUNTERS& before, const VB_COUNTERS& after, u64 data_bits)
{
    BENCH_CPU_TALLY cpu;
    cpu.add(cpu_seconds, after.tck_cycles - before.tck_cycles, after.round_trips - before.round_trips);
    set_cpu_over_modeled(state, cpu);
    const double n = static_cast<double>(state.iterations());
    // kIsRate makes the library divide the total by the measured time, so the caller passes the
    // bits of all iterations together.
    state.counters["data_bits_per_second"] = benchmark::Counter(static_cast<double>(data_bits), benchmark::Counter::kIsRate);
    state.counters["round_trips_per_transaction"] = static_cast<double>(after.round_trips - before.round_trips) / n;
    state.counters["client_calls_per_transaction"] = static_cast<double>(after.client_calls - before.client_calls) / n;
    state.counters["tck_per_transaction"] = static_cast<double>(after.tck_cycles - before.tck_cycles) / n;
    // The transaction benchmarks pass 0 data bits; the test avoids a division by zero and leaves
    // this counter out for them.
    if (data_bits)
        state.counters["tck_per_data_bit"] =
            static_cast<double>(after.tck_cycles - before.tck_cycles) / static_cast<double>(data_bits);
}

// One write of the whole long register per iteration (its instruction loaded once).
void BM_LongNodeRegisterWrite(benchmark::State& state)
{
    const u32 bits = static_cast<u32>(state.range(0));
    HUB_BENCH b(bits);
    // The bit count is rounded up to whole bytes: 4096 bits need (4096 + 7) / 8 = 512 bytes.
    std::vector<u8> data((bits + 7) / 8, 0xA5);
    // The instruction is loaded and flushed before the snapshot, so its scans are not charged to
    // the iterations.
    sld_node_access_ir(b.node, LONG_REGISTER, nullptr, 0);
    sld_node_flush(b.node);
    const VB_COUNTERS before = b.board.counters();
    const BENCH_CPU_SPAN span(b.board.cpu_meter());
    for (auto _ : state) {
        // The flush belongs to the iteration: queued work is completed and counted here instead of
        // piling up over the loop.
        if (sld_node_access_dr(b.node, bits, data.data(), nullptr, 0) != SLD_OK || sld_node_flush(b.node) != SLD_OK)
            state.SkipWithError("node scan failed");
    }
    report(state, span.stop(), before, b.board.counters(), u64{bits} * state.iterations());
}
BENCHMARK(BM_LongNodeRegisterWrite)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Write and read back the long register (data both ways) per iteration.
void BM_LongNodeRegisterReadBack(benchmark::State& state)
{
    const u32 bits = static_cast<u32>(state.range(0));
    HUB_BENCH b(bits);
    std::vector<u8> data((bits + 7) / 8, 0x3C), back((bits + 7) / 8, 0);
    sld_node_access_ir(b.node, LONG_REGISTER, nullptr, 0);
    sld_node_access_dr(b.node, bits, data.data(), nullptr, 0);  // every capture then reads the data back
    sld_node_flush(b.node);
    const VB_COUNTERS before = b.board.counters();
    const BENCH_CPU_SPAN span(b.board.cpu_meter());
    for (auto _ : state) {
        // The same scan shifts the new data in and the captured data out. The buffer is not looked
        // at until a flush has followed.
        if (sld_node_access_dr(b.node, bits, data.data(), back.data(), 0) != SLD_OK || sld_node_flush(b.node) != SLD_OK)
            state.SkipWithError("node scan failed");
    }
    // Checks what the last iteration left in the buffer, as the iterations share it. Both
    // registered sizes are multiples of 8 bits, so the vectors hold no unused bits that could
    // upset the comparison.
    if (back != data) state.SkipWithError("read back differs");
    report(state, span.stop(), before, b.board.counters(), u64{bits} * state.iterations());
}
BENCHMARK(BM_LongNodeRegisterReadBack)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// One register-read transaction as loaders use it: instruction + 49-bit command word,
// instruction + 49-bit captured word, flush.
void BM_NodeReadTransaction(benchmark::State& state)
{
    // This transaction does not touch the long register, so a short one of 64 bits is enough.
    HUB_BENCH b(64);
    std::vector<u8> command((COMMAND_BITS + 7) / 8, 0x5A), answer((COMMAND_BITS + 7) / 8, 0);
    const VB_COUNTERS before = b.board.counters();
    const BENCH_CPU_SPAN span(b.board.cpu_meter());
    for (auto _ : state) {
        // Four scans are queued and flushed once, so the round-trip counter shows what the whole
        // exchange costs. The order matters: a data scan goes to the register chosen by the
        // instruction before it. answer must stay alive until the flush.
        if (sld_node_access_ir(b.node, COMMAND_WORD, nullptr, 0) != SLD_OK ||
            sld_node_access_dr(b.node, COMMAND_BITS, command.data(), nullptr, 0) != SLD_OK ||
            sld_node_access_ir(b.node, STATUS_WORD, nullptr, 0) != SLD_OK ||
            sld_node_access_dr(b.node, COMMAND_BITS, nullptr, answer.data(), 0) != SLD_OK || sld_node_flush(b.node) != SLD_OK)
            state.SkipWithError("node transaction failed");
    }
    // With 0 data bits the report is about the cost per transaction, not throughput.
    report(state, span.stop(), before, b.board.counters(), 0);
}
BENCHMARK(BM_NodeReadTransaction)->Unit(benchmark::kMicrosecond);

// One write transaction: instruction + 49-bit data word, flush (no capture).
void BM_NodeWriteTransaction(benchmark::State& state)
{
    HUB_BENCH b(64);
    std::vector<u8> command((COMMAND_BITS + 7) / 8, 0x5A);
    const VB_COUNTERS before = b.board.counters();
    const BENCH_CPU_SPAN span(b.board.cpu_meter());
    for (auto _ : state) {
        // Half of the read transaction with the same single flush, so the difference between the
        // two results is the price of the second instruction and the capture.
        if (sld_node_access_ir(b.node, COMMAND_WORD, nullptr, 0) != SLD_OK ||
            sld_node_access_dr(b.node, COMMAND_BITS, command.data(), nullptr, 0) != SLD_OK || sld_node_flush(b.node) != SLD_OK)
            state.SkipWithError("node transaction failed");
    }
    report(state, span.stop(), before, b.board.counters(), 0);
}
BENCHMARK(BM_NodeWriteTransaction)->Unit(benchmark::kMicrosecond);

// Many small data scans under one instruction, flushed once per 256 (a streaming loader).
void BM_QueuedWordStream(benchmark::State& state)
{
    HUB_BENCH b(64);
    constexpr u32 WORDS = 256;
    // Two bytes hold the 16 bits of one scan, which is shorter than the 49-bit register it goes
    // to.
    std::vector<u8> word(2, 0x81);
    sld_node_access_ir(b.node, COMMAND_WORD, nullptr, 0);
    sld_node_flush(b.node);
    const VB_COUNTERS before = b.board.counters();
    const BENCH_CPU_SPAN span(b.board.cpu_meter());
    for (auto _ : state) {
        // The scans need no instruction between them, since the one loaded before the loop stays
        // in force. One iteration is the whole batch, so the per-transaction counters are for 256
        // words; divide by 256 for the cost of one.
        for (u32 i = 0; i < WORDS; ++i) sld_node_access_dr(b.node, 16, word.data(), nullptr, 0);
        if (sld_node_flush(b.node) != SLD_OK) state.SkipWithError("stream failed");
    }
    // One batch carries 16 * 256 = 4096 data bits.
    report(state, span.stop(), before, b.board.counters(), u64{16} * WORDS * state.iterations());
}
BENCHMARK(BM_QueuedWordStream)->Unit(benchmark::kMicrosecond);

}  // namespace
