#include "scan_client/scx_chain_scan.h"

#include "scan_client/scx_bits.h"
#include "scan_client/scx_scratch.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {
using S = SCX_TAP_STATE;

// A new scan starts from Run-Test/Idle, which also ends any scan left in a pause state.
bool start_scan(SCX_SERVER& server, S shift_state)
{
    server.open_scan.reset();
    return server.move_to(S::RUN_TEST_IDLE) && server.move_to(shift_state);
}

SCX_ERROR check_ir_lengths(SCX_SERVER& server, std::string& why)
{
    for (u32 t = 0; t < server.tap_count(); ++t) {
        if (server.ir_length_of_tap(t) != 0) continue;
        why = "IR length of device " + std::to_string(server.position_of_tap(t) + 1) + " is unknown";
        return SCX_ERR_BAD_CHAIN;
    }
    return SCX_OK;
}

// Shifts a whole IR path; `values[t]` per TAP. Captures per TAP when wanted.
SCX_ERROR shift_ir_path(SCX_SERVER& server, std::span<const u64> values, u64* captured, std::string& why)
{
    const u32 n = server.tap_count();
    SCX_SCRATCH<u32, 16> offset(n), length(n);
    u32 total = 0;
    // The first bit shifted travels furthest: the TAP next to TDO comes first.
    for (u32 t = n; t-- > 0;) {
        offset[t] = total;
        length[t] = server.ir_length_of_tap(t);
        total += length[t];
    }
    const size_t bytes = scx_bytes_for_bits(total) + 1;
    SCX_SCRATCH<u8, 64> tdi(bytes), tdo(bytes);
    std::memset(tdi.data(), 0, bytes);
    std::memset(tdo.data(), 0, bytes);
    for (u32 t = 0; t < n; ++t) scx_set_bits(tdi.data(), offset[t], length[t], values[t]);
    if (!start_scan(server, S::SHIFT_IR) || !server.shift(tdi.data(), 0, captured ? tdo.data() : nullptr, 0, total, true) ||
        !server.move_to(S::RUN_TEST_IDLE))
        return scx_cable_failed(server, why);
    for (u32 t = 0; t < n; ++t) server.held_ir[t] = values[t] & scx_ones(length[t]);
    if (captured)
        for (u32 t = 0; t < n; ++t) captured[t] = scx_get_bits(tdo.data(), offset[t], length[t]);
    return SCX_OK;
}

// The instruction TAP `t` must hold for a scan with handle `open` at it (null: none, the
// TAP pads with BYPASS); `differs` tells whether the TAP may hold something else now.
u64 wanted_instruction(SCX_SERVER& server, u32 t, const SCX_OPEN* open, bool& differs)
{
    if (!open) {
        const u64 bypass_code = scx_ones(server.ir_length_of_tap(t));
        // Any instruction that selects the one-bit BYPASS register pads alike.
        if (const std::optional<bool> bypass = server.cable->bypass_selected(t))
            differs = !*bypass;
        else
            differs = server.instruction_of_tap(t) != bypass_code;
        return bypass_code;
    }
    const std::optional<u64> held = server.instruction_of_tap(t);
    if (open->instruction || held) {
        const u64 wanted = open->instruction ? *open->instruction : *held;
        differs = held != wanted;
        return wanted;
    }
    // Neither the handle nor the cable knows what the device holds: only a scan that
    // leaves the IRs alone may go on.
    differs = false;
    return 0;
}

// Every TAP a target does not name must be in BYPASS, every target in the
// instruction its handle loaded; reload the IRs when the client or the cable knows otherwise.
// `open_at(t)` is the handle scanned at TAP t < `by_tap_size`, null where none is.
template <class OPEN_AT>
SCX_ERROR ensure_instructions(SCX_SERVER& server, u32 by_tap_size, OPEN_AT open_at, std::string& why)
{
    const u32 n = server.tap_count();
    const auto handle_at = [&](u32 t) -> const SCX_OPEN* { return t < by_tap_size ? open_at(t) : nullptr; };
    // Nearly every scan finds the instructions in place: a first pass only looks.
    bool reload = false;
    for (u32 t = 0; t < n && !reload; ++t) wanted_instruction(server, t, handle_at(t), reload);
    if (!reload) return SCX_OK;
    if (SCX_ERROR e = check_ir_lengths(server, why)) return e;
    for (u32 tap = 0; tap < by_tap_size; ++tap) {
        const SCX_OPEN* open = open_at(tap);
        if (!open || open->instruction || server.instruction_of_tap(tap)) continue;
        why = "the instruction of device " + std::to_string(server.position_of_tap(tap) + 1) + " is not known";
        return SCX_ERR_INVALID_ARGUMENT;
    }
    boost::container::small_vector<u64, 8> wanted(n);
    for (u32 t = 0; t < n; ++t) {
        bool differs = false;
        wanted[t] = wanted_instruction(server, t, handle_at(t), differs);
    }
    if (server.cable->log().enabled()) {
        SCX_LOG_ENTRY e;
        e.function = "ir_reload";
        e.client = scx_current_client();
        e.args.assign(wanted.begin(), wanted.end());
        server.cable->log().append(std::move(e));
    }
    return shift_ir_path(server, {wanted.data(), wanted.size()}, nullptr, why);
}

// Takes the server's DR window buffers for one scan and gives them back, grown, after it.
struct WINDOW_BUFFERS {
    explicit WINDOW_BUFFERS(SCX_SERVER& s) : server(s), tdi(std::move(s.scan_tdi)), tdo(std::move(s.scan_tdo)) {}
    ~WINDOW_BUFFERS()
    {
        server.scan_tdi = std::move(tdi);
        server.scan_tdo = std::move(tdo);
    }
    WINDOW_BUFFERS(const WINDOW_BUFFERS&) = delete;
    WINDOW_BUFFERS& operator=(const WINDOW_BUFFERS&) = delete;
    SCX_SERVER& server;
    std::vector<u8> tdi, tdo;
};

// The part of [begin, end) that lies in the window [window, window + size).
bool clip(u64 begin, u64 end, u64 window, u64 size, u64& lo, u64& hi)
{
    lo = std::max(begin, window);
    hi = std::min(end, window + size);
    return lo < hi;
}
}  // namespace

void scx_report_progress(SCX_OPEN* open, u64 count)
{
    if (open && open->progress) open->progress(open->progress_context, static_cast<u32>(std::min<u64>(count, ~0u)));
}

namespace {
// Inline in both callers: every scan's checks run it, without a frame of its own.
inline bool chain_held_by_other(SCX_CABLE& cable, u32 client, std::string& why)
{
    if (const auto holder = cable.foreign_chain_holder()) {
        why = *holder;
        return true;
    }
    const SCX_SESSION_LEDGER& ledger = cable.sessions();
    if (ledger.chain_lock_depth() != 0 && ledger.chain_lock_client() != client) {
        why = "chain locked by client " + std::to_string(ledger.chain_lock_client());
        return true;
    }
    return false;
}
}  // namespace

bool scx_chain_held_by_other(SCX_CABLE& cable, std::string& why)
{
    return chain_held_by_other(cable, scx_current_client(), why);
}

SCX_ERROR scx_check_scan_access(SCX_SERVER& server, std::string& why)
{
    return scx_check_scan_access(server, scx_current_client(), why);
}

SCX_ERROR scx_check_scan_access(SCX_SERVER& server, u32 client, std::string& why)
{
    SCX_CABLE& cable = *server.cable;
    const SCX_SESSION_LEDGER& ledger = cable.sessions();
    if (chain_held_by_other(cable, client, why)) return SCX_ERR_CHAIN_IN_USE;
    if (cable.foreign_device_holders_present()) {
        if (const auto holders = cable.foreign_device_holders(); !holders.empty()) {
            why = holders.begin()->second;
            return SCX_ERR_NOT_LOCKED;
        }
    }
    if (const SCX_HANDLE_RECORD* other = ledger.foreign_lock(client)) {
        why = other->client_name;
        return SCX_ERR_NOT_LOCKED;
    }
    return SCX_OK;
}

namespace {
// The ID codes read after a reset, the TAP next to TDO first: an ID code starts with a
// 1, a device without one (BYPASS) gives a single 0; the ones fed in end the list.
std::vector<u32> parse_idcodes(const u8* tdo, u64 bits, size_t most)
{
    std::vector<u32> found;
    u64 pos = 0;
    while (pos < bits && found.size() <= most) {
        if (!scx_get_bit(tdo, pos)) {
            found.push_back(0);
            pos += 1;
            continue;
        }
        if (pos + 32 > bits) break;
        const u32 id = static_cast<u32>(scx_get_bits(tdo, pos, 32));
        if (id == 0xFFFFFFFFu) break;  // the ones we fed in
        found.push_back(id);
        pos += 32;
    }
    return found;
}

// IR lengths from the captured IR pattern (TDO side first): every device's capture
// starts with 1, 0 (the standard's rule). Only a split that no other reading allows
// is taken; otherwise the lengths stay unknown (0).
std::vector<u32> split_ir_capture(const u8* capture, u32 total, size_t devices)
{
    // ways[i][k]: splits of bits [i, total) into k devices, counted up to 2.
    std::vector<std::vector<u8>> ways(total + 1, std::vector<u8>(devices + 1, 0));
    ways[total][0] = 1;
    const auto starts_device = [&](u32 i) {
        return i + 2 <= total && scx_get_bit(capture, i) && !scx_get_bit(capture, i + 1);
    };
    for (u32 i = total; i-- > 0;) {
        if (!starts_device(i)) continue;
        for (u32 end = i + 2; end <= total; ++end)
            for (size_t k = 1; k <= devices; ++k)
                ways[i][k] = static_cast<u8>(std::min(2, ways[i][k] + ways[end][k - 1]));
    }
    std::vector<u32> lengths(devices, 0);
    if (devices == 0 || ways[0][devices] != 1) return lengths;
    u32 i = 0;
    for (size_t k = devices; k > 0; --k) {
        u32 end = i + 2;
        while (ways[end][k - 1] == 0) ++end;
        lengths[devices - k] = end - i;
        i = end;
    }
    return lengths;
}

// Learns the chain of a cable that does not describe it: ID codes, then the IR lengths.
SCX_ERROR learn_chain(SCX_SERVER& server, std::string& why)
{
    constexpr u32 MOST_DEVICES = 64;
    constexpr u64 DR_BITS = u64{32} * MOST_DEVICES + 64;
    std::vector<u8> tdi(scx_bytes_for_bits(DR_BITS), 0xFF), tdo(scx_bytes_for_bits(DR_BITS), 0);
    if (!server.test_logic_reset() || !server.move_to(S::SHIFT_DR) ||
        !server.shift(tdi.data(), 0, tdo.data(), 0, DR_BITS, true) || !server.move_to(S::RUN_TEST_IDLE))
        return scx_cable_failed(server, why);
    // IR: zeros through the whole path, then ones; the first one out marks the length.
    constexpr u64 IR_FILL = 4096;
    std::vector<u8> ir_in(scx_bytes_for_bits(2 * IR_FILL), 0), ir_out(scx_bytes_for_bits(2 * IR_FILL), 0);
    scx_fill_bits(ir_in.data(), IR_FILL, IR_FILL, true);
    if (!server.move_to(S::SHIFT_IR) || !server.shift(ir_in.data(), 0, ir_out.data(), 0, 2 * IR_FILL, true) ||
        !server.test_logic_reset())
        return scx_cable_failed(server, why);
    std::vector<u32> found = parse_idcodes(tdo.data(), DR_BITS, MOST_DEVICES);
    if (found.empty() || found.size() > MOST_DEVICES) {
        why = found.empty() ? "no device answers on the JTAG chain" : "the JTAG chain is longer than the client scans";
        return found.empty() ? SCX_ERR_NOT_RESPONDING : SCX_ERR_BAD_CHAIN;
    }
    u64 total = IR_FILL;
    while (total < 2 * IR_FILL && !scx_get_bit(ir_out.data(), total)) ++total;
    total -= IR_FILL;
    if (total == IR_FILL || total < 2 * found.size()) {
        why = "the IR path of the JTAG chain does not answer";
        return SCX_ERR_BAD_CHAIN;
    }
    const std::vector<u32> lengths = split_ir_capture(ir_out.data(), static_cast<u32>(total), found.size());
    // Both lists run from the TDO side; the table runs from TDI.
    server.taps.clear();
    for (size_t i = found.size(); i-- > 0;) {
        SCX_CABLE_TAP tap;
        tap.idcode = found[i];
        tap.ir_length = lengths[i];
        server.taps.push_back(tap);
    }
    server.chain_known = true;
    server.note_reset();
    return SCX_OK;
}
}  // namespace

SCX_ERROR scx_learn_chain_on_first_use(SCX_SERVER& server, std::string& why)
{
    if (!server.cable || !server.cable->chain_scan_pending() || scx_chain_held_by_other(*server.cable, why))
        return SCX_OK;
    return scx_scan_chain_through_taps(server, why);
}

SCX_ERROR scx_scan_chain_through_taps(SCX_SERVER& server, std::string& why)
{
    server.open_scan.reset();
    scx_forget_instructions(server);
    std::vector<SCX_CABLE_TAP> described;
    if (!server.cable->describe_chain(described)) {
        if (SCX_ERROR e = learn_chain(server, why)) return e;
        server.cable->chain_scanned();
        return SCX_OK;
    }
    const u32 n = server.tap_count();
    // Reset selects IDCODE (or BYPASS); shift ones in and parse what comes out,
    // the TAP next to TDO first, until the ones come through.
    const u64 expected_bits = u64{32} * n + 64;
    std::vector<u8> tdi(scx_bytes_for_bits(expected_bits), 0xFF), tdo(scx_bytes_for_bits(expected_bits), 0);
    if (!server.test_logic_reset() || !server.move_to(S::SHIFT_DR) ||
        !server.shift(tdi.data(), 0, tdo.data(), 0, expected_bits, true) || !server.move_to(S::RUN_TEST_IDLE))
        return scx_cable_failed(server, why);
    const std::vector<u32> found = parse_idcodes(tdo.data(), expected_bits, n);
    std::vector<u32> expected;
    for (u32 t = n; t-- > 0;) expected.push_back(server.idcode_of_tap(t));
    if (found.empty() && n != 0) {
        why = "no device answers on the JTAG chain";
        return SCX_ERR_NOT_RESPONDING;
    }
    if (found != expected) {
        why = "JTAG chain scan found " + std::to_string(found.size()) + " TAP(s), expected " + std::to_string(n);
        return SCX_ERR_BAD_CHAIN;
    }
    server.cable->chain_scanned();
    return SCX_OK;
}

bool scx_device_instructions_in_place(SCX_SERVER& server, const SCX_OPEN* open)
{
    bool reload = false;
    for (u32 t = 0; t < server.tap_count() && !reload; ++t)
        wanted_instruction(server, t, t == open->tap ? open : nullptr, reload);
    return !reload;
}

bool scx_instructions_in_place(SCX_SERVER& server, const SCX_OPEN* const* by_tap)
{
    bool reload = false;
    for (u32 t = 0; t < server.tap_count() && !reload; ++t) wanted_instruction(server, t, by_tap[t], reload);
    return !reload;
}

SCX_ERROR scx_scan_ir_devices(SCX_SERVER& server, std::span<const SCX_IR_TARGET> targets, u64* captured,
                              std::string& why)
{
    if (SCX_ERROR e = check_ir_lengths(server, why)) return e;
    const u32 n = server.tap_count();
    SCX_SCRATCH<u64, 16> values(n), per_tap(n);
    for (u32 t = 0; t < n; ++t) values[t] = scx_ones(server.ir_length_of_tap(t));
    for (const auto& target : targets) {
        const u32 len = server.ir_length_of_tap(target.open->tap);
        values[target.open->tap] = target.value & scx_ones(len);
    }
    if (SCX_ERROR e = shift_ir_path(server, {values.data(), n}, per_tap.data(), why)) return e;
    for (const auto& target : targets) target.open->instruction = values[target.open->tap];
    if (captured)
        for (size_t i = 0; i < targets.size(); ++i) captured[i] = per_tap[targets[i].open->tap];
    return SCX_OK;
}

SCX_ERROR scx_scan_ir_raw(SCX_SERVER& server, u32 n_bits, const u8* data, u8* captured, std::string& why)
{
    const bool ok = start_scan(server, S::SHIFT_IR) && server.shift(data, 0, captured, 0, n_bits, true) &&
                    server.move_to(S::RUN_TEST_IDLE);
    scx_forget_instructions(server);
    server.forget_held_instructions();
    return ok ? SCX_OK : scx_cable_failed(server, why);
}

SCX_ERROR scx_scan_dr(SCX_SERVER& server, std::span<const SCX_DR_TARGET> targets, u32 flags, std::string& why)
{
    const bool more = (flags & SCX_DR_MORE_FOLLOWS) != 0;
    const bool continuation = (flags & SCX_DR_CONTINUATION) != 0;
    if ((more || continuation) && targets.size() != 1) {
        why = "chunked DR scans take one handle";
        return SCX_ERR_INVALID_ARGUMENT;
    }
    const bool whole_chain = targets.size() == 1 && targets[0].open->chain_type != 0;
    for (const auto& t : targets)
        if (t.open->chain_type != 0 && !whole_chain) {
            why = "a whole-chain handle cannot join a device scan";
            return SCX_ERR_INVALID_ARGUMENT;
        }
    if (continuation) {
        if (!server.open_scan || server.open_scan->handle_id != targets[0].open->id ||
            server.state != S::PAUSE_DR) {
            why = "no open DR scan to continue";
            return SCX_ERR_INVALID_ARGUMENT;
        }
    }

    // Layout in shift order (TAP next to TDO first); each target gets an offset, every
    // other TAP one BYPASS bit.
    const u32 n = server.tap_count();
    u64 single_offset = 0;
    const u64* offset = &single_offset;
    SCX_SCRATCH<u64, 4> offsets(targets.size());
    u64 total = 0;
    if (whole_chain) {
        total = targets[0].length;
    } else if (targets.size() == 1 && targets[0].open->tap < n) {
        // One device, nearly every scan: its place follows from its TAP index.
        SCX_OPEN* const open = targets[0].open;
        const u32 tap = open->tap;
        if (!continuation)
            if (SCX_ERROR e = ensure_instructions(
                    server, n, [open, tap](u32 t) { return t == tap ? open : nullptr; }, why))
                return e;
        // A chunk leaves out the BYPASS bits another chunk of the same scan carries: a
        // continuation those of the TAPs shifted before the device, a chunk with more to
        // follow those shifted after it.
        single_offset = continuation ? 0 : n - 1 - tap;
        total = single_offset + targets[0].length + (more ? 0 : tap);
    } else {
        // Target index by TAP (NO_TARGET where none).
        constexpr size_t NO_TARGET = ~size_t{0};
        u32 taps = n;
        for (const auto& t : targets) taps = std::max(taps, t.open->tap + 1);
        SCX_SCRATCH<size_t, 8> target_of_tap(taps);
        std::fill_n(target_of_tap.data(), taps, NO_TARGET);
        for (size_t i = 0; i < targets.size(); ++i) {
            size_t& slot = target_of_tap[targets[i].open->tap];
            if (slot == NO_TARGET) {
                slot = i;
            } else {
                why = "two handles of one device in one scan";
                return SCX_ERR_INVALID_ARGUMENT;
            }
        }
        SCX_SCRATCH<SCX_OPEN*, 8> by_tap(taps);
        for (size_t tap = 0; tap < taps; ++tap)
            by_tap[tap] = target_of_tap[tap] != NO_TARGET ? targets[target_of_tap[tap]].open : nullptr;
        if (!continuation)
            if (SCX_ERROR e = ensure_instructions(server, taps, [&by_tap](u32 t) { return by_tap[t]; }, why))
                return e;
        std::fill_n(offsets.data(), targets.size(), u64{0});
        const u32 target_tap = targets[0].open->tap;
        for (u32 t = n; t-- > 0;) {
            if (const size_t i = target_of_tap[t]; i != NO_TARGET) {
                offsets[i] = total;
                total += targets[i].length;
                continue;
            }
            if (continuation && t > target_tap) continue;
            if (more && t < target_tap) continue;
            total += 1;
        }
        offset = offsets.data();
    }

    u64 payload = 0;
    for (const auto& t : targets) payload += t.length;
    if (!(continuation ? server.move_to(S::SHIFT_DR) : start_scan(server, S::SHIFT_DR)))
        return scx_cable_failed(server, why);
    // The scan goes through the cable in windows: each window's TDI is put together from
    // the targets' write data (BYPASS and unwritten bits shift 0) and its TDO goes out to
    // their reads, so the buffers stay one window long however long the scan is.
    const u64 window_bytes = scx_bytes_for_bits(std::min(total, SCX_SCAN_WINDOW_BITS)) + 1;
    // A short scan (a register, a node word) shifts through buffers on the stack. A long
    // one borrows the server's: a progress callback that scans again finds none and
    // makes its own.
    constexpr u64 SHORT_SCAN_BYTES = 72;
    u8 short_tdi[SHORT_SCAN_BYTES] = {}, short_tdo[SHORT_SCAN_BYTES] = {};
    std::optional<WINDOW_BUFFERS> lease;
    u8* tdi = short_tdi;
    u8* tdo = short_tdo;
    if (window_bytes > SHORT_SCAN_BYTES) {
        lease.emplace(server);
        if (lease->tdi.size() < window_bytes) lease->tdi.resize(window_bytes);
        if (lease->tdo.size() < window_bytes) lease->tdo.resize(window_bytes);
        tdi = lease->tdi.data();
        tdo = lease->tdo.data();
    }
    SCX_OPEN* const open = targets[0].open;
    for (u64 done = 0; done < total;) {
        const u64 step = std::min(SCX_SCAN_WINDOW_BITS, total - done);
        // A short scan is one window, in buffers that start out zero.
        if (lease) std::memset(tdi, 0, scx_bytes_for_bits(step));
        u64 lo = 0, hi = 0;
        for (size_t i = 0; i < targets.size(); ++i) {
            const SCX_DR_TARGET& t = targets[i];
            if (!(t.write || t.write_runs) ||
                !clip(offset[i], offset[i] + std::min(t.write_bits, t.length), done, step, lo, hi))
                continue;
            if (t.write_runs)
                scx_copy_bits_from_runs(tdi, lo - done, t.write_runs, t.n_write_runs,
                                        t.write_offset + (lo - offset[i]), hi - lo);
            else
                scx_copy_bits(tdi, lo - done, t.write, t.write_offset + (lo - offset[i]), hi - lo);
        }
        // TDO only where a read wants it: a cable then need not wait for the rest.
        bool read_here = false;
        for (size_t i = 0; i < targets.size(); ++i) {
            const u64 from = offset[i] + targets[i].read_from;
            read_here = read_here ||
                        (targets[i].read && targets[i].read_bits && clip(from, from + targets[i].read_bits, done, step, lo, hi));
        }
        if (!server.shift(tdi, 0, read_here ? tdo : nullptr, 0, step, done + step == total))
            return scx_cable_failed(server, why);
        for (size_t i = 0; read_here && i < targets.size(); ++i) {
            const SCX_DR_TARGET& t = targets[i];
            const u64 from = offset[i] + t.read_from;
            if (t.read && t.read_bits && clip(from, from + t.read_bits, done, step, lo, hi))
                scx_copy_bits(t.read, t.read_offset + (lo - from), tdo, lo - done, hi - lo);
        }
        const u64 before = done;
        done += step;
        if (open->progress && (done == total || done / SCX_PROGRESS_STEP_BITS != before / SCX_PROGRESS_STEP_BITS))
            scx_report_progress(open, std::min(done, payload));
    }
    server.open_scan.reset();
    if (!server.move_to(more ? S::PAUSE_DR : S::RUN_TEST_IDLE)) return scx_cable_failed(server, why);
    if (more) server.open_scan = SCX_SERVER::OPEN_SCAN{targets[0].open->id};
    server.cable->count_bits_shifted(payload);
    return SCX_OK;
}

bool scx_end_open_scan(SCX_SERVER& server)
{
    if (!server.open_scan) return true;
    server.open_scan.reset();
    return server.move_to(S::RUN_TEST_IDLE);
}

void scx_forget_instructions(SCX_SERVER& server)
{
    for (SCX_OPEN* o : scx_registry_opens_of(&server)) o->instruction.reset();
}

namespace {
// The longest scan sent this way, and the longest TMS path between two states with room
// to spare.
constexpr u64 SHORT_DR_BITS = 512;
constexpr u64 MOVE_BITS = 16;
}  // namespace

bool scx_short_dr_fits(const SCX_SERVER& server, u64 bits)
{
    return bits <= SHORT_DR_BITS && server.step_sequence.fits(bits + 3 * MOVE_BITS);
}

bool scx_short_dr_as_sequence(SCX_SERVER& server, u64 bits, u64 write_at, const u8* write, u64 write_offset,
                              u64 write_bits, u64 read_at, u8* read, u64 read_offset, u64 read_bits)
{
    using S = SCX_TAP_STATE;
    SCX_STEP_SEQUENCE& seq = server.step_sequence;
    seq.start(server.state);
    server.open_scan.reset();
    seq.move_to(S::RUN_TEST_IDLE);
    seq.move_to(S::SHIFT_DR);
    const u64 at = seq.shift(bits, true);
    if (write && write_bits) seq.set_tdi(at + write_at, write, write_offset, write_bits);
    seq.move_to(S::RUN_TEST_IDLE);
    if (!seq.clock(*server.cable, true)) return false;
    server.state = seq.state();
    if (read && read_bits) seq.get_tdo(at + read_at, read, read_offset, read_bits);
    return true;
}
