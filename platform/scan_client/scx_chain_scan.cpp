#include "scan_client/scx_chain_scan.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <map>

namespace {
using S = VB_TAP_STATE;

// A new scan starts from Run-Test/Idle, which also ends any scan left in a pause state.
void start_scan(SCX_SERVER& server, S shift_state)
{
    server.open_scan.reset();
    VB_BOARD& board = *server.board;
    board.move_to(S::RUN_TEST_IDLE);
    board.move_to(shift_state);
}

SCX_ERROR check_ir_lengths(SCX_SERVER& server, std::string& why)
{
    VB_BOARD& board = *server.board;
    for (u32 t = 0; t < board.tap_count(); ++t) {
        if (server.ir_length_of_tap(t) != 0) continue;
        why = "IR length of device " + std::to_string(board.position_of_tap(t) + 1) + " is unknown";
        return SCX_ERR_BAD_CHAIN;
    }
    return SCX_OK;
}

// Shifts a whole IR path; `values[t]` per TAP. Captures per TAP when wanted.
void shift_ir_path(SCX_SERVER& server, const std::vector<u64>& values, std::vector<u64>* captured)
{
    VB_BOARD& board = *server.board;
    const u32 n = board.tap_count();
    std::vector<u32> offset(n, 0);
    u32 total = 0;
    // The first bit shifted travels furthest: the TAP next to TDO comes first.
    for (u32 t = n; t-- > 0;) {
        offset[t] = total;
        total += server.ir_length_of_tap(t);
    }
    std::vector<u8> tdi(vb_bytes_for_bits(total) + 1, 0), tdo(vb_bytes_for_bits(total) + 1, 0);
    for (u32 t = 0; t < n; ++t) vb_set_bits(tdi.data(), offset[t], server.ir_length_of_tap(t), values[t]);
    start_scan(server, S::SHIFT_IR);
    board.shift(tdi.data(), 0, tdo.data(), 0, total, true);
    board.move_to(S::RUN_TEST_IDLE);
    if (captured) {
        captured->assign(n, 0);
        for (u32 t = 0; t < n; ++t) (*captured)[t] = vb_get_bits(tdo.data(), offset[t], server.ir_length_of_tap(t));
    }
}

// Every TAP a target does not name must be in BYPASS, every target in the
// instruction its handle loaded; reload the IRs when the board says otherwise.
SCX_ERROR ensure_instructions(SCX_SERVER& server, const std::map<u32, SCX_OPEN*>& by_tap, std::string& why)
{
    VB_BOARD& board = *server.board;
    const u32 n = board.tap_count();
    std::vector<u64> wanted(n);
    bool reload = false;
    for (u32 t = 0; t < n; ++t) {
        const u32 len = server.ir_length_of_tap(t);
        auto it = by_tap.find(t);
        if (it == by_tap.end()) {
            wanted[t] = vb_ones(len);
            // Any instruction that selects the one-bit BYPASS register pads alike.
            reload = reload || board.tap(t).selection().kind != VB_DR_SELECTION::BYPASS;
        } else {
            wanted[t] = it->second->instruction.value_or(board.tap(t).instruction());
            reload = reload || board.tap(t).instruction() != wanted[t];
        }
    }
    if (!reload) return SCX_OK;
    if (SCX_ERROR e = check_ir_lengths(server, why)) return e;
    VB_LOG_ENTRY e;
    e.function = "ir_reload";
    e.client = scx_current_client();
    e.args.assign(wanted.begin(), wanted.end());
    board.log().append(std::move(e));
    shift_ir_path(server, wanted, nullptr);
    return SCX_OK;
}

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

bool scx_chain_held_by_other(VB_BOARD& board, std::string& why)
{
    if (const auto& holder = board.faults().chain_holder()) {
        why = *holder;
        return true;
    }
    const VB_SESSION_LEDGER& ledger = board.sessions();
    if (ledger.chain_lock_depth() != 0 && ledger.chain_lock_client() != scx_current_client()) {
        why = "chain locked by client " + std::to_string(ledger.chain_lock_client());
        return true;
    }
    return false;
}

SCX_ERROR scx_check_scan_access(SCX_SERVER& server, std::string& why)
{
    VB_BOARD& board = *server.board;
    const u32 client = scx_current_client();
    const VB_SESSION_LEDGER& ledger = board.sessions();
    if (scx_chain_held_by_other(board, why)) return SCX_ERR_CHAIN_IN_USE;
    if (!board.faults().device_holders().empty()) {
        why = board.faults().device_holders().begin()->second;
        return SCX_ERR_NOT_LOCKED;
    }
    if (const VB_HANDLE_RECORD* other = ledger.foreign_lock(client)) {
        why = other->client_name;
        return SCX_ERR_NOT_LOCKED;
    }
    return SCX_OK;
}

SCX_ERROR scx_scan_chain_through_taps(SCX_SERVER& server, std::string& why)
{
    VB_BOARD& board = *server.board;
    const u32 n = board.tap_count();
    // Reset selects IDCODE (or BYPASS); shift ones in and parse what comes out,
    // the TAP next to TDO first, until the ones come through.
    const u64 expected_bits = u64{32} * n + 64;
    std::vector<u8> tdi(vb_bytes_for_bits(expected_bits), 0xFF), tdo(vb_bytes_for_bits(expected_bits), 0);
    for (int i = 0; i < 5; ++i) board.clock(true, false);
    server.open_scan.reset();
    scx_forget_instructions(server);
    board.move_to(S::SHIFT_DR);
    board.shift(tdi.data(), 0, tdo.data(), 0, expected_bits, true);
    board.move_to(S::RUN_TEST_IDLE);
    std::vector<u32> found;  // TDO side first
    u64 pos = 0;
    while (pos < expected_bits && found.size() <= n) {
        if (!vb_get_bit(tdo.data(), pos)) {
            found.push_back(0);
            pos += 1;
            continue;
        }
        if (pos + 32 > expected_bits) break;
        const u32 id = static_cast<u32>(vb_get_bits(tdo.data(), pos, 32));
        if (id == 0xFFFFFFFFu) break;  // the ones we fed in
        found.push_back(id);
        pos += 32;
    }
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
    board.faults().set_chain_unscanned(false);
    return SCX_OK;
}

SCX_ERROR scx_scan_ir_devices(SCX_SERVER& server, const std::vector<SCX_IR_TARGET>& targets,
                              std::vector<u64>* captured, std::string& why)
{
    if (SCX_ERROR e = check_ir_lengths(server, why)) return e;
    VB_BOARD& board = *server.board;
    std::vector<u64> values(board.tap_count());
    for (u32 t = 0; t < board.tap_count(); ++t) values[t] = vb_ones(server.ir_length_of_tap(t));
    for (const auto& target : targets) {
        const u32 len = server.ir_length_of_tap(target.open->tap);
        values[target.open->tap] = target.value & vb_ones(len);
    }
    std::vector<u64> per_tap;
    shift_ir_path(server, values, &per_tap);
    for (const auto& target : targets) target.open->instruction = values[target.open->tap];
    if (captured) {
        captured->clear();
        for (const auto& target : targets) captured->push_back(per_tap[target.open->tap]);
    }
    return SCX_OK;
}

SCX_ERROR scx_scan_ir_raw(SCX_SERVER& server, u32 n_bits, const u8* data, u8* captured, std::string& why)
{
    (void)why;
    VB_BOARD& board = *server.board;
    start_scan(server, S::SHIFT_IR);
    board.shift(data, 0, captured, 0, n_bits, true);
    board.move_to(S::RUN_TEST_IDLE);
    scx_forget_instructions(server);
    return SCX_OK;
}

SCX_ERROR scx_scan_dr(SCX_SERVER& server, const std::vector<SCX_DR_TARGET>& targets, u32 flags, std::string& why)
{
    VB_BOARD& board = *server.board;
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
            board.state() != S::PAUSE_DR) {
            why = "no open DR scan to continue";
            return SCX_ERR_INVALID_ARGUMENT;
        }
    }

    // Layout in shift order (TAP next to TDO first); each TAP gets an offset and a length.
    const u32 n = board.tap_count();
    std::map<u32, size_t> target_of_tap;
    if (!whole_chain) {
        for (size_t i = 0; i < targets.size(); ++i) {
            if (!target_of_tap.emplace(targets[i].open->tap, i).second) {
                why = "two handles of one device in one scan";
                return SCX_ERR_INVALID_ARGUMENT;
            }
        }
    }
    std::vector<u64> offset(targets.size(), 0);
    u64 total = 0;
    if (whole_chain) {
        total = targets[0].length;
    } else {
        std::map<u32, SCX_OPEN*> by_tap;
        for (const auto& [tap, i] : target_of_tap) by_tap[tap] = targets[i].open;
        if (!continuation)
            if (SCX_ERROR e = ensure_instructions(server, by_tap, why)) return e;
        const u32 target_tap = targets[0].open->tap;
        for (u32 t = n; t-- > 0;) {
            auto it = target_of_tap.find(t);
            if (it != target_of_tap.end()) {
                offset[it->second] = total;
                total += targets[it->second].length;
                continue;
            }
            // A chunk leaves out the BYPASS bits another chunk of the same scan carries.
            if (continuation && t > target_tap) continue;
            if (more && t < target_tap) continue;
            total += 1;
        }
    }

    u64 payload = 0;
    for (const auto& t : targets) payload += t.length;
    if (continuation)
        board.move_to(S::SHIFT_DR);
    else
        start_scan(server, S::SHIFT_DR);
    // The scan goes through the board in windows: each window's TDI is put together from
    // the targets' write data (BYPASS and unwritten bits shift 0) and its TDO goes out to
    // their reads, so the buffers stay one window long however long the scan is.
    const u64 window_bytes = vb_bytes_for_bits(std::min(total, SCX_SCAN_WINDOW_BITS)) + 1;
    std::vector<u8> tdi(window_bytes), tdo(window_bytes);
    SCX_OPEN* const open = targets[0].open;
    for (u64 done = 0; done < total;) {
        const u64 step = std::min(SCX_SCAN_WINDOW_BITS, total - done);
        std::fill(tdi.begin(), tdi.begin() + static_cast<std::ptrdiff_t>(vb_bytes_for_bits(step)), u8{0});
        u64 lo = 0, hi = 0;
        for (size_t i = 0; i < targets.size(); ++i) {
            const SCX_DR_TARGET& t = targets[i];
            if (t.write && clip(offset[i], offset[i] + std::min(t.write_bits, t.length), done, step, lo, hi))
                vb_copy_bits(tdi.data(), lo - done, t.write, t.write_offset + (lo - offset[i]), hi - lo);
        }
        board.shift(tdi.data(), 0, tdo.data(), 0, step, done + step == total);
        for (size_t i = 0; i < targets.size(); ++i) {
            const SCX_DR_TARGET& t = targets[i];
            const u64 from = offset[i] + t.read_from;
            if (t.read && t.read_bits && clip(from, from + t.read_bits, done, step, lo, hi))
                vb_copy_bits(t.read, t.read_offset + (lo - from), tdo.data(), lo - done, hi - lo);
        }
        const u64 before = done;
        done += step;
        if (open->progress && (done == total || done / SCX_PROGRESS_STEP_BITS != before / SCX_PROGRESS_STEP_BITS))
            scx_report_progress(open, std::min(done, payload));
    }
    if (more) {
        board.move_to(S::PAUSE_DR);
        server.open_scan = SCX_SERVER::OPEN_SCAN{targets[0].open->id};
    } else {
        board.move_to(S::RUN_TEST_IDLE);
        server.open_scan.reset();
    }
    board.counters().bits_shifted += payload;
    return SCX_OK;
}

void scx_end_open_scan(SCX_SERVER& server)
{
    if (!server.open_scan) return;
    server.open_scan.reset();
    server.board->move_to(S::RUN_TEST_IDLE);
}

void scx_forget_instructions(SCX_SERVER& server)
{
    for (SCX_OPEN* o : scx_registry_opens_of(&server)) o->instruction.reset();
}
