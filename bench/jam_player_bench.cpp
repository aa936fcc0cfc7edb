// The JAM player's speed: byte-code instructions per second on a loop-heavy program,
// and the data rate of a program that writes 1 MB into a memory on the virtual board.
#include "bench_cpu.h"

#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_execute.h"
#include "jam_player/dorv_jbi_interpreter.h"
#include "jam_player/dorv_jbi_state.h"
#include "prog_fileio/jbi_assembler.h"
#include "scan_client/scan_client.h"
#include "tests/jam_player/jam_memory_program_text.h"
#include "virtual_board/models/jam_test_memory.h"
#include "virtual_board/vb_board.h"

#include <benchmark/benchmark.h>

namespace {

// A port that does nothing, so that only the interpreter is measured.
class NULL_PORT : public JBI_PORT {
public:
    void reset_scan_engine() override {}
    void reset_tap() override {}
    i32 scan(JBI_REGISTER, u32, const u8*, u32) override { return 0; }
    i32 scan_capture(JBI_REGISTER, u32, const u8*, u32, u8*, u32) override { return 0; }
    i32 set_padding(JBI_PADDING, i32, u32, const u8*) override { return 0; }
    // Records the requested state and reports success, so that current_state() agrees with the
    // last move although nothing is scanned.
    i32 goto_state(u32 s, u32) override
    {
        m_state = s;
        return 0;
    }
    u32 current_state() const override { return m_state; }
    void set_end_state(JBI_REGISTER, u32) override {}
    i32 flush() override { return 0; }
    i32 delay(u32) override { return 0; }
    i32 export_value(const char*, i32) override { return 0; }
    void export_array(const char*, const u8*, i32, i32, void*) override {}
    void post_message(const char*) override {}
    i32 set_key_program_frequency(u32) override { return 0; }
    i32 restore_frequency() override { return 0; }
    // Returns a reference, so the port has to own a real object even though nothing here reads it.
    JBI_PROGRESS& progress() override { return m_progress; }
    void report_percent(i32) override {}
    bool stop_requested() override { return false; }
    void release_buffers() override {}

private:
    u32 m_state = 0;
    JBI_PROGRESS m_progress;
};

constexpr int LOOP_ROUNDS = 100000;
// The instructions from PSHV SUM to NEXT I, both included. Change this count together with the
// loop body.
constexpr int INSTRUCTIONS_PER_ROUND = 10;

void BM_JbiInstructions(benchmark::State& bench)
{
    // Assembled once, outside the timed loop. The body mixes variable, literal, array and
    // arithmetic instructions: I AND 3 keeps the index within the four TABLE entries, so I = 6
    // reads entry 2, which is 3. SUM carries a result from one round to the next.
    const auto image = jbc_assemble(R"(
        .format 1
        .integer I
        .integer SUM
        .integer_array TABLE 4 = 1 2 3 4
        PSHL 0
        POPV I
        PSHL body
        PSHL 99999
        PSHL 1
    body:
        PSHV SUM
        PSHV I
        PSHL 3
        AND
        PSHE TABLE
        ADD
        PSHL 1
        XOR
        POPV SUM
        NEXT I
        PSHL 0
        EXIT
    )");
    NULL_PORT port;
    for (auto _ : bench) {
        i32 error_address = 0;
        i32 exit_code = 0;
        const i32 status = jbi_run(port, image.data(), static_cast<u32>(image.size()), nullptr, nullptr,
                                   &error_address, &exit_code, nullptr);
        if (status != 0)
            bench.SkipWithError("the program failed");
    }
    // Counts the loop body alone: 100000 * 10 = 1000000 instructions per run. The seven
    // instructions before and after the loop are left out, as they hardly change the rate.
    bench.SetItemsProcessed(bench.iterations() * static_cast<i64>(LOOP_ROUNDS) * INSTRUCTIONS_PER_ROUND);
}
BENCHMARK(BM_JbiInstructions)->Unit(benchmark::kMillisecond);

// Tied to the program text: 1048576 bytes are the 8388608 bits of DATA, or 8192 pages of 1024
// bits, so the last page number is 8191.
constexpr u32 MEMORY_BYTES = 1 << 20;

void BM_JbiProgramOneMegabyte(benchmark::State& bench)
{
    std::vector<u8> data(MEMORY_BYTES);
    // i * 131 alone would repeat after 256 bytes. Adding i >> 9 shifts the pattern from one
    // 512-byte block to the next (byte 0 is 0, byte 512 is 1), so data written to the wrong block
    // can show up in the comparison.
    for (u32 i = 0; i < MEMORY_BYTES; ++i)
        data[i] = static_cast<u8>(i * 131 + (i >> 9));
    // TDI -> A (IR 4) -> memory (IR 8) -> C (IR 6) -> TDO; a page of 1024 bits per
    // DR scan, then enough idle clocks for the page to be programmed.
    const auto image = jbc_assemble(R"(
        .format 1
        .boolean_array DATA 8388608 = @data
        .integer I
    )" + std::string(JAM_MEMORY_PADDINGS) + R"(
        PSHL 8
        PSHL 0x10
        ISS
        PSHL 32
        PSHL 0
        DSS
    )" + jam_memory_page_loop(0x11, "page", 8191) + JAM_MEMORY_WRITE_PAGE + R"(
        PSHL 0
        EXIT
    )",
                                    {{"data", data}});
    // These two keep the last iteration's values, while the CPU tally below adds up all
    // iterations.
    u64 round_trips = 0;
    u64 tck = 0;
    BENCH_CPU_TALLY cpu;
    for (auto _ : bench) {
        // An iteration gets a new board and an unwritten memory model, built with the clock
        // stopped. Without that, a later run could pass on the data of an earlier one.
        bench.PauseTiming();
        VB_BOARD board;
        board.add_basic_device("A", 4, 0x0A000093u);
        JAM_TEST_MEMORY memory(0x0A5A5093u, MEMORY_BYTES, 2000, 50000);
        board.add_device(memory);
        board.add_basic_device("C", 6, 0x0C000093u);
        board.log().set_enabled(false);
        // The id must be the one given to set_hardware() below. Declared after the board, so the
        // registration is destroyed before the board it refers to.
        SCX_HARDWARE_REGISTRATION hw(7, "USB-Vextor [USB-0]", board);
        DORV_PROGRAMMER programmer;
        programmer.set_hardware(7);
        DORV_JBI_CONTEXT context(&programmer);
        context.open_chain(programmer.get_chain_id());
        scx_lock(context.get_state()->open, 10000, 0);
        // Reset after the chain is opened and locked, so the counters hold the program's own
        // traffic and can be used below without a starting snapshot.
        board.reset_counters();
        bench.ResumeTiming();

        // Holds no init strings, just a null pointer.
        const char* init[] = {nullptr};
        i32 error_address = 0;
        i32 exit_code = 0;
        const BENCH_CPU_SPAN span(board.cpu_meter());
        const i32 status = jbi_execute(context.get_state(), image.data(), static_cast<u32>(image.size()), nullptr,
                                       init, &error_address, &exit_code, nullptr);

        // Stopped before the checks, so that comparing 1 MiB of memory does not count as player
        // time.
        const BENCH_CPU_TIME thread_cpu = span.stop();
        bench.PauseTiming();
        cpu.add(thread_cpu, board.counters().tck_cycles, board.counters().round_trips);
        // A zero status is not enough: the program's exit code must be 0 too, the whole memory
        // must equal the source data, and the model must have refused nothing.
        if (status != 0 || exit_code != 0 || memory.memory() != data || memory.refused() != 0)
            bench.SkipWithError("the memory was not programmed");
        round_trips = board.counters().round_trips;
        tck = board.counters().tck_cycles;
        // Ends the context while the programmer and the board it works with still exist.
        context.end();
        bench.ResumeTiming();
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<i64>(MEMORY_BYTES));
    bench.counters["round_trips"] = static_cast<double>(round_trips);
    bench.counters["tck_cycles"] = static_cast<double>(tck);
    // A 30 MHz cable moves at most 30e6 / 8 bytes per second of TDI.
    // The rate as a multiple of what a 30 MHz cable moves (30e6 / 8 bytes of TDI a second).
    bench.counters["x_30MHz_cable"] = benchmark::Counter(
        static_cast<double>(bench.iterations()) * MEMORY_BYTES / (30e6 / 8), benchmark::Counter::kIsRate);
    set_cpu_over_modeled(bench, cpu);
}
// The iteration count is fixed at 3, so the library does not search for one by repeating this long
// run.
BENCHMARK(BM_JbiProgramOneMegabyte)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
