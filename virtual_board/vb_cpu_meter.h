#pragma once
// The time a board spends inside its cable entry points, so that a benchmark can tell
// the board's share of the engaging thread's CPU time from the engine's. Off by default;
// while off an entry point pays one test of a flag. It can time a random share of the
// short entries only and scale up, which costs the measured span far less.
//
// It counts ticks of the processor's time-stamp counter (a steady clock where there is
// none): a read costs some 10 ns, where the thread's own CPU clock is a system call of
// about a microsecond that would outweigh a short scan. The ticks are wall time, so a
// caller turns them into CPU time as a share: the board's ticks over the ticks of the
// whole span it measured, times the thread's CPU time of that span (the thread being
// off the processor falls on both parts alike). Only the outermost entry is timed: entry
// points that call one another count once.
#include "base_types/base_types.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

class VB_CPU_METER {
public:
    static u64 now_ticks()
    {
#if defined(__x86_64__) || defined(__i386__)
        return __rdtsc();
#else
        return static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
    }

    // Switched between entry points, not inside one. With `one_in` > 1 (a power of two)
    // short outermost entries (under LONG_WORK clocks or bits) are timed only when picked
    // at random, one in `one_in` on average, each then counted `one_in` times: the two
    // reads of the counter are most of a short entry's own cost, and a caller that
    // measures the whole span would see them in it. Longer entries, few and of unequal
    // length, are always timed: a pick among them would swing the sum.
    void set_enabled(bool on, u32 one_in = 1)
    {
        m_enabled = on;
        m_one_in_mask = one_in > 1 ? one_in - 1 : 0;
    }
    bool enabled() const { return m_enabled; }
    // Ticks spent inside entry points since the meter was made (an estimate while picking).
    u64 ticks() const { return m_ticks; }

    static constexpr u64 LONG_WORK = 256;

    // Times one entry point of `work` clocks or bits, unless it runs inside another.
    class SCOPE {
    public:
        explicit SCOPE(VB_CPU_METER& meter, u64 work = 0) : m_meter(meter.m_enabled ? &meter : nullptr)
        {
            if (m_meter && m_meter->m_depth++ == 0) {
                m_meter->m_weight = work >= LONG_WORK ? 1 : m_meter->pick();
                if (m_meter->m_weight != 0) m_meter->m_start = now_ticks();
            }
        }
        ~SCOPE()
        {
            if (m_meter && --m_meter->m_depth == 0 && m_meter->m_weight != 0)
                m_meter->m_ticks += (now_ticks() - m_meter->m_start) * m_meter->m_weight;
        }
        SCOPE(const SCOPE&) = delete;
        SCOPE& operator=(const SCOPE&) = delete;

    private:
        VB_CPU_METER* m_meter;
    };

private:
    // The weight of a short entry: one_in when picked, else 0. At random rather than every
    // n-th: entries come in repeating patterns (a program command, then its word), and a
    // fixed stride would time only one kind.
    u32 pick()
    {
        if (m_one_in_mask == 0) return 1;
        m_random ^= m_random << 13;  // xorshift64
        m_random ^= m_random >> 7;
        m_random ^= m_random << 17;
        return ((m_random >> 32) & m_one_in_mask) == 0 ? m_one_in_mask + 1 : 0;
    }

    bool m_enabled = false;
    u32 m_weight = 0;  // of the outermost entry running: how often its ticks count
    u32 m_depth = 0;
    u32 m_one_in_mask = 0;
    u64 m_random = 0x9E3779B97F4A7C15u;
    u64 m_start = 0;
    u64 m_ticks = 0;
};
