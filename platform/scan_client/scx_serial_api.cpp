// Passive-serial download and active-serial SPI exchanges.
#include "scan_client/scx_call.h"
#include "scan_client/scx_as_poll_timing.h"
#include "scan_client/scx_chain_scan.h"

#include "scan_client/scx_bits.h"

#include <algorithm>
#include <cstring>

namespace {
// Advances the cable's time by what the bits take on the wire: 8 bits out and 24 in at 1 MHz wait
// 32000 ns.
void exchange(SCX_CABLE& cable, SCX_ACTIVE_SERIAL_PORT& port, u32 bits_out, const u8* out, u32 bits_in, u8* in)
{
    port.as_transaction(bits_out, out, bits_in, in);
    // The serial clock runs at the TCK rate.
    cable.wait_ns(u64{bits_out + bits_in} * 1000000000ull / cable.parameters().jtag_clock_hz());
}
// The serial flash behind the call's active-serial handle, after the injected errors.
SCX_ERROR active_serial_port(SCX_CALL& call, SCX_ACTIVE_SERIAL_PORT** port)
{
    if (call.open()->chain_type != SCX_CHAIN_ACTIVE_SERIAL)
        return call.fail(SCX_ERR_INVALID_ARGUMENT, "not an active-serial handle");
    // The scan is noted before an injected error can end the call, so a call failed that way still
    // counts as a scan of the handle.
    call.cable().sessions().note_scan(call.handle_ids());
    if (SCX_ERROR e = call.injected(call.open()->position)) return call.finish(e);
    *port = call.cable().active_serial_port();
    if (!*port) return call.fail(SCX_ERR_NOT_RESPONDING, "no serial flash on the cable");
    return SCX_OK;
}
}  // namespace

SCX_ERROR scx_passive_serial_download(SCX_OPEN* open, const u8* data, u32 n_bits, u32* bits_sent)
{
    SCX_CALL call(scx_function<"scx_passive_serial_download">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({n_bits});
    // Cleared before the checks below, so a call they turn down reports 0 bits sent.
    if (bits_sent) *bits_sent = 0;
    if (!data && n_bits) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null bitstream");
    if (open->chain_type != SCX_CHAIN_PASSIVE_SERIAL)
        return call.fail(SCX_ERR_INVALID_ARGUMENT, "not a passive-serial handle");
    call.cable().sessions().note_scan(call.handle_ids());
    if (SCX_ERROR e = call.injected(open->position)) return call.finish(e);
    SCX_CABLE& cable = call.cable();
    cable.count_round_trip();
    const auto ports = cable.passive_serial_ports();
    bool answered = !ports.empty();
    // The reset stands left of the && so that each port is reset even after an earlier one failed
    // to answer.
    for (SCX_PASSIVE_SERIAL_PORT* p : ports) answered = p->ps_reset() && answered;
    if (!answered) return call.fail(SCX_ERR_NOT_RESPONDING, "no device answers the configuration reset");

    // One offset runs through all ports: when a device is configured, the next one goes on in the
    // stream where it stopped.
    u64 sent = 0;
    bool refused = false;
    for (SCX_PASSIVE_SERIAL_PORT* p : ports) {
        while (sent < n_bits && !p->ps_conf_done() && !refused) {
            const u64 step = std::min<u64>(SCX_PROGRESS_STEP_BITS, n_bits - sent);
            const u64 taken = p->ps_accept_bits(data, sent, step, refused);
            sent += taken;
            scx_report_progress(open, sent);
            // Without this a device that takes nothing would keep the loop going forever. Only the
            // inner loop ends; the next port is offered the same bits.
            if (taken == 0 && !refused && !p->ps_conf_done()) break;  // the device stalls
        }
        if (refused || sent == n_bits) break;
    }
    // Waits for the bits the devices took, before the count is raised to the full length below. A
    // 32-bit count times 10^9 stays under 4.3 * 10^18, which fits in u64.
    cable.wait_ns(sent * 1000000000ull / cable.parameters().jtag_clock_hz());
    bool all_done = !refused;
    for (SCX_PASSIVE_SERIAL_PORT* p : ports) all_done = all_done && p->ps_conf_done();
    // Data after the last device is configured is clocked out and ignored.
    if (all_done) sent = n_bits;
    if (bits_sent) *bits_sent = static_cast<u32>(sent);
    call.add_arg(sent);
    // Logged ahead of the failure returns, so a refused or stalled download also leaves its data
    // in the entry, cut to the log's limit.
    if (call.logging())
        call.entry().data.assign(data, data + std::min<u64>(scx_bytes_for_bits(n_bits), cable.log().data_limit()));
    // A refusal clears all_done too, so it has to be tested first to be reported as its own error.
    if (refused) return call.fail(SCX_ERR_DOWNLOAD_REFUSED, "a device refused its configuration data");
    if (!all_done) return call.fail(SCX_ERR_NOT_RESPONDING, "CONF_DONE stayed low");
    return call.finish(SCX_OK);
}

SCX_ERROR scx_active_serial_command(SCX_OPEN* open, u32 bits_out, const u8* out, u32 bits_in, u8* in)
{
    SCX_CALL call(scx_function<"scx_active_serial_command">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({bits_out, bits_in});
    if ((bits_out && !out) || (bits_in && !in)) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null SPI buffer");
    SCX_ACTIVE_SERIAL_PORT* port = nullptr;
    if (SCX_ERROR e = active_serial_port(call, &port)) return e;
    exchange(call.cable(), *port, bits_out, out, bits_in, in);
    // The starting point from which scx_active_serial_command_repeat measures how long the flash
    // has been busy.
    open->as_command_end_ns = call.cable().now_ns();
    if (call.logging()) {
        call.entry().data.assign(out, out + (bits_out + 7) / 8);
        if (bits_in) call.entry().capture.assign(in, in + (bits_in + 7) / 8);
    }
    if (bits_in) call.cable().count_round_trip();
    return call.finish(SCX_OK);
}

SCX_ERROR scx_active_serial_command_repeat(SCX_OPEN* open, u32 bits_out, const u8* out, u32 bits_in, u8* in, u8 c1,
                                           u8 c2, u8 c3, u8 c4, u32 bound)
{
    SCX_CALL call(scx_function<"scx_active_serial_command_repeat">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({bits_out, bits_in, c1, c2, c3, c4, bound});
    // At least one bit must be read, since the condition is tested on the first byte that comes
    // back.
    if ((bits_out && !out) || bits_in == 0 || !in) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null SPI buffer");
    SCX_ACTIVE_SERIAL_PORT* port = nullptr;
    if (SCX_ERROR e = active_serial_port(call, &port)) return e;
    u32 tries = 0;
    bool held = false;
    // Bound 0 still asks once: a single status check is a repeat with no retries. The
    // reads space out as the wait grows (scx_as_poll_timing.h).
    SCX_CABLE& cable = call.cable();
    // The stored end may lie ahead of the cable's present time; taking the smaller keeps the
    // unsigned difference below from wrapping to a huge wait.
    const u64 since = std::min(open->as_command_end_ns, cable.now_ns());
    while (true) {
        exchange(cable, *port, bits_out, out, bits_in, in);
        ++tries;
        // Two mask and value pairs must both match. With c1=1, c2=0, c3=2, c4=2 a status of 0x02
        // ends the poll and 0x03 does not. A zero mask matches whatever is read.
        held = (in[0] & c1) == (c2 & c1) && (in[0] & c3) == (c4 & c3);
        // Leaves before the wait, so a bound of 3 makes at most three exchanges with two waits
        // between them. Each exchange reads into the same buffer, which ends up holding the last
        // status.
        if (held || tries >= std::max<u32>(bound, 1)) break;
        cable.wait_ns(scx_as_poll_interval_ns(cable.now_ns() - since));
    }
    // The whole poll counts as one round trip, however many tries it took.
    call.cable().count_round_trip();
    call.add_arg(tries);
    if (call.logging()) {
        call.entry().data.assign(out, out + (bits_out + 7) / 8);
        call.entry().capture.assign(in, in + (bits_in + 7) / 8);
    }
    if (!held) return call.fail(SCX_ERR_NOT_RESPONDING, "status condition not met within the bound");
    return call.finish(SCX_OK);
}
