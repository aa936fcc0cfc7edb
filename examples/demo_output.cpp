// What the demo host prints besides the engine's messages: progress and a summary.
#include "examples/demo_scenarios.h"

#include "virtual_board/vb_board.h"

#include <cstdio>
#include <unistd.h>

void demo_on_percent(unsigned int percent)
{
    static const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    if (!terminal) {
        std::printf("progress %u%%\n", percent);
        return;
    }
    constexpr unsigned width = 40;
    const unsigned filled = percent * width / 100;
    std::printf("\r[");
    for (unsigned i = 0; i < width; ++i)
        std::putchar(i < filled ? '#' : '.');
    std::printf("] %3u%%", percent);
    if (percent >= 100)
        std::putchar('\n');
    std::fflush(stdout);
}

void demo_print_summary(const char* scenario, const VB_BOARD& board, bool ok)
{
    const VB_COUNTERS& c = board.counters();
    std::printf("== %s: %s | %llu bits shifted, %llu TCK cycles, %llu client round trips\n", scenario,
                ok ? "succeeded" : "FAILED", static_cast<unsigned long long>(c.bits_shifted),
                static_cast<unsigned long long>(c.tck_cycles), static_cast<unsigned long long>(c.round_trips));
}
