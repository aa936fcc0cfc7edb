// A status read again until it settles. A flash polled after every word is read many
// times while it programs (with a fast cable, some twenty reads a word): each read is
// its own call to the log, the injector and the counts, but with nothing watching, the
// frame, the access checks and the chain refresh of a call per read cost more than the
// read's bits. They are paid once here, and each read goes to the cable as one sequence,
// the same TMS path, TDI bits and clocks as its call.
#include "scan_client/scx_call.h"
#include "scan_client/scx_chain_scan.h"
#include "scan_client/scx_server.h"

#include <mutex>
#include <string>

namespace {

bool plain_read(const SCX_SCAN_STEP& read)
{
    return read.kind == SCX_SCAN_STEP::DR && read.read_data && read.read_bits != 0 &&
           (read.flags & SCX_DR_DEFERRED_READ) == 0;
}

// The polls of a whole chain's handle with nothing watching: false, having run nothing,
// when they must go as calls (the calls then answer whatever kept them from here).
bool run_quiet(SCX_OPEN* open, const SCX_SCAN_STEP& read, u32 most, bool (*again)(void*), void* context, u32& done,
               SCX_ERROR& error)
{
    if (!open || open->chain_type != SCX_CHAIN_JTAG || !scx_registry_live(open)) return false;
    // A read the quiet way takes: whole, and no longer than its scan.
    if ((read.flags & (SCX_DR_MORE_FOLLOWS | SCX_DR_CONTINUATION)) != 0 || read.read_bits > read.value || read.write_bits > read.value || (read.write_bits && !read.write_data))
        return false;
    SCX_SERVER& server = *open->server;
    if (!server.cable) return false;
    SCX_CABLE& cable = *server.cable;
    std::lock_guard<std::recursive_mutex> lock(cable.mutex());
    if (cable.log().enabled() || cable.calls_observed() || open->progress) return false;
    server.refresh_chain();
    // Nothing between the reads takes or releases a lock: the cable's mutex is held.
    if (std::string why; scx_check_scan_access(server, scx_current_client(), why) != SCX_OK) return false;
    if (!scx_short_dr_fits(server, read.value)) return false;
    cable.count_client_call();
    const u32 ids[1] = {open->id};
    const u32 write_bits = read.write_data ? read.write_bits : 0;
    while (done < most) {
        if (!scx_short_dr_as_sequence(server, read.value, 0, read.write_data, read.write_offset, write_bits, 0,
                                      read.read_data, read.read_offset, read.read_bits)) {
            // What the TAPs hold is not known now: the next scan loads it again.
            server.forget_held_instructions();
            SCX_CALL frame(scx_function<"scx_access_dr">());
            frame.bind_step(open);
            frame.set_args({read.value, read.flags, read.write_offset, read.write_bits, read.read_offset, read.read_bits});
            cable.sessions().note_scan(ids);
            std::string why;
            error = frame.fail(scx_cable_failed(server, why), why);
            return true;
        }
        cable.sessions().note_scan(ids);
        cable.count_bits_shifted(read.value);
        cable.count_round_trip();
        ++done;
        if (!again(context)) break;
    }
    return true;
}

}  // namespace

SCX_ERROR scx_access_dr_polls(SCX_OPEN* open, const SCX_SCAN_STEP& read, u32 most, bool (*again)(void* context),
                              void* context, u32* done)
{
    if (done) *done = 0;
    if (!plain_read(read) || !again) {
        scx_set_error_text(!again ? "a poll needs its test" : "a poll is a DR step that reads at once");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    u32 n = 0;
    SCX_ERROR error = SCX_OK;
    if (!run_quiet(open, read, most, again, context, n, error)) {
        while (n < most) {
            if ((error = scx_access_scans(open, &read, 1, nullptr)) != SCX_OK) break;
            ++n;
            if (!again(context)) break;
        }
    }
    if (done) *done = n;
    return error;
}
