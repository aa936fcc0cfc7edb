// IR and DR scans, raw sequences, idle clocks, reset, delays, flush, pins.
#include "scan_client/scx_call.h"
#include "scan_client/scx_chain_scan.h"
#include "scan_client/scx_dr_call.h"

#include "scan_client/scx_bits.h"
#include "scan_client/scx_scratch.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {
// The bits a log entry keeps (up to the log's data limit).
std::vector<u8> copy_bits(const SCX_OPERATION_LOG& log, const u8* bits, u64 offset, u64 n)
{
    // With the log off nothing is allocated, so callers may use this without a check of their own.
    if (!log.enabled()) return {};
    // The limit is in bytes: with a limit of 4, a scan of 100 bits keeps its first 32. Null `bits`
    // leave zeros of that same length.
    std::vector<u8> out(scx_bytes_for_bits(std::min<u64>(n, log.data_limit() * 8)), 0);
    if (bits) scx_copy_bits(out.data(), 0, bits, offset, std::min<u64>(n, out.size() * 8));
    return out;
}

// The write bits of a DR target as a log entry keeps them.
std::vector<u8> copy_write_bits(const SCX_OPERATION_LOG& log, const SCX_DR_TARGET& t)
{
    // A target has either one flat buffer or a list of runs. Runs are joined in order into one
    // packed copy, cut at the same limit as a flat buffer.
    if (!t.write_runs) return copy_bits(log, t.write, t.write_offset, t.write_bits);
    if (!log.enabled()) return {};
    std::vector<u8> out(scx_bytes_for_bits(std::min<u64>(t.write_bits, log.data_limit() * 8)), 0);
    scx_copy_bits_from_runs(out.data(), 0, t.write_runs, t.n_write_runs, 0, std::min<u64>(t.write_bits, out.size() * 8));
    return out;
}

// A captured IR value as the log keeps it, in the entry's own buffer (nothing when the log is off).
void log_capture(SCX_CALL& call, u64 value, u32 n_bits)
{
    if (!call.logging()) return;
    std::vector<u8>& capture = call.entry().capture;
    capture.assign(scx_bytes_for_bits(n_bits), 0);
    scx_set_bits(capture.data(), 0, n_bits, value);
}

// Handle `i` of a multi-device list: the first is the call's own (bound already), the
// others must be live handles on the same server; each is logged.
SCX_ERROR bind_listed_handle(SCX_CALL& call, SCX_OPEN* const* opens, u32 i)
{
    if (i == 0) return SCX_OK;
    SCX_OPEN* o = opens[i];
    // The order matters: the handle is looked up in the registry before its server field is read.
    // One scan goes out through one server, so handles of another server cannot join it.
    if (!o || !scx_registry_live(o) || o->server != opens[0]->server)
        return call.fail(SCX_ERR_INVALID_ARGUMENT, "invalid handle in the list");
    call.add_handle(o->id, o->position);
    return SCX_OK;
}

// Target `i` of a DR scan with its write side; absent arrays mean "whole register,
// from bit 0" (lengths) or "nothing written" (data).
SCX_DR_TARGET write_target(SCX_OPEN* open, u32 i, const u32* lengths, const u32* write_offsets,
                           const u32* write_lengths, const u8* const* write_data)
{
    // The read fields start zeroed; the caller fills them in, since the plain scan and the
    // repeated scan read in different ways.
    SCX_DR_TARGET t{};
    t.open = open;
    t.length = lengths[i];
    t.write = write_data ? write_data[i] : nullptr;
    t.write_offset = write_offsets ? write_offsets[i] : 0;
    // Null data writes nothing even when a length is given; data without a length array writes the
    // whole register.
    t.write_bits = t.write ? (write_lengths ? write_lengths[i] : t.length) : 0;
    return t;
}

// The arrays every multi-device call needs; a null one is refused before anything is logged.
SCX_ERROR require_lists(const void* opens, const void* per_device, const char* what)
{
    // Callers run this before bind_open(opens[0]), which would otherwise index a null array.
    if (opens && per_device) return SCX_OK;
    scx_set_error_text(std::string("null handle or ") + what + " array");
    return SCX_ERR_INVALID_ARGUMENT;
}
}  // namespace

// One IR scan with the value in a word. A device handle loads its own TAP through the device scan;
// a whole-chain handle shifts the value raw across the IRs of all TAPs.
SCX_ERROR scx_access_ir(SCX_OPEN* open, u32 value, u32* captured, u32 flags)
{
    SCX_CALL call(scx_function<"scx_access_ir">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({value, flags});
    if (SCX_ERROR e = call.scan_allowed(open->position)) return e;
    std::string why;
    if (open->chain_type != 0) {
        // A whole chain: the value holds the raw IR bits of every TAP.
        u32 total = 0;
        // TAPs with IR lengths of 4 and 6 take the low 10 bits of the value.
        for (u32 t = 0; t < call.server().tap_count(); ++t) total += call.server().ir_length_of_tap(t);
        // Both the value and the capture are 32-bit words, so a longer chain has to use the form
        // that takes a buffer.
        if (total > 32) return call.fail(SCX_ERR_INVALID_ARGUMENT, "chain IR longer than 32 bits");
        const std::vector<u8> in = scx_bits_of(value, total);
        // The spare byte keeps the buffer from being empty when the total is 0.
        std::vector<u8> out(in.size() + 1, 0);
        if (SCX_ERROR e = scx_scan_ir_raw(call.server(), total, in.data(), out.data(), why)) return call.fail(e, why);
        if (captured) *captured = static_cast<u32>(scx_get_bits(out.data(), 0, total));
        call.cable().count_bits_shifted(total);
    } else {
        const SCX_IR_TARGET target{open, value};
        u64 cap = 0;
        if (SCX_ERROR e = scx_scan_ir_devices(call.server(), {&target, 1}, &cap, why)) return call.fail(e, why);
        if (captured) *captured = static_cast<u32>(cap);
        const u32 len = call.server().ir_length_of_tap(open->tap);
        log_capture(call, cap, len);
        call.cable().count_bits_shifted(len);
    }
    // Counted only when the caller asked for the capture, though the scan fills its own buffer
    // either way.
    if (captured) call.cable().count_round_trip();
    return call.finish(SCX_OK);
}

// The same scan with the bits in buffers. A whole-chain handle may shift any number of bits, while
// a device handle needs exactly the length of its IR.
SCX_ERROR scx_access_ir(SCX_OPEN* open, u32 n_bits, const u8* data, u8* captured, u32 flags)
{
    SCX_CALL call(scx_function<"scx_access_ir">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({n_bits, flags});
    // Null data is accepted only with zero bits, and the device branch below then refuses the zero
    // length.
    if (!data && n_bits) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null IR data");
    if (SCX_ERROR e = call.scan_allowed(open->position)) return e;
    if (call.logging()) call.entry().data = copy_bits(call.cable().log(), data, 0, n_bits);
    std::string why;
    if (open->chain_type != 0) {
        std::vector<u8> out(scx_bytes_for_bits(n_bits) + 1, 0);
        if (SCX_ERROR e = scx_scan_ir_raw(call.server(), n_bits, data, out.data(), why)) return call.fail(e, why);
        if (captured) scx_copy_bits(captured, 0, out.data(), 0, n_bits);
        if (call.logging()) call.entry().capture = copy_bits(call.cable().log(), out.data(), 0, n_bits);
    } else {
        const u32 len = call.server().ir_length_of_tap(open->tap);
        if (n_bits != len || n_bits == 0)
            return call.fail(SCX_ERR_INVALID_ARGUMENT, "IR length of the device is " + std::to_string(len));
        // The bits pass through a 64-bit word here, and the capture comes back the same way.
        const SCX_IR_TARGET target{open, scx_get_bits(data, 0, n_bits)};
        u64 cap = 0;
        if (SCX_ERROR e = scx_scan_ir_devices(call.server(), {&target, 1}, &cap, why)) return call.fail(e, why);
        if (captured) scx_set_bits(captured, 0, n_bits, cap);
        log_capture(call, cap, n_bits);
    }
    call.cable().count_bits_shifted(n_bits);
    if (captured) call.cable().count_round_trip();
    return call.finish(SCX_OK);
}

SCX_ERROR scx_access_ir_multiple(u32 count, SCX_OPEN* const* opens, const u32* values, u32* captured)
{
    if (count == 0) return SCX_OK;  // nothing to scan, no hardware to tell
    SCX_CALL call(scx_function<"scx_access_ir_multiple">());
    if (SCX_ERROR e = require_lists(opens, values, "value")) return e;
    if (SCX_ERROR e = call.bind_open(opens[0])) return e;
    call.set_args({count});
    // Up to four devices fit inside the vector itself, so a usual call needs no heap allocation
    // for its targets.
    boost::container::small_vector<SCX_IR_TARGET, 4> targets;
    for (u32 i = 0; i < count; ++i) {
        if (SCX_ERROR e = bind_listed_handle(call, opens, i)) return e;
        // The scan below addresses single TAPs, and the bit count uses each handle's own TAP.
        if (opens[i]->chain_type != 0) return call.fail(SCX_ERR_INVALID_ARGUMENT, "whole-chain handle in a device scan");
        call.add_arg(values[i]);
        targets.push_back({opens[i], values[i]});
    }
    if (SCX_ERROR e = call.scan_allowed(opens[0]->position)) return e;
    std::string why;
    boost::container::small_vector<u64, 4> cap(count);
    if (SCX_ERROR e = scx_scan_ir_devices(call.server(), {targets.data(), targets.size()}, cap.data(), why))
        return call.fail(e, why);
    // Captures come back in the order of the handles. Bits are counted per device, but the round
    // trip once, because one scan served them all.
    for (u32 i = 0; i < count; ++i) {
        if (captured) captured[i] = static_cast<u32>(cap[i]);
        call.cable().count_bits_shifted(call.server().ir_length_of_tap(opens[i]->tap));
    }
    if (captured) call.cable().count_round_trip();
    return call.finish(SCX_OK);
}

// The shared body of the DR calls. The caller has already bound `call` to opens[0] and set the
// leading arguments. Targets are built and checked first, then come the permission check, the
// scan, the log data and the handover of deferred reads. An argument error therefore returns
// before anything is shifted.
SCX_ERROR scx_dr_call(SCX_CALL& call, u32 count, u32 flags, SCX_OPEN* const* opens, const u32* lengths,
                      const u32* write_offsets, const u32* write_lengths, const u8* const* write_data,
                      const u32* read_offsets, const u32* read_lengths, u8* const* read_data, bool single,
                      const SCX_BIT_RUN* write_runs, u32 n_write_runs)
{
    SCX_SCRATCH<SCX_DR_TARGET, 2> targets(count);
    bool reads = false;
    const bool deferred = (flags & SCX_DR_DEFERRED_READ) != 0;
    // The targets of deferred reads point into these captures.
    SCX_SCRATCH<SCX_SERVER::DEFERRED_READ, 1> held(deferred ? count : 0);
    // Counts only the targets that read, so the entries of `held` lie without gaps even when some
    // devices just write.
    u32 n_held = 0;
    for (u32 i = 0; i < count; ++i) {
        SCX_OPEN* o = opens[i];
        if (SCX_ERROR e = bind_listed_handle(call, opens, i)) return e;
        SCX_DR_TARGET t = write_target(o, i, lengths, write_offsets, write_lengths, write_data);
        if (write_runs) {
            // Summed in 64 bits and compared with the register length before it is narrowed. Runs
            // of 8 and 24 bits need a register of at least 32.
            u64 bits = 0;
            for (u32 r = 0; r < n_write_runs; ++r) {
                if (!write_runs[r].data && write_runs[r].n_bits)
                    return call.fail(SCX_ERR_INVALID_ARGUMENT, "null data buffer");
                bits += write_runs[r].n_bits;
            }
            if (bits > t.length) return call.fail(SCX_ERR_INVALID_ARGUMENT, "write or read longer than the scan");
            t.write_runs = write_runs;
            t.n_write_runs = n_write_runs;
            t.write_bits = static_cast<u32>(bits);
        }
        t.read = read_data ? read_data[i] : nullptr;
        t.read_offset = read_offsets ? read_offsets[i] : 0;
        // Works as on the write side: no buffer means no read, and a buffer without a length reads
        // the whole register.
        t.read_bits = t.read ? (read_lengths ? read_lengths[i] : t.length) : 0;
        // Only the bit counts are compared with the register. The offsets are positions in the
        // caller's buffers and do not move the data within the scan.
        if (t.write_bits > t.length || t.read_bits > t.length)
            return call.fail(SCX_ERR_INVALID_ARGUMENT, "write or read longer than the scan");
        reads = reads || t.read_bits != 0;
        if (deferred && t.read_bits != 0) {
            // The capture waits in the server until the flush hands it over.
            SCX_SERVER::DEFERRED_READ& r = held[n_held++];
            r.client = call.client();
            r.handle_id = opens[0]->id;
            r.destination = t.read;
            // The caller's buffer and offset are kept for the delivery, while the scan itself
            // writes to the capture from bit 0.
            r.offset = t.read_offset;
            r.bits = t.read_bits;
            std::memset(r.word, 0, sizeof r.word);
            r.long_capture = 0;
            // Reads of up to 64 bits fit in r.word. A longer one needs its storage arranged before
            // capture() is asked where the scan should write.
            if (r.bits > 64) call.server().hold_long_capture(r);
            t.read = call.server().capture(r);
            t.read_offset = 0;
        }
        // A single scan already has its lengths among its arguments. In the list form each device
        // adds three, so two devices give count, flags and six more.
        if (!single && call.logging())
            call.entry().args.insert(call.entry().args.end(), {t.length, t.write_bits, t.read_bits});
        targets[i] = t;
    }
    if (SCX_ERROR e = call.scan_allowed(opens[0]->position)) return e;
    std::string why;
    if (SCX_ERROR e = scx_scan_dr(call.server(), {targets.data(), count}, flags, why)) return call.fail(e, why);
    for (u32 i = 0; i < count && call.logging(); ++i) {
        const SCX_DR_TARGET& t = targets[i];
        // This runs after the scan, when t.read holds the captured bits. For a deferred read it
        // points to the held capture, so the log has the data before the caller does.
        std::vector<u8> w = copy_write_bits(call.cable().log(), t);
        std::vector<u8> r = copy_bits(call.cable().log(), t.read, t.read_offset, t.read_bits);
        if (count == 1) {
            call.entry().data = std::move(w);
            call.entry().capture = std::move(r);
        } else {
            // Devices follow each other on byte boundaries: writes of 5 and 10 bits take 1 and 2
            // bytes. The log's limit applies to each device separately.
            call.entry().data.insert(call.entry().data.end(), w.begin(), w.end());
            call.entry().capture.insert(call.entry().capture.end(), r.begin(), r.end());
        }
    }
    // Queued only after a scan that succeeded, so a failed one leaves nothing to deliver. No round
    // trip is counted here, because scx_flush counts one when it hands the reads over.
    if (deferred)
        for (u32 i = 0; i < n_held; ++i) call.server().deferred_reads.push_back(held[i]);
    else if (reads)
        call.cable().count_round_trip();
    return call.finish(SCX_OK);
}

SCX_ERROR scx_access_dr(SCX_OPEN* open, u32 n_bits, u32 flags, u32 write_offset, u32 write_bits,
                        const u8* write_data, u32 read_offset, u32 read_bits, u8* read_data)
{
    SCX_CALL call(scx_function<"scx_access_dr">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({n_bits, flags, write_offset, write_bits, read_offset, read_bits});
    // Stricter than the list form, where a null buffer means that nothing is written or read: here
    // a bit count without its buffer is an error.
    if ((write_bits && !write_data) || (read_bits && !read_data))
        return call.fail(SCX_ERR_INVALID_ARGUMENT, "null data buffer");
    // Single values become lists of one, so that both forms share scx_dr_call.
    SCX_OPEN* const opens[1] = {open};
    const u32 lengths[1] = {n_bits};
    const u32 w_off[1] = {write_offset};
    const u32 w_len[1] = {write_bits};
    const u8* const w_data[1] = {write_data};
    const u32 r_off[1] = {read_offset};
    const u32 r_len[1] = {read_bits};
    u8* const r_data[1] = {read_data};
    return scx_dr_call(call, 1, flags, opens, lengths, w_off, w_len, w_data, r_off, r_len, r_data, true);
}

SCX_ERROR scx_access_dr_multiple(u32 count, u32 flags, SCX_OPEN* const* opens, const u32* lengths,
                                 const u32* write_offsets, const u32* write_lengths, const u8* const* write_data,
                                 const u32* read_offsets, const u32* read_lengths, u8* const* read_data)
{
    if (count == 0) return SCX_OK;
    SCX_CALL call(scx_function<"scx_access_dr_multiple">());
    if (SCX_ERROR e = require_lists(opens, lengths, "length")) return e;
    if (SCX_ERROR e = call.bind_open(opens[0])) return e;
    call.set_args({count, flags});
    return scx_dr_call(call, count, flags, opens, lengths, write_offsets, write_lengths, write_data, read_offsets,
                   read_lengths, read_data, false);
}

// Writes one register from several pieces of memory in a single scan, without joining them first.
// It reads nothing back.
SCX_ERROR scx_access_dr_multiple(SCX_OPEN* open, u32 flags, u32 length, const SCX_BIT_RUN* runs, u32 n_runs)
{
    SCX_CALL call(scx_function<"scx_access_dr_multiple">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({1, flags});
    if (!runs && n_runs) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null data buffer");
    SCX_OPEN* const opens[1] = {open};
    const u32 lengths[1] = {length};
    // The flat write and read arrays are null, so the write side comes from the runs alone and
    // their total is checked there.
    return scx_dr_call(call, 1, flags, opens, lengths, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                   runs, n_runs);
}

namespace {
// A repeated scan of one device that goes to the cable a sequence per scan: nothing
// watches the call, the device's instructions are in place and its scan is short. The
// frame, the checks and the instruction look are the call's, once.
bool repeats_quietly(SCX_CALL& call, const SCX_DR_TARGET& t)
{
    SCX_SERVER& server = call.server();
    const u32 n = server.tap_count();
    // The TAP index is checked because repeat_as_sequence subtracts it from n - 1, which would
    // wrap for a larger index. The length tested, register plus n, is one bit above what is
    // shifted, since the other n - 1 TAPs add one BYPASS bit each.
    return !call.logging() && !server.cable->calls_observed() && !t.open->progress && t.open->chain_type == 0 &&
           t.open->tap < n && scx_short_dr_fits(server, u64{t.length} + n) &&
           scx_device_instructions_in_place(server, t.open);
}

bool repeat_as_sequence(SCX_SERVER& server, const SCX_DR_TARGET& t)
{
    const u32 n = server.tap_count();
    // The device's register follows one BYPASS bit of each TAP nearer TDO.
    const u64 offset = n - 1 - t.open->tap;
    // With three TAPs, the device at index 1 and an 8-bit register, the offset is 1 and the scan
    // is 1 + 8 + 1 = 10 bits. The register takes bits 1 to 8, and a read from its bit 4 starts at
    // bit 5 of the scan.
    if (!scx_short_dr_as_sequence(server, offset + t.length + t.open->tap, offset, t.write, t.write_offset,
                                  std::min(t.write_bits, t.length), offset + t.read_from, t.read, t.read_offset,
                                  t.read_bits))
        return false;
    // The BYPASS bits around the register are left out of the count.
    server.cable->count_bits_shifted(t.length);
    return true;
}
}  // namespace

// Repeats one DR scan until the field read from each device matches `expected` under `mask`, or
// the repetitions run out. The write data goes out again on every pass.
SCX_ERROR scx_access_dr_repeat_multiple(u32 count, u32 flags, SCX_OPEN* const* opens, const u32* lengths,
                                        const u32* write_offsets, const u32* write_lengths, const u8* const* write_data,
                                        u32 read_offset, u32 read_length, u8* read_data, u32 mask, u32 expected,
                                        void* reserved0, void* reserved1, u32 repetitions)
{
    (void)reserved0, (void)reserved1;
    if (count == 0) return SCX_OK;
    SCX_CALL call(scx_function<"scx_access_dr_repeat_multiple">());
    if (SCX_ERROR e = require_lists(opens, lengths, "length")) return e;
    if (SCX_ERROR e = call.bind_open(opens[0])) return e;
    call.set_args({count, flags, read_offset, read_length, mask, expected, repetitions});
    // The field is compared with a 32-bit mask and value.
    if (read_length > 32) return call.fail(SCX_ERR_INVALID_ARGUMENT, "repeat condition wider than 32 bits");
    // A call per record (the older configuration-device path) allocates nothing: each
    // device's capture (at most 32 bits) is one word of the scratch.
    SCX_SCRATCH<SCX_DR_TARGET, 4> targets(count);
    SCX_SCRATCH<u64, 4> captures(count);
    for (u32 i = 0; i < count; ++i) {
        SCX_OPEN* o = opens[i];
        if (SCX_ERROR e = bind_listed_handle(call, opens, i)) return e;
        // Added in 64 bits so that a large offset cannot wrap past the check. In a 32-bit
        // register, 8 bits from offset 24 fit, while from offset 25 they would end at 33.
        if (u64{read_offset} + read_length > lengths[i]) return call.fail(SCX_ERR_INVALID_ARGUMENT, "read past the register");
        captures[i] = 0;
        SCX_DR_TARGET t = write_target(o, i, lengths, write_offsets, write_lengths, write_data);
        t.read = reinterpret_cast<u8*>(&captures[i]);
        // This offset is a position in the register, unlike read_offset of a target, which is a
        // position in the buffer. The field lands at bit 0 of the capture word, and each pass
        // overwrites it.
        t.read_from = read_offset;
        t.read_bits = read_length;
        targets[i] = t;
    }
    if (SCX_ERROR e = call.scan_allowed(opens[0]->position)) return e;
    std::string why;
    u32 done = 0;
    bool held = false;
    // Decided once before the loop. The quiet path handles one device; a list goes through
    // scx_scan_dr on every pass.
    const bool quiet = count == 1 && repeats_quietly(call, targets[0]);
    // Zero repetitions still scan once. The general path clears the two flags that join scans, so
    // each pass is a complete scan whose result can be tested.
    while (!held && done < std::max<u32>(repetitions, 1)) {
        if (quiet) {
            if (!repeat_as_sequence(call.server(), targets[0])) {
                // What the TAPs hold is not known now: the next scan loads it again.
                call.server().forget_held_instructions();
                return call.fail(scx_cable_failed(call.server(), why), why);
            }
        } else if (SCX_ERROR e = scx_scan_dr(call.server(), {targets.data(), count},
                                             flags & ~(SCX_DR_MORE_FOLLOWS | SCX_DR_CONTINUATION), why)) {
            return call.fail(e, why);
        }
        ++done;
        // All devices must match in the same pass; one that matched earlier is tested again.
        held = true;
        for (u32 i = 0; i < count; ++i) {
            const u32 v = static_cast<u32>(scx_get_bits(reinterpret_cast<const u8*>(&captures[i]), 0, read_length));
            // With mask 0x0F and expected 0x13, a read of 0xA3 holds, because both leave 3. A zero
            // mask holds on the first pass.
            held = held && (v & mask) == (expected & mask);
        }
    }
    // The caller gets the last capture of the first device, also when the condition never held,
    // and so can see the value it stopped at.
    if (read_data) scx_copy_bits(read_data, 0, reinterpret_cast<const u8*>(&captures[0]), 0, read_length);
    // The log's arguments end with the number of passes made.
    call.add_arg(done);
    if (call.logging())
        call.entry().data = copy_bits(call.cable().log(), targets[0].write, targets[0].write_offset, targets[0].write_bits);
    // One for the whole call, however many passes it took, and also when the condition failed.
    call.cable().count_round_trip();
    if (!held) return call.fail(SCX_ERR_NOT_RESPONDING, "repeat condition never held");
    return call.finish(SCX_OK);
}

SCX_ERROR scx_any_sequence(SCX_OPEN* open, u32 clocks, const u8* tdi, const u8* tms, u8* tdo)
{
    SCX_CALL call(scx_function<"scx_any_sequence">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({clocks});
    if (!tms && clocks) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null TMS bits");
    if (SCX_ERROR e = call.scan_allowed(open->position)) return e;
    SCX_SERVER& server = call.server();
    std::string why;
    // The TMS bits are what the log keeps as data; TDI is not recorded.
    if (call.logging()) call.entry().data = copy_bits(call.cable().log(), tms, 0, clocks);
    // A scan left open by an earlier call is ended first, so that the caller's TMS bits do not
    // start in the middle of it.
    if (!scx_end_open_scan(server) || !server.sequence(tms, tdi, tdo, clocks)) {
        scx_forget_instructions(server);
        return call.fail(scx_cable_failed(server, why), why);
    }
    // Free TMS bits may have passed through the IR states, so the record of loaded instructions no
    // longer holds. The failure path above drops it for the same reason.
    scx_forget_instructions(server);
    call.cable().count_bits_shifted(clocks);
    if (tdo) {
        if (call.logging()) call.entry().capture = copy_bits(call.cable().log(), tdo, 0, clocks);
        call.cable().count_round_trip();
    }
    return call.finish(SCX_OK);
}

namespace {
// Both public forms end here. The mode is added to the arguments when given, but the clocks sent
// are the same with or without it.
SCX_ERROR idle_call(SCX_OPEN* open, u32 clocks, const u32* mode)
{
    SCX_CALL call(scx_function<"scx_run_test_idle">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({clocks});
    if (mode) call.add_arg(*mode);
    if (SCX_ERROR e = call.scan_allowed(open->position)) return e;
    SCX_SERVER& server = call.server();
    std::string why;
    // Each step needs the one before: the open scan is ended, the TAP is moved to Run-Test/Idle,
    // and then the clocks are spent there. With zero clocks the move still takes place.
    if (!scx_end_open_scan(server) || !server.move_to(SCX_TAP_STATE::RUN_TEST_IDLE) || !server.cable->idle(clocks))
        return call.fail(scx_cable_failed(server, why), why);
    return call.finish(SCX_OK);
}
}  // namespace

SCX_ERROR scx_run_test_idle(SCX_OPEN* open, u32 clocks) { return idle_call(open, clocks, nullptr); }

SCX_ERROR scx_run_test_idle(SCX_OPEN* open, u32 clocks, u32 mode) { return idle_call(open, clocks, &mode); }

SCX_ERROR scx_test_logic_reset(SCX_OPEN* open)
{
    SCX_CALL call(scx_function<"scx_test_logic_reset">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    if (SCX_ERROR e = call.scan_allowed(open->position)) return e;
    SCX_SERVER& server = call.server();
    // Dropped rather than ended, because the reset takes the TAP out of any state.
    server.open_scan.reset();
    // Test-Logic-Reset replaces the loaded instructions. Forgetting them before the reset keeps
    // the record right even if the reset fails partway.
    scx_forget_instructions(server);
    if (std::string why; !server.test_logic_reset()) return call.fail(scx_cable_failed(server, why), why);
    return call.finish(SCX_OK);
}

SCX_ERROR scx_delay(SCX_OPEN* open, u32 microseconds)
{
    SCX_CALL call(scx_function<"scx_delay">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({microseconds});
    // A delay shifts nothing, so it asks the injector only and not scan_allowed. The flush and pin
    // calls below do the same.
    if (SCX_ERROR e = call.injected(open->position)) return call.finish(e);
    // Widened before the multiplication: 5000000 microseconds are 5000000000 ns, more than 32 bits
    // hold.
    call.cable().wait_ns(u64{microseconds} * 1000);
    return call.finish(SCX_OK);
}

SCX_ERROR scx_flush(SCX_OPEN* open)
{
    SCX_CALL call(scx_function<"scx_flush">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    if (SCX_ERROR e = call.injected(open->position)) return call.finish(e);
    // The flush comes before the delivery, so the scans that fill the captures have been carried
    // out by then. If it fails, the call returns without delivering any.
    if (std::string why; !call.cable().flush()) return call.fail(scx_cable_failed(call.server(), why), why);
    scx_deliver_deferred_reads(call.server());
    call.cable().count_round_trip();
    return call.finish(SCX_OK);
}

SCX_ERROR scx_direct_pin_control(SCX_OPEN* open, u32 mask, u32 value, u32* readback)
{
    SCX_CALL call(scx_function<"scx_direct_pin_control">());
    if (SCX_ERROR e = call.bind_open(open)) return e;
    call.set_args({mask, value});
    if (SCX_ERROR e = call.injected(open->position)) return call.finish(e);
    // The pins are set before they are read, so the readback shows the state after this change.
    call.cable().set_pins(mask, value);
    // Without a readback nothing is waited for, and no round trip is counted.
    if (readback) {
        *readback = call.cable().pins();
        call.cable().count_round_trip();
    }
    return call.finish(SCX_OK);
}
