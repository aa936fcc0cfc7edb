/*
 * Unpacks the packed TMS path, least significant bit first, into one bool per step.
 */
#include "scan_client/scx_tap_state.h"

std::vector<bool> scx_tms_path(SCX_TAP_STATE from, SCX_TAP_STATE to)
{
    const SCX_TMS_STEPS steps = scx_tms_steps(from, to);
    std::vector<bool> path(steps.count);
    for (u8 i = 0; i < steps.count; ++i) path[i] = ((steps.bits >> i) & 1u) != 0;
    return path;
}
