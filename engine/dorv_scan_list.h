#pragma once
// DORV_SCAN_LIST: a run of scans on one device (or JTAG chain) handle whose results are
// not needed before the run ends (a word's data, its idle clocks and its wait), sent as
// one client call. Each step is still the call it stands for to the operation log and
// the fault injector; the first step that fails ends the run with that call's error,
// reported as the call itself would have been.
#include "base_types/base_types.h"
#include "scan_client/scan_client.h"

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
    }
    const std::vector<SCX_SCAN_STEP>& steps() const { return m_steps; }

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
    }
    // As write_dr_devices, with the bits copied into the list: the sources may change
    // before it runs (a word after word loop building one register).
    void write_dr_devices_copied(u32 count, SCX_OPEN* const* opens, const u32* lengths, const u8* const* data)
    {
        const size_t first = m_targets.size();
        write_dr_devices(count, opens, lengths, data);
        for (u32 i = 0; i < count; ++i) {
            const size_t bytes = (size_t{lengths[i]} + 7) / 8;
            m_copied.push_back({first + i, m_copies.size()});
            m_copies.insert(m_copies.end(), data[i], data[i] + bytes);
        }
    }
    // The list's handle given back and locked again (scx_unlock_then_lock).
    void relock(u32 timeout_ms, u32 pack_style)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::RELOCK;
        step.value = timeout_ms;
        step.flags = pack_style;
    }
    // Run-Test/Idle clocks; a wait of the cable's time.
    void idle(u32 clocks)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::IDLE;
        step.value = clocks;
    }
    void delay(u32 microseconds)
    {
        SCX_SCAN_STEP& step = m_steps.emplace_back();
        step.kind = SCX_SCAN_STEP::DELAY;
        step.value = microseconds;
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
};
