#include "engine/dorv_scan_list.h"

#include "engine/dorv_algorithm.h"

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
    // Steps are only added or dropped (which sets m_pointed_steps apart) and the vectors
    // only move when they grow: the same count and places mean the pointers hold.
    if (m_pointed_steps != m_steps.size() || m_pointed_targets != m_targets.data() ||
        m_pointed_copies != m_copies.data()) {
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
        m_pointed_steps = m_steps.size();
        m_pointed_targets = m_targets.data();
        m_pointed_copies = m_copies.data();
    }
    const SCX_ERROR error = scx_access_scans(open, m_steps.data(), static_cast<u32>(m_steps.size()), done);
    if (error != SCX_OK)
        DORV_ALGORITHM::report_jtag_error(error);
    return error == SCX_OK;
}
