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

// The board's own cost of a short scan as the client sends it: TMS to SHIFT-DR, a 34-bit
// shift (two BYPASS bits and the address register) with its exit, TMS to RUN-TEST/IDLE
// and an idle run; as four calls (argument 0) or as one sequence (argument 1).
void BM_BoardShortScan(benchmark::State& state)
{
    constexpr u64 DR_BITS = 34;
    constexpr u64 IDLE = 8;
    const bool one_call = state.range(0) != 0;
    BENCH_CHAIN chain(1024, true);
    VB_BOARD& board = chain.board;
    // IRs, TDO side first: MVX080 in BYPASS, the memory's address register, MVX100 in BYPASS.
    board.move_to(VB_TAP_STATE::SHIFT_IR);
    const u64 irs = 0xFF | (VB_MEMORY_DEVICE::IR_ADDRESS << 8) | (u64{0x3FF} << 16);
    const std::vector<u8> ir_bits = vb_bits_of(irs, 26);
    board.shift(ir_bits.data(), 0, nullptr, 0, 26, true);
    board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);

    const u8 to_shift[] = {0x01};  // 1, 0, 0
    const u8 to_idle[] = {0x01};   // 1, 0
    std::vector<u8> tdi = vb_bits_of(0x1234567ull << 1, DR_BITS);
    std::vector<u8> tdo(8);
    // The same scan as one TMS/TDI stream: the walk, the shift with its exit, the walk
    // back and the idle run.
    const u64 n = 3 + DR_BITS + 2 + IDLE;
    std::vector<u8> seq_tms(vb_bytes_for_bits(n)), seq_tdi(vb_bytes_for_bits(n)), seq_tdo(vb_bytes_for_bits(n));
    vb_set_bit(seq_tms.data(), 0, true);
    vb_copy_bits(seq_tdi.data(), 3, tdi.data(), 0, DR_BITS);
    vb_set_bit(seq_tms.data(), 3 + DR_BITS - 1, true);
    vb_set_bit(seq_tms.data(), 3 + DR_BITS, true);
    chain.board.reset_counters();
    const BENCH_CPU_SPAN span(chain.board.cpu_meter());
    for (auto _ : state) {
        if (one_call) {
            board.sequence(seq_tms.data(), seq_tdi.data(), seq_tdo.data(), n);
        } else {
            board.clock_tms(to_shift, 3);
            board.shift(tdi.data(), 0, tdo.data(), 0, DR_BITS, true);
            board.clock_tms(to_idle, 2);
            board.idle(IDLE);
        }
    }
    report(state, chain.board.counters(), span.stop());
}
BENCHMARK(BM_BoardShortScan)->Arg(0)->Arg(1);
}  // namespace
