#include "flash_devices/dorv_client_calls.h"

#include "engine/dorv_algorithm.h"

bool dorv_client_ok(SCX_ERROR error)
{
    if (error != SCX_OK)
        DORV_ALGORITHM::report_jtag_error(error);
    return error == SCX_OK;
}

bool dorv_client_flush(SCX_OPEN* open) { return open != nullptr && dorv_client_ok(scx_flush(open)); }

bool dorv_client_delay(SCX_OPEN* open, u32 microseconds)
{
    return open != nullptr && dorv_client_ok(scx_delay(open, microseconds));
}

bool dorv_client_run_test_idle(SCX_OPEN* open, u32 clocks)
{
    return open != nullptr && dorv_client_ok(scx_run_test_idle(open, clocks));
}

bool dorv_client_lock(SCX_OPEN* open, u32 timeout_ms, u32 style, SCX_OPEN*& locked)
{
    if (open == nullptr || !dorv_client_ok(scx_lock(open, timeout_ms, style)))
        return false;
    locked = open;
    return true;
}

bool dorv_client_unlock(SCX_OPEN*& locked)
{
    if (locked == nullptr)
        return true;
    SCX_OPEN* const open = locked;
    locked = nullptr;
    return dorv_client_ok(scx_unlock(open));
}
