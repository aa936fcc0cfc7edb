#pragma once
// The JTAG-client calls the flash-device families make on a handle they hold, each
// posting the message of a failed call once: true when the call succeeded.
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

// Posts the message of `error` unless it is SCX_OK; true for SCX_OK.
bool dorv_client_ok(SCX_ERROR error);
// Flush, delay and Run-Test/Idle clocks on `open`; false, posting nothing, without a handle.
bool dorv_client_flush(SCX_OPEN* open);
bool dorv_client_delay(SCX_OPEN* open, u32 microseconds);
bool dorv_client_run_test_idle(SCX_OPEN* open, u32 clocks);
// Locks `open` into `lock`; false without a handle or when the lock fails (a lock of
// another handle still held is given back first, so one lock is held at a time).
bool dorv_client_lock(SCX_OPEN* open, u32 timeout_ms, u32 style, SCX_SCOPED_LOCK& lock);
// Gives back what `lock` holds, if anything; true when nothing failed.
bool dorv_client_unlock(SCX_SCOPED_LOCK& lock);
