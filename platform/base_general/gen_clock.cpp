/*
 * Routes time readings and sleeps through one atomic pointer, where null means the system clock.
 * The manual clock keeps a single elapsed time behind a mutex, and both its wall and steady
 * readings derive from it, so they advance together.
 */
#include "base_general/gen_clock.h"

#include <atomic>
#include <thread>

namespace {

class SYSTEM_CLOCK : public GEN_CLOCK {
public:
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

SYSTEM_CLOCK g_system_clock;
std::atomic<GEN_CLOCK*> g_clock{nullptr};

}  // namespace

GEN_CLOCK& gen_clock()
{
    GEN_CLOCK* c = g_clock.load();
    return c ? *c : g_system_clock;
}

// The exchange swaps in one step and hands back the old pointer, which GEN_SCOPED_CLOCK puts back
// later; nested scopes must therefore end in reverse order.
GEN_CLOCK* gen_set_clock(GEN_CLOCK* clock)
{
    return g_clock.exchange(clock);
}

u64 gen_get_time_seconds()
{
    auto since_epoch = gen_clock().wall_now().time_since_epoch();
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

GEN_MANUAL_CLOCK::GEN_MANUAL_CLOCK(std::chrono::system_clock::time_point start) : m_wall_start(start) {}

std::chrono::system_clock::time_point GEN_MANUAL_CLOCK::wall_now()
{
    std::lock_guard lock(m_mutex);
    auto now = m_wall_start + m_elapsed;
    // The step is added after the reading is taken: with a step of 10 us from zero elapsed,
    // successive readings see 0, 10 and 20 us, whichever of the two clocks is read.
    m_elapsed += m_step;
    return now;
}

std::chrono::steady_clock::time_point GEN_MANUAL_CLOCK::steady_now()
{
    std::lock_guard lock(m_mutex);
    auto now = std::chrono::steady_clock::time_point{} + m_elapsed;
    m_elapsed += m_step;
    return now;
}

void GEN_MANUAL_CLOCK::sleep_for(std::chrono::microseconds duration)
{
    std::lock_guard lock(m_mutex);
    // Zero or negative sleeps change nothing, so a sleep can't turn the time back.
    if (duration.count() > 0) {
        m_elapsed += duration;
        m_slept += duration;
    }
}

void GEN_MANUAL_CLOCK::advance(std::chrono::microseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_elapsed += duration;
}

void GEN_MANUAL_CLOCK::set_step_per_reading(std::chrono::microseconds step)
{
    std::lock_guard lock(m_mutex);
    m_step = step;
}

std::chrono::microseconds GEN_MANUAL_CLOCK::slept() const
{
    std::lock_guard lock(m_mutex);
    return m_slept;
}
