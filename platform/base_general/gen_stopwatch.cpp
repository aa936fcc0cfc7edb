#include "base_general/gen_stopwatch.h"

#include "base_general/gen_clock.h"

GEN_STOPWATCH::GEN_STOPWATCH() : m_start(gen_clock().steady_now()) {}

void GEN_STOPWATCH::restart()
{
    m_start = gen_clock().steady_now();
    m_stopped = false;
}

void GEN_STOPWATCH::stop()
{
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
