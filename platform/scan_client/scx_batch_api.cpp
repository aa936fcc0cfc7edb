// A list of scans on one device handle (or a whole JTAG chain's) in one call: node traffic
// runs queues of short scans, where a call frame per scan (binding, lock, log entry)
// costs more than the bits.
// Each step still answers to the injector and writes its log entry under the name of the
// call it stands for, so logs and fault sweeps see the same calls as before.
//
// When nothing watches the calls one by one (the log is off, the cable has no listener
// and no armed errors), runs of short scans and idles go to the cable as one sequence of
// the same bits: the frame, the access checks and the cable operations are paid once per
// run instead of once per step. A run ends wherever something must happen between two
// steps: a round trip (the hardware's clock moves on then), a long scan, an IR load that
// another TAP's record does not allow, anything a step does beyond plain bits. A delay
// splits the sequence where it stands; IR scans join the run, so node traffic (an
// instruction, a word, the next instruction) goes out whole. A relock whose lock is sure to
// be given joins too (a word loop that gives its lock back before every word): the ledger
// takes it once the run's bits are clocked.
#include "scan_client/scx_bits.h"
#include "scan_client/scx_call.h"
#include "scan_client/scx_chain_scan.h"
#include "scan_client/scx_dr_call.h"
#include "scan_client/scx_relock_step.h"
#include "scan_client/scx_scratch.h"
#include "scan_client/scx_server.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// The call a step stands for, bound as a step of the list, with its numbers in argument order.
const std::string& function_of(SCX_SCAN_STEP::KIND kind)
{
    switch (kind) {
    case SCX_SCAN_STEP::IR: return scx_function<"scx_access_ir">();
    case SCX_SCAN_STEP::DR:
    case SCX_SCAN_STEP::DR_WORDS: return scx_function<"scx_access_dr">();
    case SCX_SCAN_STEP::IDLE: return scx_function<"scx_run_test_idle">();
    case SCX_SCAN_STEP::DR_DEVICES: return scx_function<"scx_access_dr_multiple">();
    case SCX_SCAN_STEP::DELAY:
    case SCX_SCAN_STEP::RELOCK: break;
    }
    return scx_function<"scx_delay">();
}

struct STEP_CALL : SCX_CALL {
    STEP_CALL(SCX_OPEN* open, const SCX_SCAN_STEP& step) : SCX_CALL(function_of(step.kind))
    {
        bind_step(open);
        switch (step.kind) {
        case SCX_SCAN_STEP::IR: set_args({step.value, step.flags}); break;
        case SCX_SCAN_STEP::DR:
            set_args({step.value, step.flags, step.write_offset, step.write_bits, step.read_offset, step.read_bits});
            break;
        case SCX_SCAN_STEP::DR_DEVICES: set_args({step.value, step.flags}); break;
        case SCX_SCAN_STEP::IDLE:
        case SCX_SCAN_STEP::DELAY: set_args({step.value}); break;
        case SCX_SCAN_STEP::RELOCK: set_args({step.value, step.flags}); break;
        case SCX_SCAN_STEP::DR_WORDS: set_args({step.write_bits, step.flags, 0, step.write_bits, 0, 0}); break;
        }
    }
};

// The bits a log entry keeps (up to the log's data limit).
std::vector<u8> logged_bits(const SCX_OPERATION_LOG& log, const u8* bits, u64 offset, u64 n)
{
    std::vector<u8> out(scx_bytes_for_bits(std::min<u64>(n, log.data_limit() * 8)), 0);
    if (bits) scx_copy_bits(out.data(), 0, bits, offset, std::min<u64>(n, out.size() * 8));
    return out;
}

SCX_ERROR ir_step(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step)
{
    STEP_CALL frame(open, step);
    if (SCX_ERROR e = frame.scan_allowed(open->position)) return e;
    std::string why;
    const SCX_IR_TARGET target{open, step.value};
    u64 cap = 0;
    if (SCX_ERROR e = scx_scan_ir_devices(server, {&target, 1}, &cap, why)) return frame.fail(e, std::move(why));
    if (step.ir_capture) *step.ir_capture = static_cast<u32>(cap);
    const u32 len = server.ir_length_of_tap(open->tap);
    if (frame.logging()) {
        frame.entry().capture.assign(scx_bytes_for_bits(len), 0);
        scx_set_bits(frame.entry().capture.data(), 0, len, cap);
    }
    frame.cable().count_bits_shifted(len);
    if (step.ir_capture) frame.cable().count_round_trip();
    return frame.finish(SCX_OK);
}

SCX_ERROR dr_step(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step)
{
    STEP_CALL frame(open, step);
    if ((step.write_bits && !step.write_data) || (step.read_bits && !step.read_data))
        return frame.fail(SCX_ERR_INVALID_ARGUMENT, "null data buffer");
    SCX_DR_TARGET t{};
    t.open = open;
    t.length = step.value;
    t.write = step.write_data;
    t.write_offset = step.write_offset;
    t.write_bits = t.write ? step.write_bits : 0;
    t.read = step.read_data;
    t.read_offset = step.read_offset;
    t.read_bits = t.read ? step.read_bits : 0;
    if (t.write_bits > t.length || t.read_bits > t.length)
        return frame.fail(SCX_ERR_INVALID_ARGUMENT, "write or read longer than the scan");
    const bool deferred = (step.flags & SCX_DR_DEFERRED_READ) != 0 && t.read_bits != 0;
    SCX_SERVER::DEFERRED_READ held{};
    if (deferred) {
        // The capture waits in the server until the flush hands it over.
        held.client = frame.client();
        held.handle_id = open->id;
        held.destination = t.read;
        held.offset = t.read_offset;
        held.bits = t.read_bits;
        if (held.bits > 64) server.hold_long_capture(held);
        t.read = server.capture(held);
        t.read_offset = 0;
    }
    if (SCX_ERROR e = frame.scan_allowed(open->position)) return e;
    std::string why;
    if (SCX_ERROR e = scx_scan_dr(server, {&t, 1}, step.flags, why)) return frame.fail(e, std::move(why));
    if (frame.logging()) {
        frame.entry().data = logged_bits(frame.cable().log(), t.write, t.write_offset, t.write_bits);
        frame.entry().capture = logged_bits(frame.cable().log(), t.read, t.read_offset, t.read_bits);
    }
    // The record is moved after the scan: a word capture goes with it, a longer one's buffer
    // moves with its bytes.
    if (deferred) server.deferred_reads.push_back(held);
    else if (t.read_bits != 0) frame.cable().count_round_trip();
    return frame.finish(SCX_OK);
}

// As scx_access_dr_multiple over the step's targets, the first of which is the list's handle.
SCX_ERROR devices_step(SCX_OPEN* open, const SCX_SCAN_STEP& step)
{
    STEP_CALL frame(open, step);
    const u32 count = step.value;
    SCX_SCRATCH<SCX_OPEN*, 4> opens(count);
    SCX_SCRATCH<u32, 4> lengths(count), write_offsets(count), write_bits(count), read_offsets(count), read_bits(count);
    SCX_SCRATCH<const u8*, 4> write_data(count);
    SCX_SCRATCH<u8*, 4> read_data(count);
    for (u32 i = 0; i < count; ++i) {
        const SCX_SCAN_TARGET& t = step.targets[i];
        opens[i] = t.open;
        lengths[i] = t.length;
        write_offsets[i] = t.write_offset;
        write_bits[i] = t.write_bits;
        write_data[i] = t.write_data;
        read_offsets[i] = t.read_offset;
        read_bits[i] = t.read_bits;
        read_data[i] = t.read_data;
    }
    return scx_dr_call(frame, count, step.flags, opens.data(), lengths.data(), write_offsets.data(), write_bits.data(),
                       write_data.data(), read_offsets.data(), read_bits.data(), read_data.data(), false);
}

SCX_ERROR idle_step(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step)
{
    STEP_CALL frame(open, step);
    if (SCX_ERROR e = frame.scan_allowed(open->position)) return e;
    std::string why;
    if (!scx_end_open_scan(server) || !server.move_to(SCX_TAP_STATE::RUN_TEST_IDLE) || !server.cable->idle(step.value))
        return frame.fail(scx_cable_failed(server, why), why);
    return frame.finish(SCX_OK);
}

SCX_ERROR delay_step(SCX_OPEN* open, const SCX_SCAN_STEP& step)
{
    STEP_CALL frame(open, step);
    if (SCX_ERROR e = frame.injected(open->position)) return frame.finish(e);
    frame.cable().wait_ns(u64{step.value} * 1000);
    return frame.finish(SCX_OK);
}

// A page of words as its calls: each word's scan, then its idle clocks.
SCX_ERROR words_step(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step)
{
    const u64 stride = scx_bytes_for_bits(step.write_bits);
    SCX_SCAN_STEP word{.kind = SCX_SCAN_STEP::DR,
                       .value = step.write_bits,
                       .flags = step.flags,
                       .write_bits = step.write_data ? step.write_bits : 0};
    const SCX_SCAN_STEP idle{.kind = SCX_SCAN_STEP::IDLE, .value = step.value};
    for (u32 k = 0; k < step.count; ++k) {
        word.write_data = step.write_data ? step.write_data + k * stride : nullptr;
        if (SCX_ERROR e = dr_step(server, open, word)) return e;
        if (step.value != 0)
            if (SCX_ERROR e = idle_step(server, open, idle)) return e;
    }
    return SCX_OK;
}

SCX_ERROR run_step(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step,
                   std::unique_lock<std::recursive_mutex>& hold)
{
    switch (step.kind) {
    case SCX_SCAN_STEP::RELOCK: return scx_relock_as_calls(open, step.value, step.flags, hold);
    case SCX_SCAN_STEP::IR: return ir_step(server, open, step);
    case SCX_SCAN_STEP::DR: return dr_step(server, open, step);
    case SCX_SCAN_STEP::IDLE: return idle_step(server, open, step);
    case SCX_SCAN_STEP::DELAY: return delay_step(open, step);
    case SCX_SCAN_STEP::DR_DEVICES: return devices_step(open, step);
    case SCX_SCAN_STEP::DR_WORDS: return words_step(server, open, step);
    }
    scx_set_error_text("unknown scan step");
    return SCX_ERR_INVALID_ARGUMENT;
}

// Steps a sequence takes: a scan of a node word or a register (longer ones go through
// windows with progress), an idle of a few thousand clocks (longer ones are waits).
constexpr u64 SEQUENCE_SCAN_BITS = 512;
constexpr u64 SEQUENCE_IDLE_CLOCKS = 4096;
// The longest TMS path between two states, with room to spare.
constexpr u64 MOVE_BITS = 16;

// What a run of steps put into one sequence owes once it is clocked.
struct SEQUENCE_RUN {
    bool checked = false;   // the device's instructions were looked at
    bool in_place = false;  // and every scan of the run may go without loading one
    u64 shifted = 0;        // bits the scans asked for
    u32 waits = 0;          // delays among the steps (the ledger counts only the others)
    u32 device_lists = 0;   // scans of several devices: the ledger counts them with their handles
    u32 page_calls = 0;     // the calls of pages of words beyond one a step
    // Relocks of the handle, done in the ledger once the bits are clocked: one does what
    // all do (the lock stays held), with the last one's pack style.
    u32 relocks = 0;
    u32 relock_style = 0;
    // The targets of the run's last scan of several devices: live handles of the server,
    // their instructions in place (an IR step forgets them).
    const SCX_SCAN_TARGET* devices = nullptr;
    u32 devices_count = 0;
    // The scans of several devices in step order, a stretch of scans of the same handles
    // as one: the ledger counts them under those handles once the bits are clocked.
    struct DEVICE_SCANS {
        const SCX_SCAN_TARGET* targets;
        u32 count;
        u32 scans;
    };
    boost::container::small_vector<DEVICE_SCANS, 4> device_scans;
    bool round_trip = false;  // a read waits for its bits: the run ends with it
    // Where the handle's register lies in a DR scan of the run: the bits of the TAPs
    // nearer TDO (one BYPASS bit each) before it, and all the others' after it. A
    // whole-chain handle's scan is the chain's bits as they stand.
    bool dr_allowed = false;  // a device handle's TAP is on the chain
    u64 dr_before = 0;
    u64 dr_around = 0;

    SEQUENCE_RUN(const SCX_SERVER& server, const SCX_OPEN* open)
    {
        const u32 n = server.tap_count();
        if (open->chain_type != 0) {
            dr_allowed = true;
        } else if (open->tap < n) {
            dr_allowed = true;
            dr_before = n - 1 - open->tap;
            dr_around = dr_before + open->tap;
        }
    }
};

// Adds an IR step as scx_scan_ir_devices clocks it: the device's instruction, BYPASS (all
// ones) into every other TAP, the TAP next to TDO first. The server's record moves on as
// that call leaves it, so later steps of the run see the instructions the run loads.
bool add_ir_to_sequence(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step, SEQUENCE_RUN& run)
{
    using S = SCX_TAP_STATE;
    SCX_STEP_SEQUENCE& seq = server.step_sequence;
    const u32 n = server.tap_count();
    if (open->tap >= n) return false;
    // Every length as the board's table has it: an unknown one is the call's error, and a
    // length told for an ID-less device that differs from the table could leave the TAPs
    // holding other than what the record says.
    u64 total = 0;
    for (u32 t = 0; t < n; ++t) {
        const u32 len = server.ir_length_of_tap(t);
        if (len == 0 || len > 64 || len != server.taps[t].ir_length) return false;
        total += len;
    }
    if (total > SEQUENCE_SCAN_BITS || !seq.fits(total + 3 * MOVE_BITS)) return false;
    server.open_scan.reset();
    seq.move_to(S::RUN_TEST_IDLE);
    seq.move_to(S::SHIFT_IR);
    const u64 first = seq.shift(total, true);
    seq.move_to(S::RUN_TEST_IDLE);
    u64 at = first, device_at = first;
    for (u32 t = n; t-- > 0;) {
        const u32 len = server.ir_length_of_tap(t);
        const u64 value = t == open->tap ? u64{step.value} & scx_ones(len) : scx_ones(len);
        seq.set_tdi_word(at, len, value);
        server.held_ir[t] = value;
        if (t == open->tap) {
            open->instruction = value;
            device_at = at;
        }
        at += len;
    }
    const u32 len = server.ir_length_of_tap(open->tap);
    run.shifted += len;
    // The device holds its instruction and every other TAP BYPASS: a DR scan of the
    // device after it needs no reload.
    run.in_place = true;
    run.checked = true;
    run.devices = nullptr;
    if (step.ir_capture) {
        seq.reads().push_back({device_at, len, nullptr, 0, step.ir_capture});
        run.round_trip = true;
    }
    return true;
}

// The capture of a deferred read of the run, held by the server until the flush hands it
// over. Until the run is clocked its word holds where its bits lie in the sequence's TDO:
// the run's records are filled from there (deliver_run_captures), with no list of their
// own.
[[gnu::always_inline]] inline void hold_capture(SCX_SERVER& server, u32 client, u32 handle_id, u8* destination,
                                                u32 offset, u32 bits, u64 at)
{
    SCX_SERVER::DEFERRED_READ& held = server.deferred_reads.emplace_back();
    held.client = client;
    held.handle_id = handle_id;
    held.destination = destination;
    held.offset = offset;
    held.bits = bits;
    std::memcpy(held.word, &at, sizeof at);
    if (bits > 64) [[unlikely]]
        server.hold_long_capture(held);
}

// The captures of the deferred reads the run held, from record `first` on.
void deliver_run_captures(SCX_SERVER& server, const SCX_STEP_SEQUENCE& seq, size_t first)
{
    auto& reads = server.deferred_reads;
    const u8* const tdo = seq.tdo();
    SCX_SERVER::DEFERRED_READ* const end = reads.data() + reads.size();
    for (SCX_SERVER::DEFERRED_READ* r = reads.data() + first; r != end; ++r) {
        u64 at;
        std::memcpy(&at, r->word, sizeof at);
        const u32 bits = r->bits;
        if (bits <= 57) [[likely]] {
            // A word capture (nearly every read) as its little-endian bytes, one load away.
            u64 word;
            std::memcpy(&word, tdo + at / 8, sizeof word);
            word = (word >> (at % 8)) & ((u64{1} << bits) - 1);
            std::memcpy(r->word, &word, sizeof word);
        } else if (bits <= 64) {
            const u64 value = seq.tdo_word(at, bits);
            std::memcpy(r->word, &value, sizeof value);
        } else {
            std::memset(r->word, 0, sizeof r->word);
            seq.get_tdo(at, server.capture(*r), 0, bits);
        }
    }
}

// The layout of a scan of several devices that passed add_devices_to_sequence's looks: a
// scan of the same handles in the same order, with the same lengths and the same sides
// written and read, and the same flags, passes them too (within a stretch no step closes a
// handle, loads an instruction or changes the chain), but for the room left.
struct DEVICES_SHAPE {
    // Targets a shape keeps (two devices of one kind are the usual case).
    static constexpr u32 MOST = 8;
    struct TARGET {
        const SCX_OPEN* open;
        u32 length;
        u32 write_bits;  // 0: nothing written
        u32 read_bits;   // 0: nothing read
        u64 at;          // the target's first bit from the scan's first
    };
    u32 count = 0;  // 0: no shape
    u32 flags = 0;
    u64 total = 0;    // bits of the scan, bypass bits included
    u64 payload = 0;  // bits the targets asked for
    TARGET targets[MOST];

    static u32 written(const SCX_SCAN_TARGET& t) { return t.write_data ? t.write_bits : 0; }
    static u32 read(const SCX_SCAN_TARGET& t) { return t.read_data ? t.read_bits : 0; }
    bool fits(const SCX_SCAN_STEP& step) const
    {
        if (step.value != count || step.flags != flags) return false;
        for (u32 i = 0; i < count; ++i) {
            const SCX_SCAN_TARGET& t = step.targets[i];
            const TARGET& s = targets[i];
            if (t.open != s.open || t.length != s.length || written(t) != s.write_bits || read(t) != s.read_bits)
                return false;
        }
        return true;
    }
};

bool same_devices(const SEQUENCE_RUN::DEVICE_SCANS& a, const SCX_SCAN_STEP& b)
{
    if (a.count != b.value) return false;
    for (u32 i = 0; i < a.count; ++i)
        if (a.targets[i].open != b.targets[i].open) return false;
    return true;
}

// Adds a scan of several devices as scx_scan_dr lays it out: each target's register, one
// BYPASS bit of every other TAP, the TAP next to TDO first. Only plain cases join: live
// device handles of this server at TAPs of their own, data within their scans, every
// instruction in place; anything else runs as its call, which answers it.
// `learn` (may be null) gets the scan's shape when later scans may take it (no read that
// waits for its answer), else none.
bool add_devices_to_sequence(SCX_SERVER& server, const SCX_SCAN_STEP& step, u32 client, SEQUENCE_RUN& run,
                             DEVICES_SHAPE* learn = nullptr)
{
    using S = SCX_TAP_STATE;
    SCX_STEP_SEQUENCE& seq = server.step_sequence;
    const u32 n = server.tap_count();
    const u32 count = step.value;
    if ((step.flags & (SCX_DR_MORE_FOLLOWS | SCX_DR_CONTINUATION)) != 0 || count == 0 || count > n) return false;
    SCX_SCRATCH<const SCX_OPEN*, 8> by_tap(n);
    std::fill_n(by_tap.data(), n, nullptr);
    SCX_SCRATCH<u32, 8> target_at(n);
    // The same devices as the run's last such scan were looked at then: nothing since
    // closed a handle or loaded an instruction.
    bool known = run.devices != nullptr && run.devices_count == count;
    for (u32 i = 0; known && i < count; ++i) known = step.targets[i].open == run.devices[i].open;
    u64 total = n - count, payload = 0;
    for (u32 i = 0; i < count; ++i) {
        const SCX_SCAN_TARGET& t = step.targets[i];
        if (!known) {
            if (!t.open || (i != 0 && (t.open->server != &server || !scx_registry_live(t.open)))) return false;
            if (t.open->chain_type != 0 || t.open->tap >= n || by_tap[t.open->tap]) return false;
        }
        if ((t.write_data ? t.write_bits : 0) > t.length || (t.read_data ? t.read_bits : 0) > t.length) return false;
        by_tap[t.open->tap] = t.open;
        target_at[t.open->tap] = i;
        payload += t.length;
    }
    total += payload;
    if (total > SEQUENCE_SCAN_BITS || !seq.fits(total + 3 * MOVE_BITS)) return false;
    if (!known && !scx_instructions_in_place(server, by_tap.data())) return false;
    run.devices = step.targets;
    run.devices_count = count;
    server.open_scan.reset();
    SCX_SCRATCH<u64, 8> at(count);
    u64 next;
    if (seq.state() == S::RUN_TEST_IDLE && total != 0) {
        next = seq.dr_scan_from_idle(total);
    } else {
        seq.move_to(S::RUN_TEST_IDLE);
        seq.move_to(S::SHIFT_DR);
        next = seq.shift(total, true);
        seq.move_to(S::RUN_TEST_IDLE);
    }
    const u64 at_first = next;
    for (u32 tap = n; tap-- > 0;) {
        if (!by_tap[tap]) {
            ++next;
            continue;
        }
        at[target_at[tap]] = next;
        next += step.targets[target_at[tap]].length;
    }
    run.shifted += payload;
    ++run.device_lists;
    if (run.device_scans.empty() || !same_devices(run.device_scans.back(), step))
        run.device_scans.push_back({step.targets, count, 1});
    else
        ++run.device_scans.back().scans;
    // Data and captures in the targets' order, as the call takes and holds them.
    const bool deferred = (step.flags & SCX_DR_DEFERRED_READ) != 0;
    if (learn) {
        learn->count = 0;
        if (count <= DEVICES_SHAPE::MOST && total != 0) {
            bool waits = false;
            for (u32 i = 0; i < count; ++i) {
                const SCX_SCAN_TARGET& t = step.targets[i];
                learn->targets[i] = {t.open, t.length, DEVICES_SHAPE::written(t), DEVICES_SHAPE::read(t),
                                     at[i] - at_first};
                waits = waits || (!deferred && DEVICES_SHAPE::read(t) != 0);
            }
            if (!waits) {
                learn->count = count;
                learn->flags = step.flags;
                learn->total = total;
                learn->payload = payload;
            }
        }
    }
    for (u32 i = 0; i < count; ++i) {
        const SCX_SCAN_TARGET& t = step.targets[i];
        if (t.write_data && t.write_bits) seq.set_tdi(at[i], t.write_data, t.write_offset, t.write_bits);
        if (!t.read_data || t.read_bits == 0) continue;
        if (!deferred) {
            seq.reads().push_back({at[i], t.read_bits, t.read_data, t.read_offset});
            run.round_trip = true;
            continue;
        }
        hold_capture(server, client, step.targets[0].open->id, t.read_data, t.read_offset, t.read_bits, at[i]);
    }
    return true;
}

// Adds a DR step of the handle's device (or of the whole chain) as scx_access_dr clocks it.
[[gnu::always_inline]] inline bool add_dr_to_sequence(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step,
                                                      u32 client, SEQUENCE_RUN& run)
{
    using S = SCX_TAP_STATE;
    SCX_STEP_SEQUENCE& seq = server.step_sequence;
    if ((step.flags & (SCX_DR_MORE_FOLLOWS | SCX_DR_CONTINUATION)) != 0) return false;
    // Bits to write or read need their buffer; then the step's counts are what it moves.
    if ((step.write_bits != 0 && !step.write_data) | (step.read_bits != 0 && !step.read_data)) return false;
    const u32 write_bits = step.write_bits;
    const u32 read_bits = step.read_bits;
    if (write_bits > step.value || read_bits > step.value || !run.dr_allowed) return false;
    // A device's scan follows one BYPASS bit of each TAP nearer TDO, and needs its
    // instruction in place.
    const bool whole_chain = open->chain_type != 0;
    const u64 total = step.value + run.dr_around;
    if (total > SEQUENCE_SCAN_BITS || !seq.fits(total + 3 * MOVE_BITS)) return false;
    // Scans of the sequence change no instruction: one look serves them all.
    if (!whole_chain && !run.checked) {
        run.in_place = scx_device_instructions_in_place(server, open);
        run.checked = true;
    }
    if (!whole_chain && !run.in_place) return false;
    server.open_scan.reset();
    u64 at;
    if (seq.state() == S::RUN_TEST_IDLE && total != 0) {
        at = seq.dr_scan_from_idle(total) + run.dr_before;
    } else {
        seq.move_to(S::RUN_TEST_IDLE);
        seq.move_to(S::SHIFT_DR);
        at = seq.shift(total, true) + run.dr_before;
        seq.move_to(S::RUN_TEST_IDLE);
    }
    if (write_bits) seq.set_tdi(at, step.write_data, step.write_offset, write_bits);
    run.shifted += step.value;
    if (read_bits == 0) return true;
    if ((step.flags & SCX_DR_DEFERRED_READ) == 0) {
        seq.reads().push_back({at, read_bits, step.read_data, step.read_offset});
        run.round_trip = true;
        return true;
    }
    hold_capture(server, client, open->id, step.read_data, step.read_offset, read_bits, at);
    return true;
}

// Adds step `step` to the sequence as the call would clock it; false (nothing added) when
// the step must run as its call.
[[gnu::always_inline]] inline bool add_to_sequence(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP& step,
                                                   u32 client, SEQUENCE_RUN& run)
{
    using S = SCX_TAP_STATE;
    SCX_STEP_SEQUENCE& seq = server.step_sequence;
    // Node traffic is mostly data scans: they are looked at first.
    if (step.kind == SCX_SCAN_STEP::DR) [[likely]]
        return add_dr_to_sequence(server, open, step, client, run);
    if (step.kind == SCX_SCAN_STEP::DELAY) {
        // The time passes between the clocks before and after it, as between two calls.
        if (!seq.fits(8)) return false;
        seq.wait(u64{step.value} * 1000);
        ++run.waits;
        return true;
    }
    if (step.kind == SCX_SCAN_STEP::IDLE) {
        if (step.value == 0 || step.value > SEQUENCE_IDLE_CLOCKS || !seq.fits(step.value + 2 * MOVE_BITS))
            return false;
        // Clocks that would run on from the last ones go out apart, as two calls give them.
        const bool in_idle = seq.state() == S::RUN_TEST_IDLE;
        if (in_idle && seq.ends_in_hold()) return false;
        server.open_scan.reset();
        if (!in_idle) seq.move_to(S::RUN_TEST_IDLE);
        seq.hold(step.value);
        return true;
    }
    if (step.kind == SCX_SCAN_STEP::IR)
        return add_ir_to_sequence(server, open, step, run);
    if (step.kind == SCX_SCAN_STEP::DR_DEVICES)
        return add_devices_to_sequence(server, step, client, run);
    if (step.kind == SCX_SCAN_STEP::RELOCK) {
        // A lock sure to be given at once changes nothing the run's scans see. Nobody can
        // come to wait for it while the run holds the cable: one look serves the run.
        if (run.relocks == 0 && !scx_relock_is_quiet(*server.cable, *open, client)) return false;
        ++run.relocks;
        run.relock_style = step.flags;
        return true;
    }
    return false;
}

// The numbers of a DR step that passed add_idle_stretch's looks (kind, length, flags,
// write offset and length, side by side from the step's start, and the bits it reads): a
// step with the same numbers passes them too, but for its buffers and the room left.
struct DR_SHAPE {
    static_assert(offsetof(SCX_SCAN_STEP, kind) == 0 && sizeof(SCX_SCAN_STEP::KIND) == sizeof(u32) &&
                  offsetof(SCX_SCAN_STEP, value) == 4 && offsetof(SCX_SCAN_STEP, flags) == 8 &&
                  offsetof(SCX_SCAN_STEP, write_offset) == 12);
    // Kind and length, then flags and write offset, each pair as one word (a word compared
    // is one look): an IR step's kind at first, which no DR step matches.
    u64 head = 0;
    u64 flags_offset = 0;
    u32 write_bits = 0;
    u32 read_bits = 0;

    static u64 pair_at(const SCX_SCAN_STEP& step, size_t offset)
    {
        u64 pair;
        std::memcpy(&pair, reinterpret_cast<const u8*>(&step) + offset, sizeof pair);
        return pair;
    }
    bool fits(const SCX_SCAN_STEP& step) const
    {
        return pair_at(step, 0) == head && pair_at(step, 8) == flags_offset && step.write_bits == write_bits &&
               step.read_bits == read_bits && (write_bits == 0 || step.write_data) && (read_bits == 0 || step.read_data);
    }
    void take(const SCX_SCAN_STEP& step)
    {
        head = pair_at(step, 0);
        flags_offset = pair_at(step, 8);
        write_bits = step.write_bits;
        read_bits = step.read_bits;
    }
};

// A page of node words, as add_idle_stretch adds it: DR scans of one shape that passed its
// looks, written as words, each alone or with idle clocks or a wait after it. The shape,
// how its scans are written and where their reads go are the loop's own copies, so that
// the compiler keeps them in registers: through the server's and the sequence's members,
// every byte written would make it load them again.
struct WORD_PAGE {
    DR_SHAPE shape;
    SCX_STEP_SEQUENCE::WORD_SCAN word;
    u64 last_start = 0;  // the latest position such a scan may start at and fit
    // Room for the reads' records (taken before the loop): the next to fill and its end.
    SCX_SERVER::DEFERRED_READ* record = nullptr;
    SCX_SERVER::DEFERRED_READ* record_end = nullptr;
    u32 client = 0;
    u32 handle_id = 0;
    // What the loop added.
    u32 scans = 0;
    u32 waits = 0;
};

// Takes the steps from `step` on while they are scans of the page's shape (WRITES, READS:
// its scans write, read), idles or waits that add_idle_stretch would take, and stops at the
// first other one, which add_idle_stretch looks at then; returns it.
template <bool WRITES, bool READS>
[[gnu::noinline]] const SCX_SCAN_STEP* add_word_page(SCX_STEP_SEQUENCE::IDLE_STRETCH& stretch, WORD_PAGE& page,
                                                     const SCX_SCAN_STEP* step, const SCX_SCAN_STEP* const end)
{
    constexpr u64 CAPACITY = SCX_STEP_SEQUENCE::CAPACITY_BITS;
    SCX_STEP_SEQUENCE::IDLE_STRETCH out = stretch;
    const DR_SHAPE shape = page.shape;
    const SCX_STEP_SEQUENCE::WORD_SCAN word = page.word;
    const u64 last_start = page.last_start;
    SCX_SERVER::DEFERRED_READ* record = page.record;
    SCX_SERVER::DEFERRED_READ* const record_end = page.record_end;
    const u32 client = page.client;
    const u32 handle_id = page.handle_id;
    u32 scans = 0, waits = 0;
    for (; step != end; ++step) {
        if (DR_SHAPE::pair_at(*step, 0) == shape.head) {
            if (DR_SHAPE::pair_at(*step, 8) != shape.flags_offset || step->write_bits != shape.write_bits ||
                step->read_bits != shape.read_bits || out.size() > last_start)
                break;
            if constexpr (WRITES)
                if (!step->write_data) break;
            if constexpr (READS)
                if (!step->read_data || record == record_end) break;
            const u64 at = out.dr_scan_word_as<WRITES>(word, step->write_data);
            ++scans;
            if constexpr (READS) {
                record->client = client;
                record->handle_id = handle_id;
                record->destination = step->read_data;
                record->offset = step->read_offset;
                record->bits = shape.read_bits;
                std::memcpy(record->word, &at, sizeof at);
                record->long_capture = 0;
                ++record;
            }
            // Node traffic has an idle after most words: taken here, where its clocks cannot
            // run on from others (the scan came between). One it does not take is looked at
            // as the next step, which ends the loop there.
            if (step + 1 != end && step[1].kind == SCX_SCAN_STEP::IDLE) {
                const u32 clocks = step[1].value;
                if (clocks - 1 < SEQUENCE_IDLE_CLOCKS && out.size() + clocks + 2 * MOVE_BITS <= CAPACITY) {
                    out.hold(clocks);
                    ++step;
                }
            }
            continue;
        }
        const SCX_SCAN_STEP::KIND kind = step->kind;
        if (kind == SCX_SCAN_STEP::IDLE) {
            const u32 clocks = step->value;
            if (clocks == 0 || clocks > SEQUENCE_IDLE_CLOCKS || out.ends_in_hold() ||
                out.size() + clocks + 2 * MOVE_BITS > CAPACITY)
                break;
            out.hold(clocks);
            continue;
        }
        if (kind == SCX_SCAN_STEP::DELAY) {
            if (out.size() + 8 > CAPACITY) break;
            out.wait(u64{step->value} * 1000);
            ++waits;
            continue;
        }
        break;
    }
    stretch = out;
    page.record = record;
    page.scans += scans;
    page.waits += waits;
    return step;
}

// add_word_page for the page's shape.
const SCX_SCAN_STEP* add_word_page_of(SCX_STEP_SEQUENCE::IDLE_STRETCH& stretch, WORD_PAGE& page,
                                      const SCX_SCAN_STEP* step, const SCX_SCAN_STEP* end)
{
    if (page.shape.write_bits != 0)
        return page.shape.read_bits != 0 ? add_word_page<true, true>(stretch, page, step, end)
                                         : add_word_page<true, false>(stretch, page, step, end);
    return page.shape.read_bits != 0 ? add_word_page<false, true>(stretch, page, step, end)
                                     : add_word_page<false, false>(stretch, page, step, end);
}

// From Run-Test/Idle, the plain DR scans (deferred reads among them), scans of several
// devices, idle clocks, waits and quiet relocks from `first` on, as add_to_sequence would
// add them, with fewer looks: a node's words and the idle clocks after each, a word of two
// devices and its program time. Stops at the first step it does not take, which
// add_to_sequence looks at then; returns its index.
u32 add_idle_stretch(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP* steps, u32 first, u32 count, u32 client,
                     SEQUENCE_RUN& run)
{
    SCX_STEP_SEQUENCE& seq = server.step_sequence;
    if (seq.state() != SCX_TAP_STATE::RUN_TEST_IDLE || !run.dr_allowed) return first;
    const bool whole_chain = open->chain_type != 0;
    if (!whole_chain && !run.checked) {
        run.in_place = scx_device_instructions_in_place(server, open);
        run.checked = true;
    }
    const bool dr_ok = whole_chain || run.in_place;
    const u64 around = run.dr_around;
    const u64 before = run.dr_before;
    u64 shifted = 0;
    SCX_STEP_SEQUENCE::IDLE_STRETCH out(seq);
    // A page of node words is a run of scans of one shape, each alone or with idle clocks
    // or a wait after it: the last shape that passed the looks, and how it is written.
    WORD_PAGE page;
    page.client = client;
    page.handle_id = open->id;
    DR_SHAPE& shape = page.shape;
    SCX_STEP_SEQUENCE::WORD_SCAN& word = page.word;
    u64 shape_total = 0;
    u64& last_start = page.last_start;
    // The same for the scans of several devices.
    DEVICES_SHAPE devices;
    u64 devices_last_start = 0;
    u32 k = first;
    // Each kind's block ends the stretch with `break` and goes on with `continue`; node
    // traffic is data scans and idles, looked at first.
    for (; k < count; ++k) {
        const SCX_SCAN_STEP& step = steps[k];
        const SCX_SCAN_STEP::KIND kind = step.kind;
        if (kind == SCX_SCAN_STEP::DR) {
            if (shape.fits(step) && out.size() <= last_start) {
                if (word.length != 0) {
                    // The page's loop takes this scan and what follows of its kind.
                    auto& reads = server.deferred_reads;
                    const size_t held = reads.size();
                    size_t room = 0;
                    if (shape.read_bits != 0) {
                        // At most a read a step, and as many as scans that fit.
                        room = std::min<size_t>(count - k,
                                                (SCX_STEP_SEQUENCE::CAPACITY_BITS - out.size()) / word.length + 1);
                        reads.resize(held + room);
                    }
                    page.record = reads.data() + held;
                    page.record_end = page.record + room;
                    page.scans = 0;
                    k = static_cast<u32>(add_word_page_of(out, page, steps + k, steps + count) - steps);
                    if (room != 0) reads.resize(static_cast<size_t>(page.record - reads.data()));
                    shifted += u64{page.scans} * step.value;
                    run.waits += page.waits;
                    page.waits = 0;
                    --k;  // the loop goes on from the step the page stopped at
                    continue;
                }
                const u64 at = out.dr_scan(shape_total) + before;
                if (shape.write_bits != 0) out.set_tdi_short(at, step.write_data, step.write_offset, shape.write_bits);
                shifted += step.value;
                if (shape.read_bits != 0)
                    hold_capture(server, client, open->id, step.read_data, step.read_offset, shape.read_bits, at);
                continue;
            }
            if (!dr_ok) break;
            const u32 write_bits = step.write_bits;
            const u32 read_bits = step.read_bits;
            const u64 total = step.value + around;
            // A read that waits for its answer ends the run: add_to_sequence takes it.
            if ((step.flags & ~SCX_DR_DEFERRED_READ) != 0 ||
                (read_bits != 0 && (step.flags & SCX_DR_DEFERRED_READ) == 0) || (write_bits != 0 && !step.write_data) ||
                (read_bits != 0 && !step.read_data) || write_bits > step.value || read_bits > step.value ||
                write_bits > 57 || total == 0 || total > SEQUENCE_SCAN_BITS ||
                out.size() + total + 3 * MOVE_BITS > SCX_STEP_SEQUENCE::CAPACITY_BITS)
                break;
            const u64 at = out.dr_scan(total) + before;
            if (write_bits) out.set_tdi_short(at, step.write_data, step.write_offset, write_bits);
            shifted += step.value;
            if (read_bits != 0)
                hold_capture(server, client, open->id, step.read_data, step.read_offset, read_bits, at);
            shape.take(step);
            shape_total = total;
            last_start = SCX_STEP_SEQUENCE::CAPACITY_BITS - total - 3 * MOVE_BITS;
            word = SCX_STEP_SEQUENCE::WORD_SCAN::of(total, before, step.write_offset, write_bits);
            continue;
        }
        if (kind == SCX_SCAN_STEP::DR_WORDS) {
            // A page of words, whole or not at all (too long a page goes as its calls).
            const u32 bits = step.write_bits;
            const u32 idle = step.value;
            const u64 total = bits + around;
            const u64 per_word = total + 5 + idle;  // the scan from Run-Test/Idle and back, its idle clocks
            if (!dr_ok || (step.flags & ~SCX_DR_DEFERRED_READ) != 0 || total > SEQUENCE_SCAN_BITS ||
                idle > SEQUENCE_IDLE_CLOCKS ||
                out.size() + u64{step.count} * per_word + 3 * MOVE_BITS > SCX_STEP_SEQUENCE::CAPACITY_BITS)
                break;
            const u8* const data = step.write_data;
            const u64 stride = scx_bytes_for_bits(bits);
            if (total <= SCX_STEP_SEQUENCE::IDLE_STRETCH::WORD_SCAN_BITS) {
                const auto w = SCX_STEP_SEQUENCE::WORD_SCAN::of(total, before, 0, data ? bits : 0);
                // Each case its own loop: one that writes no data reads none.
                const auto words = [&]<bool WRITES>() {
                    for (u32 n = 0; n < step.count; ++n) {
                        out.dr_scan_word_as<WRITES>(w, WRITES ? data + n * stride : nullptr);
                        if (idle != 0) out.hold(idle);
                    }
                };
                if (data)
                    words.template operator()<true>();
                else
                    words.template operator()<false>();
            } else {
                for (u32 n = 0; n < step.count; ++n) {
                    const u64 at = out.dr_scan(total) + before;
                    if (data) seq.set_tdi(at, data + n * stride, 0, bits);
                    if (idle != 0) out.hold(idle);
                }
            }
            shifted += u64{step.count} * bits;
            run.page_calls += step.count * (idle != 0 ? 2 : 1) - 1;
            continue;
        }
        if (kind == SCX_SCAN_STEP::IDLE) {
            const u32 clocks = step.value;
            // Clocks that would run on from the last ones go out apart, as two calls give them.
            if (clocks == 0 || clocks > SEQUENCE_IDLE_CLOCKS || out.ends_in_hold() ||
                out.size() + clocks + 2 * MOVE_BITS > SCX_STEP_SEQUENCE::CAPACITY_BITS)
                break;
            out.hold(clocks);
            continue;
        }
        if (kind == SCX_SCAN_STEP::DELAY) {
            // The time passes between the clocks before and after it, as between two calls.
            if (out.size() + 8 > SCX_STEP_SEQUENCE::CAPACITY_BITS) break;
            out.wait(u64{step.value} * 1000);
            ++run.waits;
            continue;
        }
        if (kind == SCX_SCAN_STEP::DR_DEVICES) {
            if (devices.fits(step) && out.size() <= devices_last_start) {
                const u64 at = out.dr_scan(devices.total);
                for (u32 i = 0; i < devices.count; ++i) {
                    const SCX_SCAN_TARGET& t = step.targets[i];
                    const DEVICES_SHAPE::TARGET& s = devices.targets[i];
                    if (s.write_bits != 0) seq.set_tdi(at + s.at, t.write_data, t.write_offset, s.write_bits);
                    if (s.read_bits != 0)
                        hold_capture(server, client, open->id, t.read_data, t.read_offset, s.read_bits, at + s.at);
                }
                shifted += devices.payload;
                ++run.device_lists;
                ++run.device_scans.back().scans;  // the handles of the scan that taught the shape
                run.devices = step.targets;
                continue;
            }
            // Looked at in full: the sequence's own writer takes it, then the shape is known.
            out.done();
            const bool added = add_devices_to_sequence(server, step, client, run, &devices);
            out.reload();
            if (!added) break;
            if (run.round_trip) {
                ++k;
                break;
            }
            devices_last_start = SCX_STEP_SEQUENCE::CAPACITY_BITS - devices.total - 3 * MOVE_BITS;
            continue;
        }
        if (kind == SCX_SCAN_STEP::RELOCK) {
            // As add_to_sequence: one look at the lock serves the run.
            if (run.relocks == 0 && !scx_relock_is_quiet(*server.cable, *open, client)) break;
            ++run.relocks;
            run.relock_style = step.flags;
            continue;
        }
        break;
    }
    out.done();
    if (k != first) server.open_scan.reset();
    run.shifted += shifted;
    return k;
}

bool nothing_watches(const SCX_SERVER& server, const SCX_OPEN* open)
{
    // A progress callback hears every scan, and may scan again in between.
    return !server.cable->log().enabled() && !server.cable->calls_observed() && !open->progress;
}

// The steps from `first` on, each as its call.
SCX_ERROR run_watched(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP* steps, u32 first, u32 count, u32* done,
                      std::unique_lock<std::recursive_mutex>& hold)
{
    for (u32 i = first; i < count; ++i) {
        if (SCX_ERROR e = run_step(server, open, steps[i], hold)) return e;
        if (done) *done = i + 1;
    }
    return SCX_OK;
}

// The list with nothing watching its steps one by one: runs of plain steps go out as
// sequences, every other step as its call.
SCX_ERROR run_quiet(SCX_SERVER& server, SCX_OPEN* open, const SCX_SCAN_STEP* steps, u32 count, u32* done,
                    std::unique_lock<std::recursive_mutex>& hold)
{
    SCX_STEP_SEQUENCE& seq = server.step_sequence;
    const u32 client = scx_current_client();
    const u32 ids[1] = {open->id};
    for (u32 i = 0; i < count;) {
        server.refresh_chain();
        if (steps[i].kind == SCX_SCAN_STEP::RELOCK) {
            // A relock that opens a run is done at once when the lock is sure to be given;
            // else it is its two calls, and others may act between them.
            if (scx_relock_is_quiet(*server.cable, *open, client)) {
                scx_relock_quietly(*server.cable, *open, client, steps[i].flags);
            } else {
                if (SCX_ERROR e = run_step(server, open, steps[i], hold)) return e;
                if (!nothing_watches(server, open)) {
                    if (done) *done = i + 1;
                    return run_watched(server, open, steps, i + 1, count, done, hold);
                }
            }
            ++i;
            if (done) *done = i;
            continue;
        }
        SCX_CABLE& cable = *server.cable;
        seq.start(server.state);
        u32 end = i;
        SEQUENCE_RUN run(server, open);
        const std::optional<u64> instruction = open->instruction;
        const size_t held_before = server.deferred_reads.size();
        // The access rules answer alike for every step of a run: nothing between them
        // takes or releases a lock.
        if (std::string why; scx_check_scan_access(server, client, why) == SCX_OK) {
            while (end < count && !run.round_trip) {
                end = add_idle_stretch(server, open, steps, end, count, client, run);
                if (end == count || run.round_trip || !add_to_sequence(server, open, steps[end], client, run)) break;
                ++end;
            }
        }
        if (end == i) {
            if (SCX_ERROR e = run_step(server, open, steps[i], hold)) return e;
        } else {
            if (!seq.clock(cable, !seq.reads().empty() || server.deferred_reads.size() != held_before)) {
                // The run broke off: the handle keeps the instruction it had, and what the
                // TAPs hold is not known (the next scan loads it again).
                open->instruction = instruction;
                server.forget_held_instructions();
                STEP_CALL frame(open, steps[i]);
                cable.sessions().note_scan(ids);
                std::string why;
                return frame.fail(scx_cable_failed(server, why), why);
            }
            server.state = seq.state();
            if (run.relocks != 0) scx_relock_quietly(cable, *open, client, run.relock_style);
            cable.sessions().note_scan(ids, end - i - run.waits - run.device_lists - run.relocks + run.page_calls);
            for (const SEQUENCE_RUN::DEVICE_SCANS& d : run.device_scans) {
                SCX_SCRATCH<u32, 8> device_ids(d.count);
                for (u32 t = 0; t < d.count; ++t) device_ids[t] = d.targets[t].open->id;
                cable.sessions().note_scan({device_ids.data(), d.count}, d.scans);
            }
            for (const SCX_STEP_SEQUENCE::READ& r : seq.reads()) {
                if (r.word)
                    *r.word = static_cast<u32>(seq.tdo_word(r.at, r.bits));
                else
                    seq.get_tdo(r.at, r.destination, r.offset, r.bits);
            }
            deliver_run_captures(server, seq, held_before);
            cable.count_bits_shifted(run.shifted);
            if (run.round_trip) cable.count_round_trip();
        }
        i = std::max(end, i + 1);
        if (done) *done = i;
    }
    return SCX_OK;
}

// A page of words names words of some bits (else the error's text is set).
bool words_named(const SCX_SCAN_STEP& step)
{
    if (step.count != 0 && step.write_bits != 0) return true;
    scx_set_error_text("a page of words names no words or no bits");
    return false;
}

// 89 for a step the handle cannot take, before any step runs. A device handle's list is
// looked at only for its scans of several devices and its pages of words (one look a
// step: the other kinds need none).
SCX_ERROR check_steps(const SCX_OPEN* open, const SCX_SCAN_STEP* steps, u32 count)
{
    if (open->chain_type != 0) {
        // A whole chain's instruction is longer than a step's number, and its scan is raw.
        for (u32 i = 0; i < count; ++i) {
            const SCX_SCAN_STEP::KIND kind = steps[i].kind;
            if (kind == SCX_SCAN_STEP::DR_WORDS && !words_named(steps[i])) return SCX_ERR_INVALID_ARGUMENT;
            if (kind != SCX_SCAN_STEP::IR && kind != SCX_SCAN_STEP::DR_DEVICES) continue;
            scx_set_error_text(kind == SCX_SCAN_STEP::IR ? "an IR step takes a device handle"
                                                         : "a device-list step takes a device handle");
            return SCX_ERR_INVALID_ARGUMENT;
        }
        return SCX_OK;
    }
    // Four steps a turn while none is such a step: the look costs every list a pass.
    const auto plain = [](const SCX_SCAN_STEP& step) { return step.kind < SCX_SCAN_STEP::DR_DEVICES; };
    const SCX_SCAN_STEP* s = steps;
    const SCX_SCAN_STEP* const end = steps + count;
    while (end - s >= 4 && plain(s[0]) && plain(s[1]) && plain(s[2]) && plain(s[3])) s += 4;
    for (u32 i = static_cast<u32>(s - steps); i < count; ++i) {
        const SCX_SCAN_STEP& step = steps[i];
        if (plain(step)) [[likely]]
            continue;
        if (step.kind == SCX_SCAN_STEP::DR_WORDS && !words_named(step)) return SCX_ERR_INVALID_ARGUMENT;
        if (step.kind != SCX_SCAN_STEP::DR_DEVICES) continue;
        if (step.value == 0 || !step.targets || step.targets[0].open != open) {
            scx_set_error_text(step.value == 0 || !step.targets ? "a device-list step names no targets"
                                                                : "a device-list step starts with the list's own handle");
            return SCX_ERR_INVALID_ARGUMENT;
        }
    }
    return SCX_OK;
}

}  // namespace

SCX_ERROR scx_access_scans(SCX_OPEN* open, const SCX_SCAN_STEP* steps, u32 count, u32* done)
{
    if (done) *done = 0;
    if (!open || !scx_registry_live(open)) {
        scx_set_error_text("invalid or closed device handle");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    if ((open->chain_type != 0 && open->chain_type != SCX_CHAIN_JTAG) || (count && !steps)) {
        scx_set_error_text(open->chain_type != 0 ? "a scan list takes a device or JTAG chain handle" : "null step list");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    if (SCX_ERROR e = check_steps(open, steps, count)) return e;
    SCX_SERVER& server = *open->server;
    if (!server.cable) {
        scx_set_error_text("hardware is no longer registered");
        return SCX_ERR_HARDWARE_UNAVAILABLE;
    }
    std::unique_lock<std::recursive_mutex> hold(server.cable->mutex());
    server.cable->count_client_call();
    if (nothing_watches(server, open)) return run_quiet(server, open, steps, count, done, hold);
    return run_watched(server, open, steps, 0, count, done, hold);
}
