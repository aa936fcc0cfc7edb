#pragma once
// DORV_SCAN_LIST: a run of scans on one device (or JTAG chain) handle whose results are
// not needed before the run ends (a word's data, its idle clocks and its wait), sent as
// one client call. Each step is still the call it stands for to the operation log and
// the fault injector; the first step that fails ends the run with that call's error,
// reported as the call itself would have been.
#include "base_types/base_types.h"
#include "scan_client/scan_client.h"

#include <algorithm>
#include <span>
#include <vector>

class DORV_SCAN_LIST {
public:
    bool empty() const { return m_steps.empty(); }
    size_t size() const { return m_steps.size(); }
    void clear()
    {
        m_steps.clear();
        m_targets.clear();
        m_copies.clear();
        m_copied.clear();
        m_kept = false;
        m_pointed_steps = 0;
    }
    const std::vector<SCX_SCAN_STEP>& steps() const { return m_steps; }
    // Room for `steps` steps and `targets` device targets: a loop that knows its list's
    // size grows it once, not by doubling.
    void reserve(size_t steps, size_t targets = 0)
    {
        m_steps.reserve(steps);
        m_targets.reserve(targets);
    }

    // The step builders are inline: a list of node words or two devices' words is
    // thousands of steps, each a few stores.

    // A DR scan of n_bits writing n_bits of `data` from bit `offset` (flags as
    // scx_access_dr's).
    void write_dr(u32 n_bits, const u8* data, u32 offset = 0, u32 flags = 0)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::DR;
        step.value = n_bits;
        step.flags = flags;
        step.write_offset = offset;
        step.write_bits = n_bits;
        step.write_data = data;
        m_kept = false;
    }
    // A DR scan of n_bits capturing them into `data` (flags as scx_access_dr's: a
    // deferred read holds its capture until the next flush).
    void read_dr(u32 n_bits, u8* data, u32 flags)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::DR;
        step.value = n_bits;
        step.flags = flags;
        step.read_bits = n_bits;
        step.read_data = data;
        m_kept = false;
    }
    // One DR scan of n_bits over the `count` devices of `opens` (opens[0] is the handle the
    // list runs on), capturing each device's bits into data[i] (flags as scx_access_dr's).
    void read_dr_devices(u32 count, SCX_OPEN* const* opens, u32 n_bits, u8* const* data, u32 flags)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::DR_DEVICES;
        step.value = count;
        step.flags = flags;
        for (u32 i = 0; i < count; ++i) {
            SCX_SCAN_TARGET& t = m_targets.emplace_back();
            t.open = opens[i];
            t.length = n_bits;
            t.read_bits = n_bits;
            t.read_data = data[i];
        }
        m_kept = false;
    }
    // One DR scan over the `count` devices of `opens` writing lengths[i] bits of data[i] into each.
    void write_dr_devices(u32 count, SCX_OPEN* const* opens, const u32* lengths, const u8* const* data)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::DR_DEVICES;
        step.value = count;
        for (u32 i = 0; i < count; ++i) {
            SCX_SCAN_TARGET& t = m_targets.emplace_back();
            t.open = opens[i];
            t.length = lengths[i];
            t.write_bits = lengths[i];
            t.write_data = data[i];
        }
        m_kept = false;
    }
    // As write_dr_devices, with the bits copied into the list: the sources may change
    // before it runs (a word after word loop building one register).
    void write_dr_devices_copied(u32 count, SCX_OPEN* const* opens, const u32* lengths, const u8* const* data)
    {
        const size_t first = m_targets.size();
        write_dr_devices(count, opens, lengths, data);
        for (u32 i = 0; i < count; ++i) {
            m_copied.push_back({first + i, m_copies.size()});
            // A word or two a register, mostly: a byte at a time, no library call.
            for (const u8* b = data[i]; b != data[i] + bytes_of(lengths[i]); ++b)
                m_copies.push_back(*b);
        }
        m_kept = false;
    }
    // The list's handle given back and locked again (scx_unlock_then_lock).
    void relock(u32 timeout_ms, u32 pack_style)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::RELOCK;
        step.value = timeout_ms;
        step.flags = pack_style;
        m_kept = false;
    }
    // Run-Test/Idle clocks; a wait of the cable's time.
    void idle(u32 clocks)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::IDLE;
        step.value = clocks;
        m_kept = false;
    }
    void delay(u32 microseconds)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::DELAY;
        step.value = microseconds;
        m_kept = false;
    }

    // A list its user builds from a few numbers (a loop's handles, lengths and buffers) is
    // run again without building it when they are the same: keep_for(key) records them once
    // the list is built, kept_for(key) tells whether the steps are the ones built for the
    // same key. clear() and every builder forget it.
    bool kept_for(std::span<const u64> key) const
    {
        return m_kept && std::equal(key.begin(), key.end(), m_key.begin(), m_key.end());
    }
    void keep_for(std::span<const u64> key)
    {
        m_key.assign(key.begin(), key.end());
        m_kept = true;
    }

    // Sends the steps on `open` and empties the list: true when every step succeeded;
    // else the failed step's error is posted once and false returned. An empty list
    // sends nothing.
    // `done` (may be null) gets the number of steps that succeeded.
    bool run(SCX_OPEN* open, u32* done = nullptr);
    // As run, but the steps stay: a list sent again and again over the same buffers (a
    // word's scan, its clocks and its status read) is built once.
    bool run_kept(SCX_OPEN* open, u32* done = nullptr);

private:
    static size_t bytes_of(u32 n_bits) { return (size_t{n_bits} + 7) / 8; }
    std::vector<SCX_SCAN_STEP> m_steps;
    // The device-list steps' targets in step order: the steps point into it once the list runs.
    std::vector<SCX_SCAN_TARGET> m_targets;
    // Copied bits, and which target's data starts where in them.
    std::vector<u8> m_copies;
    struct COPIED {
        size_t target;
        size_t at;
    };
    std::vector<COPIED> m_copied;
    // What the steps were built from (keep_for), while m_kept.
    std::vector<u64> m_key;
    bool m_kept = false;
    // The list as run_kept last pointed its steps at the targets and copies: a list run
    // again unchanged needs no pointing.
    size_t m_pointed_steps = 0;
    const SCX_SCAN_TARGET* m_pointed_targets = nullptr;
    const u8* m_pointed_copies = nullptr;
};
