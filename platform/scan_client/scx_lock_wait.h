#pragma once
// Lock waits between clients of this process on different threads. A lock held by
// another client whose last lock was taken on another thread is let go as soon as
// that thread's step ends, so the server waits for it in real time up to the lock's
// time-out, as it would for another application. A holder on the calling thread (one
// thread acting as two clients) or another application cannot let go during the wait: for
// those the wait runs out in the cable's time (virtual on an emulated board).
#include "scan_client/scx_server.h"

#include <functional>
#include <mutex>

// A lock wait that ran out against a holder that cannot let go: an emulated cable lets
// the time-out pass in its virtual time; on real hardware the call answers at once
// rather than hold the cable through a wait that cannot end otherwise.
void scx_time_out_lock_wait(SCX_CABLE& cable, u32 timeout_ms);
// Notes that the calling thread took a lock as `client` (its current client) on this
// cable. Called with the cable's mutex held.
void scx_note_lock_holder(const SCX_CABLE& cable, u32 client);
// True when `client` last took a lock on this cable from another thread.
bool scx_client_on_other_thread(const SCX_CABLE& cable, u32 client);
// True while a thread of this process waits in scx_wait_for_other_thread_holding.
bool scx_lock_waiters_present();
// The wait of scx_wait_for_other_thread once some client holds what the caller wants.
void scx_wait_for_other_thread_holding(std::unique_lock<std::recursive_mutex>& lock, const SCX_CABLE& cable,
                                       u32 timeout_ms, const std::function<u32()>& holder);
// With the cable's mutex held through `lock`: while `holder()` names (nonzero) a client
// on another thread, lets the mutex go for a moment and takes it back, for at most
// timeout_ms of real time. Returns with the mutex held. Nearly every lock finds nothing
// held by another client: that answer costs no more than one look at the ledger.
template <class HOLDER>
void scx_wait_for_other_thread(std::unique_lock<std::recursive_mutex>& lock, const SCX_CABLE& cable, u32 timeout_ms,
                               const HOLDER& holder)
{
    if (holder() == 0) return;
    scx_wait_for_other_thread_holding(lock, cable, timeout_ms, std::function<u32()>(holder));
}
