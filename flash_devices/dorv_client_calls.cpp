/*
 * Wraps client calls so that a failure is posted where it happens and callers just test a bool. A
 * null handle gives false before the client is called, so nothing is posted for it.
 */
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

bool dorv_client_lock(SCX_OPEN* open, u32 timeout_ms, u32 style, SCX_SCOPED_LOCK& lock)
{
    if (open == nullptr)
        return false;
    // If giving back the other handle's lock fails, the new lock is not tried, and the failure has
    // already been posted.
    if (lock.held() && lock.open() != open && !dorv_client_unlock(lock))
        return false;
    return dorv_client_ok(lock.lock(open, timeout_ms, style));
}

bool dorv_client_unlock(SCX_SCOPED_LOCK& lock)
{
    return !lock.held() || dorv_client_ok(lock.release());
}
