#pragma once
// A scan list's steps made as the single calls each stands for: what a list must equal.
#include "scan_client/scan_client.h"

#include <vector>

inline SCX_ERROR scx_steps_as_calls(SCX_OPEN* h, const std::vector<SCX_SCAN_STEP>& steps)
{
    for (const SCX_SCAN_STEP& s : steps) {
        SCX_ERROR e = SCX_OK;
        switch (s.kind) {
        case SCX_SCAN_STEP::IR: e = scx_access_ir(h, s.value, s.ir_capture, s.flags); break;
        case SCX_SCAN_STEP::DR:
            e = scx_access_dr(h, s.value, s.flags, s.write_offset, s.write_bits, s.write_data, s.read_offset,
                              s.read_bits, s.read_data);
            break;
        case SCX_SCAN_STEP::IDLE: e = scx_run_test_idle(h, s.value); break;
        case SCX_SCAN_STEP::DELAY: e = scx_delay(h, s.value); break;
        }
        if (e != SCX_OK) return e;
    }
    return SCX_OK;
}
