#pragma once
// When the active-serial repeat call reads the status again: the cable waits between
// two reads an interval that grows with the time already waited since the command
// before the polls (the write that made the flash busy), capped:
//
//     interval(w) = clamp(w / GROWTH, MIN_INTERVAL, MAX_INTERVAL)
//
// - A write finished at busy time T is seen by the read after it, at most
//   interval(T) <= T / 32 (about 3 %) late while T < GROWTH * MAX_INTERVAL = 3.2 s,
//   and at most 100 ms late (under 3 % of any longer busy time) beyond it.
// - Reads to reach T (exchange time aside): 32 reads at 1 us up to 32 us, then
//   ln(T / 32 us) / ln(1 + 1/32) ~ 32 ln(T / 32 us) reads up to 3.2 s (368 in all),
//   then one per 100 ms: n(T) ~ 32 + 32 ln(T / 32 us) for T <= 3.2 s, and
//   400 + (T - 3.2 s) / 100 ms beyond.
// - The bounds the algorithms pass therefore cover the longest busy times of the
//   parts: page program (bound 1000): n(5 ms) ~ 194; sector erase (5000): n(6 s) ~ 428;
//   register write (1,000,000): n(8 ms) ~ 210; bulk erase (100 calls of
//   sec_erase_time x 10 reads, the waited time running on across the calls):
//   1000 reads per second of sector-erase time, against n(T) ~ 400 + 10 per second of
//   bulk time, which holds while a part's bulk erase takes less than about 100 times
//   its sector erase (tests check every part of the board's table).
// - A repeat call's first read goes out at once, so a status check with bound 0 or 1
//   costs one exchange and no wait.
#include "base_types/base_types.h"

#include <algorithm>

inline constexpr u64 SCX_AS_POLL_MIN_INTERVAL_NS = 1'000;
inline constexpr u64 SCX_AS_POLL_MAX_INTERVAL_NS = 100'000'000;
inline constexpr u64 SCX_AS_POLL_GROWTH = 32;

constexpr u64 scx_as_poll_interval_ns(u64 waited_ns)
{
    return std::clamp(waited_ns / SCX_AS_POLL_GROWTH, SCX_AS_POLL_MIN_INTERVAL_NS, SCX_AS_POLL_MAX_INTERVAL_NS);
}
