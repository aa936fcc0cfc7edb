#pragma once
// A scan list's relock step: its handle's unlock and lock again, as scx_unlock_then_lock
// makes them, inside the list's one client call.
#include "scan_client/scx_server.h"

#include <mutex>

// With the cable's mutex held: true when the relock of `open` by `client` would be given at
// once, with nobody to take a turn between the two (the handle is locked, no thread waits
// for a lock, nobody else holds the chain or an overlapping lock). Where also the log is off
// and nothing observes the calls one by one, nothing could tell the two calls from
// scx_relock_quietly.
bool scx_relock_is_quiet(SCX_CABLE& cable, const SCX_OPEN& open, u32 client);
// That relock, in the ledger only.
void scx_relock_quietly(SCX_CABLE& cable, const SCX_OPEN& open, u32 client, u32 pack_style);
// The relock as its two calls, each with its log entry, injector question and ledger change,
// within the list that holds the cable's mutex through `hold`. Where a thread waits for a
// lock, or the lock must wait for another thread's client, the mutex is let go between the
// two, as between two calls; the handle is looked at again after each such release.
SCX_ERROR scx_relock_as_calls(SCX_OPEN* open, u32 timeout_ms, u32 pack_style,
                              std::unique_lock<std::recursive_mutex>& hold);
