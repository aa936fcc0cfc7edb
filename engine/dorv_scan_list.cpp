#include "engine/dorv_scan_list.h"

#include "engine/dorv_algorithm.h"

#include <cstring>

void DORV_SCAN_LIST::write_dr(u32 n_bits, const u8* data, u32 offset, u32 flags)
{
    SCX_SCAN_STEP& step = m_steps.emplace_back();
    step.kind = SCX_SCAN_STEP::DR;
    step.value = n_bits;
    step.flags = flags;
    step.write_offset = offset;
    step.write_bits = n_bits;
    step.write_data = data;
}

void DORV_SCAN_LIST::read_dr(u32 n_bits, u8* data, u32 flags)
{
    SCX_SCAN_STEP& step = m_steps.emplace_back();
    step.kind = SCX_SCAN_STEP::DR;
    step.value = n_bits;
    step.flags = flags;
    step.read_bits = n_bits;
    step.read_data = data;
}

void DORV_SCAN_LIST::read_dr_devices(u32 count, SCX_OPEN* const* opens, u32 n_bits, u8* const* data, u32 flags)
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

void DORV_SCAN_LIST::write_dr_devices(u32 count, SCX_OPEN* const* opens, const u32* lengths, const u8* const* data)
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

void DORV_SCAN_LIST::write_dr_devices_copied(u32 count, SCX_OPEN* const* opens, const u32* lengths,
                                             const u8* const* data)
{
    const size_t first = m_targets.size();
    write_dr_devices(count, opens, lengths, data);
    for (u32 i = 0; i < count; ++i) {
        const size_t at = m_copies.size();
        const size_t bytes = (size_t{lengths[i]} + 7) / 8;
        m_copies.resize(at + bytes);
        if (bytes != 0)
            std::memcpy(m_copies.data() + at, data[i], bytes);
        m_copied.push_back({first + i, at});
    }
}

void DORV_SCAN_LIST::relock(u32 timeout_ms, u32 pack_style)
{
    SCX_SCAN_STEP& step = m_steps.emplace_back();
    step.kind = SCX_SCAN_STEP::RELOCK;
    step.value = timeout_ms;
    step.flags = pack_style;
}

void DORV_SCAN_LIST::idle(u32 clocks)
{
    SCX_SCAN_STEP& step = m_steps.emplace_back();
    step.kind = SCX_SCAN_STEP::IDLE;
    step.value = clocks;
}

void DORV_SCAN_LIST::delay(u32 microseconds)
{
    SCX_SCAN_STEP& step = m_steps.emplace_back();
    step.kind = SCX_SCAN_STEP::DELAY;
    step.value = microseconds;
}

bool DORV_SCAN_LIST::run(SCX_OPEN* open, u32* done)
{
    const bool ok = run_kept(open, done);
    clear();
    return ok;
}

bool DORV_SCAN_LIST::run_kept(SCX_OPEN* open, u32* done)
{
    if (done != nullptr)
        *done = 0;
    if (m_steps.empty())
        return true;
    for (const COPIED& c : m_copied)
        m_targets[c.target].write_data = m_copies.data() + c.at;
    // The targets stay where they are from here to the call's end.
    if (!m_targets.empty()) {
        const SCX_SCAN_TARGET* targets = m_targets.data();
        for (SCX_SCAN_STEP& step : m_steps)
            if (step.kind == SCX_SCAN_STEP::DR_DEVICES) {
                step.targets = targets;
                targets += step.value;
            }
    }
    const SCX_ERROR error = scx_access_scans(open, m_steps.data(), static_cast<u32>(m_steps.size()), done);
    if (error != SCX_OK)
        DORV_ALGORITHM::report_jtag_error(error);
    return error == SCX_OK;
}
