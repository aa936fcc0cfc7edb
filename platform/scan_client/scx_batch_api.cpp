// A list of scans on one device handle in one call: node traffic runs queues of short
// scans, where a call frame per scan (binding, lock, log entry) costs more than the bits.
// Each step still answers to the injector and writes its log entry under the name of the
// call it stands for, so logs and fault sweeps see the same calls as before.
#include "scan_client/scx_bits.h"
#include "scan_client/scx_call.h"
#include "scan_client/scx_chain_scan.h"
#include "scan_client/scx_server.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The call a step stands for, bound as a step of the list, with its numbers in argument order.
const std::string& function_of(SCX_SCAN_STEP::KIND kind)
{
    switch (kind) {
    case SCX_SCAN_STEP::IR: return scx_function<"scx_access_ir">();
    case SCX_SCAN_STEP::DR: return scx_function<"scx_access_dr">();
    case SCX_SCAN_STEP::IDLE: return scx_function<"scx_run_test_idle">();
    case SCX_SCAN_STEP::DELAY: break;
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
        case SCX_SCAN_STEP::IDLE:
        case SCX_SCAN_STEP::DELAY: set_args({step.value}); break;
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
        if (held.bits > 64) {
            if (auto& spare = server.spare_captures; !spare.empty()) {
                held.captured = std::move(spare.back());
                spare.pop_back();
            }
            held.captured.assign(scx_bytes_for_bits(held.bits), 0);
        }
        t.read = held.capture();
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
    if (deferred) server.deferred_reads.push_back(std::move(held));
    else if (t.read_bits != 0) frame.cable().count_round_trip();
    return frame.finish(SCX_OK);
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

}  // namespace

SCX_ERROR scx_access_scans(SCX_OPEN* open, const SCX_SCAN_STEP* steps, u32 count, u32* done)
{
    if (done) *done = 0;
    if (!open || !scx_registry_live(open)) {
        scx_set_error_text("invalid or closed device handle");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    if (open->chain_type != 0 || (count && !steps)) {
        scx_set_error_text(open->chain_type != 0 ? "a scan list takes a device handle" : "null step list");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    SCX_SERVER& server = *open->server;
    if (!server.cable) {
        scx_set_error_text("hardware is no longer registered");
        return SCX_ERR_HARDWARE_UNAVAILABLE;
    }
    std::lock_guard<std::recursive_mutex> lock(server.cable->mutex());
    server.cable->count_client_call();
    for (u32 i = 0; i < count; ++i) {
        const SCX_SCAN_STEP& step = steps[i];
        SCX_ERROR e = SCX_OK;
        switch (step.kind) {
        case SCX_SCAN_STEP::IR: e = ir_step(server, open, step); break;
        case SCX_SCAN_STEP::DR: e = dr_step(server, open, step); break;
        case SCX_SCAN_STEP::IDLE: e = idle_step(server, open, step); break;
        case SCX_SCAN_STEP::DELAY: e = delay_step(open, step); break;
        default: scx_set_error_text("unknown scan step"); e = SCX_ERR_INVALID_ARGUMENT; break;
        }
        if (e != SCX_OK) return e;
        if (done) *done = i + 1;
    }
    return SCX_OK;
}
