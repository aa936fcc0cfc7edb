// Throughput of the virtual board through the JTAG client: one long DR scan through a
// three-device chain into a memory-backed model, and the TCK cycles it costs per bit.
#include "bench_cpu.h"

#include "scan_client/scan_client.h"
#include "virtual_board/models/vb_memory_device.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {
constexpr u32 HARDWARE_ID = 9001;

struct BENCH_CHAIN {
    VB_BOARD board;
    VB_MEMORY_DEVICE* memory = nullptr;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
    SCX_HARDWARE record{};
    SCX_OPEN* open = nullptr;

    explicit BENCH_CHAIN(u64 memory_bytes, bool fast_path)
    {
        board.add_basic_device("MVX100", 10, 0x020A1FFFu);
        memory = &board.emplace_device<VB_MEMORY_DEVICE>("MEM", 0x020D1FFFu, memory_bytes);
        board.add_basic_device("MVX080", 8, 0x020C3FFFu);
        board.set_fast_path(fast_path);
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(HARDWARE_ID, "USB-Vextor [bench]", board);
        scx_find_hardware(HARDWARE_ID, &record, 0);
        scx_open_device(record.chain, 1, &open, nullptr, 0, "bench");
        scx_lock(open, 10000, 0);
    }
    ~BENCH_CHAIN()
    {
        scx_unlock(open);
        scx_close_device(open);
    }
    // Address 0, then one WRITE scan of all bits.
    bool write(const std::vector<u8>& data, u32 bits)
    {
        const std::vector<u8> zero = vb_bits_of(0, 32);
        return scx_access_ir(open, VB_MEMORY_DEVICE::IR_ADDRESS, nullptr, 0) == SCX_OK &&
               scx_access_dr(open, 32, 0, 0, 32, zero.data(), 0, 0, nullptr) == SCX_OK &&
               scx_access_ir(open, VB_MEMORY_DEVICE::IR_WRITE, nullptr, 0) == SCX_OK &&
               scx_access_dr(open, bits, 0, 0, bits, data.data(), 0, 0, nullptr) == SCX_OK;
    }
};

void report(benchmark::State& state, const VB_COUNTERS& c, const BENCH_CPU_TIME& thread_cpu)
{
    BENCH_CPU_TALLY cpu;
    cpu.add(thread_cpu, c.tck_cycles, c.round_trips);
    set_cpu_over_modeled(state, cpu);
    state.counters["bits_per_second"] =
        benchmark::Counter(static_cast<double>(c.bits_shifted), benchmark::Counter::kIsRate);
    state.counters["tck_per_bit"] = static_cast<double>(c.tck_cycles) / static_cast<double>(c.bits_shifted);
    state.counters["bits_shifted"] = benchmark::Counter(static_cast<double>(c.bits_shifted), benchmark::Counter::kAvgIterations);
    state.counters["tck_cycles"] = benchmark::Counter(static_cast<double>(c.tck_cycles), benchmark::Counter::kAvgIterations);
}

// One long DR scan per iteration (plus the address set-up) in the bulk path.
void BM_LongDrScanIntoMemory(benchmark::State& state)
{
    const u32 bits = static_cast<u32>(state.range(0));
    BENCH_CHAIN chain(bits / 8 + 64, true);
    std::vector<u8> data(bits / 8 + 8);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 131 + 7);
    chain.board.reset_counters();
    const BENCH_CPU_SPAN span(chain.board.cpu_meter());
    for (auto _ : state)
        if (!chain.write(data, bits)) state.SkipWithError("scan failed");
    report(state, chain.board.counters(), span.stop());
    // One BYPASS bit of the TAP nearer TDI and one pad bit come first.
    if (!vb_equal_bits(chain.memory->memory().data(), 2, data.data(), 0, bits))
        state.SkipWithError("memory does not hold the data");
}
BENCHMARK(BM_LongDrScanIntoMemory)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The same scan clocked bit by bit through both edges of every TAP, for comparison.
void BM_LongDrScanBitByBit(benchmark::State& state)
{
    const u32 bits = static_cast<u32>(state.range(0));
    BENCH_CHAIN chain(bits / 8 + 64, false);
    std::vector<u8> data(bits / 8 + 8, 0x5A);
    chain.board.reset_counters();
    const BENCH_CPU_SPAN span(chain.board.cpu_meter());
    for (auto _ : state)
        if (!chain.write(data, bits)) state.SkipWithError("scan failed");
    report(state, chain.board.counters(), span.stop());
}
BENCHMARK(BM_LongDrScanBitByBit)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Short scans: the per-call cost of the client and the board (IR + 32-bit DR pairs).
void BM_ShortScans(benchmark::State& state)
{
    BENCH_CHAIN chain(1024, true);
    const std::vector<u8> addr = vb_bits_of(0x40, 32);
    std::vector<u8> out(4);
    chain.board.log().set_enabled(false);
    chain.board.reset_counters();
    const BENCH_CPU_SPAN span(chain.board.cpu_meter());
    for (auto _ : state) {
        scx_access_ir(chain.open, VB_MEMORY_DEVICE::IR_ADDRESS, nullptr, 0);
        scx_access_dr(chain.open, 32, 0, 0, 32, addr.data(), 0, 32, out.data());
    }
    report(state, chain.board.counters(), span.stop());
}
BENCHMARK(BM_ShortScans);
}  // namespace
