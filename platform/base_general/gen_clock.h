#pragma once
// The clock every time reading and sleep of the engine goes through. The system
// clock is the default; a test installs a manual clock, or a clock that follows a
// virtual board's time (VB_BOARD_CLOCK, virtual_board/vb_board_clock.h), so that
// waits and time-outs take no real time.
#include "base_types/base_types.h"
#include "dorv/dorv_export.h"

#include <chrono>
#include <mutex>

class GEN_CLOCK {
public:
    virtual ~GEN_CLOCK() = default;
    // Wall-clock time (date and time texts, whole-second time-outs).
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    // Monotonic time (stopwatches, profilers).
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    virtual void sleep_for(std::chrono::microseconds duration) = 0;
};

// The clock in force: the installed one, else the system clock.
DORV_API GEN_CLOCK& gen_clock();
// Installs a clock (null restores the system clock) and returns the previous one
// (null when the system clock was in force). The caller keeps ownership.
DORV_API GEN_CLOCK* gen_set_clock(GEN_CLOCK* clock);

// Wall-clock seconds since the epoch, through gen_clock().
DORV_API u64 gen_get_time_seconds();

// A clock that moves only when told: by advance(), by every sleep, and by an
// optional step on every reading. Install it for the lifetime of a test with
// GEN_SCOPED_CLOCK.
class DORV_API GEN_MANUAL_CLOCK : public GEN_CLOCK {
public:
    explicit GEN_MANUAL_CLOCK(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{} +
                                                                            std::chrono::hours(24 * 365 * 50));

    std::chrono::system_clock::time_point wall_now() override;
    std::chrono::steady_clock::time_point steady_now() override;
    void sleep_for(std::chrono::microseconds duration) override;

    void advance(std::chrono::microseconds duration);
    // Every reading of wall_now() or steady_now() moves the clock on by this much.
    void set_step_per_reading(std::chrono::microseconds step);
    // Sum of every sleep_for() so far.
    std::chrono::microseconds slept() const;

private:
    mutable std::mutex m_mutex;
    std::chrono::microseconds m_elapsed{0};
    std::chrono::microseconds m_step{0};
    std::chrono::microseconds m_slept{0};
    std::chrono::system_clock::time_point m_wall_start;
};

class GEN_SCOPED_CLOCK {
public:
    explicit GEN_SCOPED_CLOCK(GEN_CLOCK& clock) : m_previous(gen_set_clock(&clock)) {}
    ~GEN_SCOPED_CLOCK() { gen_set_clock(m_previous); }
    GEN_SCOPED_CLOCK(const GEN_SCOPED_CLOCK&) = delete;
    GEN_SCOPED_CLOCK& operator=(const GEN_SCOPED_CLOCK&) = delete;

private:
    GEN_CLOCK* m_previous;
};
