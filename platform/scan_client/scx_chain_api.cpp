// Hardware lookup, chain lock, chain read, scan and device definition.
#include "scan_client/scx_call.h"
#include "scan_client/scx_chain_scan.h"
#include "scan_client/scx_lock_wait.h"

#include <cstring>
#include <string>
#include <utility>

// Turns an id or a name into a hardware record whose `chain` pointer the chain calls then take.
// Those calls build an SCX_CALL, bind it to the chain before using its server or cable, and give
// their outcome through finish() or fail(). Their shared state sits in the server and its cable:
// the session ledger with the chain lock, the TAP table, and the IR lengths and names a client
// defined. An error from injected() ends a call early, except in the unlock, which releases first.
// The two table reads take two steps: without an array they give the count, with one they fill it.
SCX_ERROR scx_find_hardware(u32 id, SCX_HARDWARE* record, u32 timeout_ms)
{
    SCX_SERVER* server = scx_registry_find(id);
    if (!server || !server->cable) {
        // Only an id the registry does not know has a refusal to look up; a server that is there
        // but has no cable gets the plain message.
        const std::string refusal = server ? std::string() : scx_registry_refusal(id);
        scx_set_error_text("no hardware with id " + std::to_string(id) + (refusal.empty() ? "" : ": " + refusal));
        return SCX_ERR_UNKNOWN_HARDWARE;
    }
    SCX_CALL call(scx_function<"scx_find_hardware">());
    call.bind_server(server);
    call.set_args({id, timeout_ms});
    if (!record) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null hardware record");
    if (SCX_ERROR e = call.injected()) return call.finish(e);
    std::memset(record, 0, sizeof *record);
    record->chain = &server->chain;
    record->persistent_id = server->id;
    // The record borrows its strings from the server. Setting the location again assigns
    // server_name and port_name, so pointers taken from an earlier lookup must not be kept across
    // that.
    record->name = server->name.c_str();
    record->server_name = server->server_name.empty() ? nullptr : server->server_name.c_str();
    record->port_name = server->port_name.empty() ? nullptr : server->port_name.c_str();
    record->features = server->features;
    return call.finish(SCX_OK);
}

// Resolves the name to an id and goes through the lookup by id, which also turns away a server
// without a cable. A null name counts as not found.
SCX_ERROR scx_find_hardware_by_name(const char* name, SCX_HARDWARE* record)
{
    SCX_SERVER* server = name ? scx_registry_find_name(name) : nullptr;
    if (!server) {
        scx_set_error_text(std::string("no hardware named \"") + (name ? name : "") + "\"");
        return SCX_ERR_UNKNOWN_HARDWARE;
    }
    return scx_find_hardware(server->id, record, 0);
}

SCX_ERROR scx_set_hardware_location(u32 id, const char* server_name, const char* port_name)
{
    SCX_SERVER* server = scx_registry_find(id);
    if (!server || !server->cable) {
        scx_set_error_text("no hardware with id " + std::to_string(id));
        return SCX_ERR_UNKNOWN_HARDWARE;
    }
    // Null clears a field to the empty string, which the next lookup hands out as a null pointer.
    server->server_name = server_name ? server_name : "";
    server->port_name = port_name ? port_name : "";
    return SCX_OK;
}

SCX_ERROR scx_print_hardware_name(SCX_CHAIN* chain, char* buffer, u32 size)
{
    SCX_CALL call(scx_function<"scx_print_hardware_name">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.set_args({size});
    if (!buffer || size == 0) return call.fail(SCX_ERR_INVALID_ARGUMENT, "no name buffer");
    if (SCX_ERROR e = call.injected()) return call.finish(e);
    const std::string& name = call.server().name;
    // `size` counts the terminator: with size 8 a name of 10 characters is cut to 7 and the zero
    // goes to buffer[7]. Size 0 was refused above, so size - 1 cannot wrap.
    const size_t n = std::min<size_t>(name.size(), size - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    call.entry().text = name;
    return call.finish(SCX_OK);
}

SCX_ERROR scx_lock_chain(SCX_CHAIN* chain, u32 timeout_ms)
{
    // The chain is exclusive: another thread's client holding it or any device lock
    // is waited for, the cable's mutex held from the end of the wait to the lock.
    std::unique_lock<std::recursive_mutex> hold;
    // The wait comes before bind_chain has checked the chain, so each pointer is tested here; a
    // null chain skips the wait and is left to bind_chain.
    if (chain && chain->server && chain->server->cable) {
        const SCX_CABLE& cable = *chain->server->cable;
        hold = std::unique_lock<std::recursive_mutex>(chain->server->cable->mutex());
        scx_wait_for_other_thread(hold, cable, timeout_ms, [&cable] {
            // Gives the client that stands in the way, or 0 for none. This client's own chain lock
            // does not count, so it never waits for itself.
            const u32 me = scx_current_client();
            const SCX_SESSION_LEDGER& ledger = cable.sessions();
            if (ledger.chain_lock_depth() != 0 && ledger.chain_lock_client() != me)
                return ledger.chain_lock_client();
            const SCX_HANDLE_RECORD* other = ledger.foreign_lock(me);
            return other != nullptr ? other->client : 0u;
        });
    }
    SCX_CALL call(scx_function<"scx_lock_chain">());
    // The frame takes over the mutex the wait ends with.
    if (hold.owns_lock()) call.adopt_lock(std::move(hold));
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.set_args({timeout_ms});
    if (SCX_ERROR e = call.injected()) return call.finish(e);
    SCX_CABLE& cable = call.cable();
    // The wait looked only at the session ledger; a holder the cable itself reports is found here.
    if (const auto holder = cable.foreign_chain_holder()) {
        scx_time_out_lock_wait(cable, timeout_ms);
        return call.fail(SCX_ERR_CHAIN_IN_USE, *holder);
    }
    if (!cable.sessions().lock_chain(scx_current_client())) {
        scx_time_out_lock_wait(cable, timeout_ms);
        return call.fail(SCX_ERR_CHAIN_IN_USE,
                         "chain locked by client " + std::to_string(cable.sessions().chain_lock_client()));
    }
    scx_note_lock_holder(cable, call.client());
    return call.finish(SCX_OK);
}

SCX_ERROR scx_unlock_chain(SCX_CHAIN* chain)
{
    SCX_CALL call(scx_function<"scx_unlock_chain">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    // A release releases whatever the server answers: the caller cannot unlock again.
    const SCX_ERROR injected = call.injected();
    call.cable().sessions().unlock_chain(scx_current_client());
    return call.finish(injected);
}

namespace {
// The chain as the server reports it: visible TAPs in order.
void fill_device(const SCX_SERVER& server, u32 tap, SCX_DEVICE& d)
{
    std::memset(&d, 0, sizeof d);
    d.id = server.idcode_of_tap(tap);
    d.ir_length = server.ir_length_of_tap(tap);
    d.name = server.name_of_tap(tap);
}
}  // namespace

SCX_ERROR scx_read_device_chain(SCX_CHAIN* chain, u32* count, SCX_DEVICE* devices, bool allow_scan)
{
    SCX_CALL call(scx_function<"scx_read_device_chain">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.set_args({count ? *count : 0u, devices ? 1u : 0u, allow_scan ? 1u : 0u});
    if (!count) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null count");
    if (SCX_ERROR e = call.injected()) return call.finish(e);
    SCX_CABLE& cable = call.cable();
    SCX_SERVER& server = call.server();
    // `allow_scan` decides only about a chain whose scan is still pending. A chain that is merely
    // suspect is scanned again even when `allow_scan` is false.
    if (cable.chain_scan_pending() || cable.chain_suspect()) {
        // Only a scan can tell; without a TDO fault it would find what the table holds.
        if (cable.chain_scan_pending() && !allow_scan)
            return call.fail(SCX_ERR_NOT_AVAILABLE, "the chain has not been scanned");
        std::string why;
        if (SCX_ERROR e = scx_scan_chain_through_taps(call.server(), why)) return call.fail(e, why);
    }
    cable.parameters().apply_auto_adjust();
    // The clock is read after the auto adjustment, so the cable gets the rate in force after it.
    cable.set_tck_hz(cable.parameters().jtag_clock_hz());
    const u32 n = server.position_count();
    // `count` is both input and output: the caller's capacity has to be saved before the device
    // count overwrites it.
    const u32 capacity = *count;
    *count = n;
    call.add_arg(n);
    // With 3 devices, a null array or a capacity of 2 both give SCX_ERR_BUFFER_NEEDED with *count
    // already 3 and no device written, so the caller can allocate and call again. An empty chain
    // needs no second call.
    if (!devices) return call.finish(n == 0 ? SCX_OK : SCX_ERR_BUFFER_NEEDED);
    if (capacity < n) return call.fail(SCX_ERR_BUFFER_NEEDED, "device array too small");
    for (u32 p = 0; p < n; ++p) fill_device(server, server.tap_of_position(p), devices[p]);
    return call.finish(SCX_OK);
}

SCX_ERROR scx_scan_device_chain(SCX_CHAIN* chain)
{
    SCX_CALL call(scx_function<"scx_scan_device_chain">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    if (SCX_ERROR e = call.injected()) return call.finish(e);
    // The scan resets the TAPs and drops the instruction remembered by every open handle of this
    // server, even if it then fails, so a chain held by another client must be ruled out first.
    if (std::string why; scx_chain_held_by_other(call.cable(), why)) return call.fail(SCX_ERR_CHAIN_IN_USE, why);
    call.cable().count_round_trip();
    std::string why;
    if (SCX_ERROR e = scx_scan_chain_through_taps(call.server(), why)) return call.fail(e, why);
    return call.finish(SCX_OK);
}

SCX_ERROR scx_define_device(SCX_CHAIN* chain, u32 position, const SCX_DEVICE* device)
{
    SCX_CALL call(scx_function<"scx_define_device">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.set_args({position, device ? device->id : 0u, device ? device->ir_length : 0u});
    if (device && device->name) call.entry().text = device->name;
    if (!device) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null device record");
    if (SCX_ERROR e = call.injected(static_cast<i32>(position))) return call.finish(e);
    SCX_SERVER& server = call.server();
    if (std::string why; scx_chain_held_by_other(call.cable(), why)) return call.fail(SCX_ERR_CHAIN_IN_USE, why);
    const u32 tap = server.tap_of_position(position);
    if (tap == ~0u) return call.fail(SCX_ERR_INVALID_ARGUMENT, "no device at position " + std::to_string(position));
    // Only a TAP that gave no ID code may be described by hand; 0 is the table's value for such a
    // TAP.
    if (server.idcode_of_tap(tap) != 0)
        return call.fail(SCX_ERR_INVALID_ARGUMENT, "device at position " + std::to_string(position) + " has an ID code");
    // An IR capture starts with the two bits 1, 0, so no device has fewer than 2, and instructions
    // travel as u64 values, which hold at most 64.
    if (device->ir_length < 2 || device->ir_length > 64)
        return call.fail(SCX_ERR_INVALID_ARGUMENT, "IR length out of range");
    // Both entries are keyed by position, not by TAP index. A null name leaves a name defined
    // earlier in place.
    call.server().defined_ir[position] = device->ir_length;
    if (device->name) call.server().defined_name[position] = device->name;
    return call.finish(SCX_OK);
}

SCX_ERROR scx_read_tap_table(SCX_CHAIN* chain, u32* count, SCX_TAP_INFO* taps)
{
    SCX_CALL call(scx_function<"scx_read_tap_table">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    if (!count) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null count");
    if (SCX_ERROR e = call.injected()) return call.finish(e);
    SCX_SERVER& server = call.server();
    // This returns SCX_OK without scanning when another client holds the chain; the count and
    // entries below then come from the table as it stands.
    if (std::string why; SCX_ERROR e = scx_learn_chain_on_first_use(server, why)) return call.fail(e, why);
    // Counts every TAP, hidden ones included, so it can exceed the count scx_read_device_chain
    // gives for the same chain.
    const u32 n = server.tap_count();
    const u32 capacity = *count;
    *count = n;
    if (!taps) return call.finish(n == 0 ? SCX_OK : SCX_ERR_BUFFER_NEEDED);
    if (capacity < n) return call.fail(SCX_ERR_BUFFER_NEEDED, "TAP array too small");
    for (u32 t = 0; t < n; ++t) {
        SCX_TAP_INFO& info = taps[t];
        std::memset(&info, 0, sizeof info);
        info.id = call.server().idcode_of_tap(t);
        info.ir_length = call.server().ir_length_of_tap(t);
        info.dummy = server.taps[t].hidden ? 1 : 0;
        const i32 position = server.position_of_tap(t);
        // A TAP without a position is reported as ~0u, the same value tap_of_position gives for a
        // position without a device.
        info.position = position < 0 ? ~0u : static_cast<u32>(position);
        info.name = call.server().name_of_tap(t);
    }
    return call.finish(SCX_OK);
}
