/*
 * Measures between two steady readings of gen_clock(), so the same clock should stay installed
 * from start to stop.
 */
#include "base_general/gen_stopwatch.h"

#include "base_general/gen_clock.h"

#include <cstdio>

GEN_STOPWATCH::GEN_STOPWATCH() : m_start(gen_clock().steady_now()) {}

void GEN_STOPWATCH::restart()
{
    m_start = gen_clock().steady_now();
    m_stopped = false;
}

void GEN_STOPWATCH::stop()
{
    // A second stop() keeps the first end time.
    if (!m_stopped) {
        m_stop = gen_clock().steady_now();
        m_stopped = true;
    }
}

std::chrono::microseconds GEN_STOPWATCH::elapsed() const
{
    auto end = m_stopped ? m_stop : gen_clock().steady_now();
    return std::chrono::duration_cast<std::chrono::microseconds>(end - m_start);
}

double GEN_STOPWATCH::elapsed_seconds() const
{
    return static_cast<double>(elapsed().count()) / 1e6;
}

std::string gen_waited_text(u64 us)
{
    // Milliseconds are cut, not rounded: 9,999,999 us gives "9999 ms", while 10,000,000 us gives
    // "10.0 s".
    if (us < 10'000'000)
        return std::to_string(us / 1000) + " ms";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
    return text;
}
