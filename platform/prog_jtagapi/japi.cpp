/*
 * Opens one device in two stages. The first overload holds the chain lock just around the client's
 * open call; the second builds on it and then takes the device lock through the caller's scoped
 * lock. In both, a failure closes the handle before null is returned, and the error is passed out.
 */
#include "prog_jtagapi/japi.h"

namespace {
// Chain lock and device lock use the engine's usual waits.
constexpr u32 LOCK_TIMEOUT_MS = 10000;
}  // namespace

SCX_OPEN* JAPI::open_scx_device(SCX_CHAIN* chain, u32 tap_position, const SCX_CLAIM* claims, u32 claim_count,
                                const char* client_name, SCX_ERROR* error)
{
    SCX_OPEN* open = nullptr;
    SCX_ERROR e = SCX_OK;
    {
        SCX_SCOPED_LOCK chain_lock;
        e = chain_lock.lock_chain(chain, LOCK_TIMEOUT_MS);
        if (e == SCX_OK) {
            e = scx_open_device(chain, tap_position, &open, claims, claim_count, client_name);
            const SCX_ERROR unlock = chain_lock.release();
            // The open's own error takes precedence. If only the unlock fails, the device is
            // already open, and the block below closes it again.
            if (e == SCX_OK) e = unlock;
        }
    }
    if (e != SCX_OK) {
        scx_close_device(open);  // null is a no-op
        open = nullptr;
    }
    if (error) *error = e;
    return open;
}

SCX_OPEN* JAPI::open_scx_device(SCX_CHAIN* chain, u32 tap_position, const SCX_CLAIM* claims, u32 claim_count,
                                const char* client_name, SCX_SCOPED_LOCK& lock, u32 pack_style, SCX_ERROR* error)
{
    SCX_ERROR e = SCX_OK;
    SCX_OPEN* open = open_scx_device(chain, tap_position, claims, claim_count, client_name, &e);
    if (open != nullptr) {
        e = lock.lock(open, LOCK_TIMEOUT_MS, pack_style);
        if (e != SCX_OK) {
            scx_close_device(open);
            open = nullptr;
        }
    }
    if (error) *error = e;
    return open;
}
