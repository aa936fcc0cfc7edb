#pragma once
// When the active-serial repeat call reads the status again: the cable waits between
// two reads an interval that grows with the time already waited since the command
// before the polls (the write that made the flash busy), capped:
//
//     interval(w) = clamp(w / GROWTH, MIN_INTERVAL, MAX_INTERVAL)
//
// - A write finished at busy time T is seen by the read after it, at most
//   interval(T) <= T / 32 (about 3 %) late while T < GROWTH * MAX_INTERVAL = 8 s,
//   and at most 250 ms late (about 3 % of 8 s, less of any longer time) beyond it.
// - Reads to reach T (exchange time aside): 32 reads at 1 us up to 32 us, then
//   ln(T / 32 us) / ln(1 + 1/32) ~ 32 ln(T / 32 us) reads up to 8 s (397 more),
//   then one per 250 ms: n(T) ~ 32 + 32 ln(T / 32 us) for T <= 8 s, and
//   430 + (T - 8 s) / 250 ms beyond.
// - The bounds the algorithms pass therefore cover the longest busy times of the
//   parts: page program (bound 1000): n(5 ms) ~ 194; sector erase (5000): n(6 s) ~ 420;
//   register write (1,000,000): n(8 ms) ~ 210; bulk erase (100 calls of
//   sec_erase_time x 10 reads, the waited time running on across the calls):
//   1000 reads per second of sector-erase time against n(T) ~ 400 + 4 per second of
//   bulk time: a 300-s bulk erase needs ~1600 reads, which a part with a 2-s sector
//   erase allows (2000). Tests check every part of the board's table.
// - A repeat call's first read goes out at once, so a status check with bound 0 or 1
//   costs one exchange and no wait.
#include "base_types/base_types.h"

#include <algorithm>

inline constexpr u64 SCX_AS_POLL_MIN_INTERVAL_NS = 1'000;
inline constexpr u64 SCX_AS_POLL_MAX_INTERVAL_NS = 250'000'000;
inline constexpr u64 SCX_AS_POLL_GROWTH = 32;

constexpr u64 scx_as_poll_interval_ns(u64 waited_ns)
{
    return std::clamp(waited_ns / SCX_AS_POLL_GROWTH, SCX_AS_POLL_MIN_INTERVAL_NS, SCX_AS_POLL_MAX_INTERVAL_NS);
}
