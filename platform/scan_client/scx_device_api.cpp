// Opening, closing and locking devices and whole-chain handles.
#include "scan_client/scx_call.h"
#include "scan_client/scx_chain_scan.h"
#include "scan_client/scx_lock_wait.h"
#include "scan_client/scx_relock_step.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {
SCX_OPEN* make_handle(SCX_CALL& call, SCX_HANDLE_RECORD record)
{
    SCX_HANDLE_RECORD& r = call.cable().sessions().add_handle(std::move(record));
    auto* open = new SCX_OPEN;
    open->server = &call.server();
    open->id = r.id;
    open->chain_type = r.chain_type;
    open->tap = r.tap;
    open->position = r.position;
    scx_registry_add_open(open);
    call.add_handle(r.id, r.position);
    return open;
}

// The first locked handle of another client than `client` that a lock of `open` would
// overlap (any lock when either is a whole-chain handle, else one on the same TAP).
const SCX_HANDLE_RECORD* overlapping_foreign_lock(const SCX_SESSION_LEDGER& ledger, const SCX_OPEN& open, u32 client)
{
    // Nearly always no other client holds a lock: the ledger knows without a walk.
    if (!ledger.foreign_lock(client)) return nullptr;
    for (const auto& [id, other] : ledger.handles()) {
        if (other.client == client || other.lock_count == 0) continue;
        if (open.chain_type != 0 || other.chain_type != 0 || other.tap == open.tap) return &other;
    }
    return nullptr;
}
}  // namespace

SCX_ERROR scx_open_device(SCX_CHAIN* chain, u32 position, SCX_OPEN** open, const SCX_CLAIM* claims, u32 claim_count,
                          const char* client_name)
{
    SCX_CALL call(scx_function<"scx_open_device">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.set_args({position, claim_count});
    for (u32 i = 0; claims && i < claim_count; ++i) call.add_arg(claims[i].value);
    call.entry().text = client_name ? client_name : "";
    if (!open) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null handle slot");
    *open = nullptr;
    if (claim_count != 0 && !claims) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null claim list");
    if (SCX_ERROR e = call.injected(static_cast<i32>(position))) return call.finish(e);
    SCX_CABLE& cable = call.cable();
    std::string why;
    if (SCX_ERROR e = scx_learn_chain_on_first_use(call.server(), why)) return call.fail(e, why);
    const u32 tap = call.server().tap_of_position(position);
    if (tap == ~0u) return call.fail(SCX_ERR_INVALID_ARGUMENT, "no device at position " + std::to_string(position));
    if (scx_chain_held_by_other(cable, why)) return call.fail(SCX_ERR_CHAIN_IN_USE, why);

    SCX_HANDLE_RECORD record;
    record.client = scx_current_client();
    record.client_name = client_name ? client_name : "";
    record.position = static_cast<i32>(position);
    record.tap = tap;
    for (u32 i = 0; i < claim_count; ++i)
        if (claims[i].kind == SCX_CLAIM_INSTRUCTION) record.claims.push_back(claims[i].value);
    // Another client claiming one of the same instructions of this device refuses the claim.
    for (const auto& [id, other] : cable.sessions().handles()) {
        if (other.client == record.client || other.chain_type != 0 || other.tap != tap) continue;
        for (u32 c : record.claims)
            if (std::find(other.claims.begin(), other.claims.end(), c) != other.claims.end())
                return call.fail(SCX_ERR_NOT_AVAILABLE, other.client_name);
    }
    *open = make_handle(call, std::move(record));
    return call.finish(SCX_OK);
}

SCX_ERROR scx_open_entire_device_chain(SCX_CHAIN* chain, SCX_OPEN** open, u32 chain_type, const char* client_name)
{
    SCX_CALL call(scx_function<"scx_open_entire_device_chain">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.set_args({chain_type});
    call.entry().text = client_name ? client_name : "";
    if (!open) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null handle slot");
    *open = nullptr;
    if (chain_type < SCX_CHAIN_JTAG || chain_type > SCX_CHAIN_ACTIVE_SERIAL)
        return call.fail(SCX_ERR_INVALID_ARGUMENT, "unknown chain type " + std::to_string(chain_type));
    if (SCX_ERROR e = call.injected()) return call.finish(e);
    if (call.cable().answer_without_handle("scx_open_entire_device_chain")) return call.finish(SCX_OK);
    std::string why;
    if (scx_chain_held_by_other(call.cable(), why)) return call.fail(SCX_ERR_CHAIN_IN_USE, why);
    SCX_HANDLE_RECORD record;
    record.client = scx_current_client();
    record.client_name = client_name ? client_name : "";
    record.position = -1;
    record.chain_type = chain_type;
    *open = make_handle(call, std::move(record));
    return call.finish(SCX_OK);
}

SCX_ERROR scx_close_device(SCX_OPEN* open)
{
    if (!open) return SCX_OK;
    if (!scx_registry_live(open)) {
        scx_set_error_text("invalid or closed device handle");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    if (!open->server->cable) {
        // The hardware went away; the handle is only memory now.
        scx_registry_remove_open(open);
        delete open;
        return SCX_OK;
    }
    SCX_CALL call(scx_function<"scx_close_device">());
    call.bind_open(open);
    // A server that answers an error, or a cable that fails here, still lets the handle
    // go: the caller cannot close it again, so nothing may stay open.
    const SCX_ERROR injected = call.injected(open->position);
    SCX_SERVER& server = call.server();
    const bool ended = !(server.open_scan && server.open_scan->handle_id == open->id) || scx_end_open_scan(server);
    scx_drop_deferred_reads(server, open->id);
    call.cable().sessions().remove_handle(open->id);
    scx_registry_remove_open(open);
    delete open;
    if (injected != SCX_OK) return call.finish(injected);
    if (std::string why; !ended) return call.fail(scx_cable_failed(server, why), why);
    return call.finish(SCX_OK);
}

namespace {
// The client of another thread a lock of `open` by the calling client must wait for: one
// holding the chain or an overlapping device lock (0: none).
u32 lock_holder(const SCX_CABLE& cable, const SCX_OPEN& open)
{
    const u32 me = scx_current_client();
    const SCX_SESSION_LEDGER& ledger = cable.sessions();
    if (ledger.chain_lock_depth() != 0 && ledger.chain_lock_client() != me) return ledger.chain_lock_client();
    const SCX_HANDLE_RECORD* other = overlapping_foreign_lock(ledger, open, me);
    return other != nullptr ? other->client : 0u;
}

// What scx_lock does once its frame is bound to the live handle `open`. Inline: the lock
// call itself pays no frame for it.
[[gnu::always_inline]] inline SCX_ERROR lock_bound(SCX_CALL& call, SCX_OPEN& open, u32 timeout_ms, u32 pack_style)
{
    call.set_args({timeout_ms, pack_style});
    if (SCX_ERROR e = call.injected(open.position)) return call.finish(e);
    SCX_CABLE& cable = call.cable();
    std::string why;
    if (scx_chain_held_by_other(cable, why)) {
        scx_time_out_lock_wait(cable, timeout_ms);
        return call.fail(SCX_ERR_CHAIN_IN_USE, why);
    }
    // A device lock of another application (armed fault or another client's handle).
    if (cable.foreign_device_holders_present()) {
        const auto holders = cable.foreign_device_holders();
        for (const auto& [position, application] : holders) {
            if (open.position < 0 || static_cast<u32>(open.position) == position) {
                scx_time_out_lock_wait(cable, timeout_ms);
                return call.fail(SCX_ERR_DEVICE_IN_USE, application);
            }
        }
    }
    if (const SCX_HANDLE_RECORD* other = overlapping_foreign_lock(cable.sessions(), open, call.client())) {
        scx_time_out_lock_wait(cable, timeout_ms);
        return call.fail(SCX_ERR_DEVICE_IN_USE, other->client_name);
    }
    SCX_HANDLE_RECORD* record = cable.sessions().find(open.id);
    cable.sessions().lock_handle(*record);
    record->pack_style = pack_style;
    scx_note_lock_holder(cable, call.client());
    return call.finish(SCX_OK);
}

// What scx_unlock does once its frame is bound to the live handle `open`.
[[gnu::always_inline]] inline SCX_ERROR unlock_bound(SCX_CALL& call, const SCX_OPEN& open)
{
    // A release releases whatever the server answers: the caller cannot unlock again.
    const SCX_ERROR injected = call.injected(open.position);
    call.cable().sessions().unlock_handle(*call.cable().sessions().find(open.id));
    return call.finish(injected);
}
}  // namespace

SCX_ERROR scx_lock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style)
{
    // Another thread's client holding the chain or an overlapping device lock is
    // waited for, the cable's mutex held from the end of the wait to the lock.
    std::unique_lock<std::recursive_mutex> hold;
    if (open && scx_registry_live(open) && open->server->cable) {
        const SCX_CABLE& cable = *open->server->cable;
        hold = std::unique_lock<std::recursive_mutex>(open->server->cable->mutex());
        scx_wait_for_other_thread(hold, cable, timeout_ms, [&cable, open] { return lock_holder(cable, *open); });
    }
    SCX_CALL call(scx_function<"scx_lock">());
    // The frame takes over the mutex the wait ends with.
    if (hold.owns_lock()) call.adopt_lock(std::move(hold));
    if (SCX_ERROR e = call.bind_open(open)) return e;
    return lock_bound(call, *open, timeout_ms, pack_style);
}

SCX_ERROR scx_unlock(SCX_OPEN* open)
{
    SCX_CALL call(scx_function<"scx_unlock">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    return unlock_bound(call, *open);
}

bool scx_relock_is_quiet(SCX_CABLE& cable, const SCX_OPEN& open, u32 client)
{
    SCX_SESSION_LEDGER& ledger = cable.sessions();
    const SCX_HANDLE_RECORD* record = ledger.find(open.id);
    // The unlock ends every lock of another client that overlaps this one; the lock is then
    // given unless another application or client holds the chain or an overlapping lock.
    if (record == nullptr || record->lock_count == 0 || scx_lock_waiters_present()) return false;
    if (ledger.chain_lock_depth() != 0 && ledger.chain_lock_client() != client) return false;
    if (cable.foreign_chain_holder() || cable.foreign_device_holders_present()) return false;
    return overlapping_foreign_lock(ledger, open, client) == nullptr;
}

void scx_relock_quietly(SCX_CABLE& cable, const SCX_OPEN& open, u32 client, u32 pack_style)
{
    SCX_HANDLE_RECORD* record = cable.sessions().find(open.id);
    cable.sessions().relock_handle(*record);
    record->pack_style = pack_style;
    scx_note_lock_holder(cable, client);
}

SCX_ERROR scx_relock_as_calls(SCX_OPEN* handle, u32 timeout_ms, u32 pack_style,
                              std::unique_lock<std::recursive_mutex>& hold)
{
    // An earlier relock of the list may have let go of the cable: the handle or the
    // hardware may be gone.
    if (SCX_ERROR e = scx_open_usable(handle)) return e;
    SCX_OPEN& open = *handle;
    {
        SCX_CALL unlock(scx_function<"scx_unlock">());
        unlock.bind_step(&open);
        if (SCX_ERROR e = unlock_bound(unlock, open)) return e;
    }
    const SCX_CABLE* cable = open.server->cable;
    const u32 holder = lock_holder(*cable, open);
    if (scx_lock_waiters_present() || (holder != 0 && scx_client_on_other_thread(*cable, holder))) {
        // A waiting thread may take its turn here, as between two calls; one that now holds
        // the lock is waited for with the cable let go.
        hold.unlock();
        hold.lock();
        if (SCX_ERROR e = scx_open_usable(&open)) return e;
        cable = open.server->cable;
        scx_wait_for_other_thread(hold, *cable, timeout_ms, [cable, &open] { return lock_holder(*cable, open); });
        if (SCX_ERROR e = scx_open_usable(&open)) return e;
    }
    SCX_CALL lock(scx_function<"scx_lock">());
    lock.bind_step(&open);
    return lock_bound(lock, open, timeout_ms, pack_style);
}

namespace {
// The unlock and lock of a live handle on a cable whose calls nobody answers or watches
// one by one and whose log is off, when the lock is sure to be given: nothing would tell
// the two calls from one. True when done; false, having changed nothing, otherwise.
bool quiet_unlock_then_lock(SCX_OPEN& open, u32 pack_style)
{
    SCX_CABLE& cable = *open.server->cable;
    std::lock_guard hold(cable.mutex());
    if (cable.calls_observed() || cable.log().enabled()) return false;
    open.server->refresh_chain();
    const u32 client = scx_current_client();
    if (!scx_relock_is_quiet(cable, open, client)) return false;
    cable.count_client_call();
    scx_relock_quietly(cable, open, client, pack_style);
    return true;
}
}  // namespace

SCX_ERROR scx_unlock_then_lock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style)
{
    if (open && scx_registry_live(open) && open->server->cable && quiet_unlock_then_lock(*open, pack_style))
        return SCX_OK;
    {
        SCX_CALL unlock(scx_function<"scx_unlock">());
        if (SCX_ERROR e = unlock.bind_open(open)) return e;
        if (SCX_ERROR e = unlock_bound(unlock, *open)) return e;
        // The lock follows under the same hold of the cable's mutex, unless a thread waits
        // for a lock (it may take its turn between the two, as between two calls) or the lock
        // would wait for another thread's client: then it is a call of its own.
        const u32 holder = lock_holder(unlock.cable(), *open);
        if (!scx_lock_waiters_present() && (holder == 0 || !scx_client_on_other_thread(unlock.cable(), holder))) {
            SCX_CALL lock(scx_function<"scx_lock">());
            lock.bind_step(open);
            return lock_bound(lock, *open, timeout_ms, pack_style);
        }
    }
    return scx_lock(open, timeout_ms, pack_style);
}

SCX_ERROR scx_register_progress_callback(SCX_OPEN* open, SCX_PROGRESS_CALLBACK callback, void* context)
{
    SCX_CALL call(scx_function<"scx_register_progress_callback">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({callback ? 1u : 0u});
    if (SCX_ERROR e = call.injected(open->position)) return call.finish(e);
    open->progress = callback;
    open->progress_context = callback ? context : nullptr;
    return call.finish(SCX_OK);
}
