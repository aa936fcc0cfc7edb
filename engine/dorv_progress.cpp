/*
 * Holds the engine's progress values as file-local atomics and hands them out through plain
 * getters and setters. A setter overwrites and does no arithmetic, so adding up is the caller's
 * work.
 */
#include "engine/dorv_progress.h"

#include <atomic>

namespace {

// Atomic: two programmers on two host threads report through the same values.
std::atomic<u32> g_last_percent{0};
std::atomic<u64> g_work_counter{0};
std::atomic<u64> g_client_last{0};
std::atomic<u64> g_client_increment{0};

}  // namespace

u32 dorv_last_percent()
{
    return g_last_percent;
}

void dorv_set_last_percent(u32 percent)
{
    g_last_percent = percent;
}

u64 dorv_work_counter()
{
    return g_work_counter;
}

void dorv_set_work_counter(u64 units)
{
    g_work_counter = units;
}

u64 dorv_client_progress_last()
{
    return g_client_last;
}

u64 dorv_client_progress_increment()
{
    return g_client_increment;
}

void dorv_set_client_progress(u64 last, u64 increment)
{
    // Each store is atomic on its own; the two together are not one step.
    g_client_last = last;
    g_client_increment = increment;
}

void dorv_progress_reset_for_tests()
{
    g_last_percent = 0;
    g_work_counter = 0;
    g_client_last = 0;
    g_client_increment = 0;
}
