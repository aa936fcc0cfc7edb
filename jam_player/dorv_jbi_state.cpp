/*
 * Turns scans, state moves and waits into TMS and TDI bits, collects them in two parallel queues
 * and sends them to the JTAG client in batches. A padded scan is assembled in a register buffer,
 * then jbi_shift() walks the TAP to the shift state, queues the data and walks on to the end
 * state. tap_state describes where the TAP will be once the queue has been sent, not where the
 * hardware is now, so each step that adds TMS bits must keep it in step. Because bits may wait in
 * the queue, a client error can surface in a later call than the one that queued them.
 */
#include "jam_player/dorv_jbi_state.h"

#include "engine/dorv_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_bits.h"
#include "prog_fileio/jbi_helpers.h"
#include "scan_client/scan_client.h"

#include <algorithm>
#include <new>

namespace {

constexpr u32 PIN_NCS = 8;
// Room kept free behind the needed bits: with the initial capacity of 8192 the queue grows as soon
// as more than 8092 bits are needed.
constexpr u32 QUEUE_SLACK_BITS = 100;

// The IEEE 1149.1 state diagram and, per state, the targets towards which the
// walker drives TMS 1 (bit n = target state n).
struct TAP_ROW {
    // A row is found by using the state's number as the index, so the rows must stay in the
    // numeric order of the state constants.
    u32 next_tms0;
    u32 next_tms1;
    u16 tms1_targets;
};

constexpr u16 bit(u32 state) { return static_cast<u16>(1u << state); }
constexpr u16 ALL = 0xFFFF;
constexpr u16 IR_STATES = bit(JBI_IRSELECT) | bit(JBI_IRCAPTURE) | bit(JBI_IRSHIFT) | bit(JBI_IREXIT1) |
                          bit(JBI_IRPAUSE) | bit(JBI_IREXIT2) | bit(JBI_IRUPDATE);

// EXIT2 rows send TMS 1 for every target, even for their own shift state. DRPAUSE to DRSHIFT
// therefore takes five clocks, TMS 1 1 1 0 0, through EXIT2, UPDATE, SELECT and CAPTURE: a scan
// that starts from a pause state updates and captures anew instead of resuming the earlier shift.
constexpr TAP_ROW TAP_TABLE[JBI_TAP_STATE_COUNT] = {
    {JBI_IDLE, JBI_RESET, bit(JBI_RESET)},
    {JBI_IDLE, JBI_DRSELECT, static_cast<u16>(ALL & ~bit(JBI_IDLE))},
    {JBI_DRCAPTURE, JBI_IRSELECT, static_cast<u16>(bit(JBI_RESET) | IR_STATES)},
    {JBI_DRSHIFT, JBI_DREXIT1, static_cast<u16>(ALL & ~bit(JBI_DRSHIFT))},
    {JBI_DRSHIFT, JBI_DREXIT1, static_cast<u16>(ALL & ~bit(JBI_DRSHIFT))},
    {JBI_DRPAUSE, JBI_DRUPDATE,
     static_cast<u16>(ALL & ~(bit(JBI_DRSHIFT) | bit(JBI_DREXIT1) | bit(JBI_DRPAUSE) | bit(JBI_DREXIT2)))},
    {JBI_DRPAUSE, JBI_DREXIT2, static_cast<u16>(ALL & ~bit(JBI_DRPAUSE))},
    {JBI_DRSHIFT, JBI_DRUPDATE, ALL},
    {JBI_IDLE, JBI_DRSELECT, static_cast<u16>(ALL & ~(bit(JBI_IDLE) | bit(JBI_DRUPDATE)))},
    {JBI_IRCAPTURE, JBI_RESET, bit(JBI_RESET)},
    {JBI_IRSHIFT, JBI_IREXIT1, static_cast<u16>(ALL & ~bit(JBI_IRSHIFT))},
    {JBI_IRSHIFT, JBI_IREXIT1, static_cast<u16>(ALL & ~bit(JBI_IRSHIFT))},
    {JBI_IRPAUSE, JBI_IRUPDATE,
     static_cast<u16>(ALL & ~(bit(JBI_IRSHIFT) | bit(JBI_IREXIT1) | bit(JBI_IRPAUSE) | bit(JBI_IREXIT2)))},
    {JBI_IRPAUSE, JBI_IREXIT2, static_cast<u16>(ALL & ~bit(JBI_IRPAUSE))},
    {JBI_IRSHIFT, JBI_IRUPDATE, ALL},
    {JBI_IDLE, JBI_DRSELECT, static_cast<u16>(ALL & ~(bit(JBI_IDLE) | bit(JBI_IRUPDATE)))},
};

// The longest walk of the table (from an EXIT2 state round to the other register's
// shift) is well below this.
constexpr u32 MAX_WALK = 16;

// The states in which extra clocks change nothing: RESET holds with TMS 1, the other three with
// TMS 0. The shift states also hold with TMS 0 but are left out, since each clock there would move
// data.
bool stable(u32 state)
{
    return state == JBI_RESET || state == JBI_IDLE || state == JBI_DRPAUSE || state == JBI_IRPAUSE;
}

// Does not check for room and does not touch tap_state: the caller reserves space first and
// records the resulting state itself.
void queue_bit(DORV_JBI_STATE* s, bool tms, bool tdi)
{
    jbi_set_bit(s->tms_queue.data(), static_cast<u64>(s->queued_bits), tms);
    jbi_set_bit(s->tdi_queue.data(), static_cast<u64>(s->queued_bits), tdi);
    ++s->queued_bits;
}

// Replaces a buffer by a zero-filled one of bytes bytes; false when it cannot be had.
bool fresh_buffer(std::vector<u8>& buffer, u64 bytes)
{
    try {
        // The new buffer is built completely before the swap, so a failed allocation leaves the
        // old contents usable.
        std::vector<u8> fresh(static_cast<size_t>(bytes), 0);
        buffer.swap(fresh);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

i32 set_padding(std::vector<u8>& buffer, i32& length, i32 count, u32 first_bit, const u8* data)
{
    if (count < 0)
        return JBI_SUCCESS;
    // A new buffer is needed only when the padding gets longer than its current length; otherwise
    // the old one is overwritten in place. When the allocation fails, length and data both stay as
    // they were, so they keep matching.
    if (count > length && !fresh_buffer(buffer, (static_cast<u64>(count) + 7) / 8))
        return JBI_OUT_OF_MEMORY;
    length = count;
    for (i32 i = 0; i < count; ++i)
        jbi_set_bit(buffer.data(), static_cast<u64>(i),
                    data == nullptr || jbi_get_bit(data, static_cast<u64>(first_bit) + static_cast<u64>(i)));
    return JBI_SUCCESS;
}

// A view of one register's fields in the state block, which lets one scan routine serve DR and IR.
// The references write straight through to the state, so the view must not outlive it.
struct PADDED_REGISTER {
    u32 shift_state;
    std::vector<u8>& buffer;
    u32& buffer_size;
    const std::vector<u8>& preamble_data;
    i32 preamble;
    const std::vector<u8>& postamble_data;
    i32 postamble;
};

PADDED_REGISTER dr_register(DORV_JBI_STATE* s)
{
    return {JBI_DRSHIFT, s->dr_buffer, s->dr_buffer_size, s->dr_preamble_data, s->dr_preamble, s->dr_postamble_data,
            s->dr_postamble};
}

PADDED_REGISTER ir_register(DORV_JBI_STATE* s)
{
    return {JBI_IRSHIFT, s->ir_buffer, s->ir_buffer_size, s->ir_preamble_data, s->ir_preamble, s->ir_postamble_data,
            s->ir_postamble};
}

// Builds preamble, data and postamble in one buffer and shifts them as a single scan. With a
// preamble of 2, 8 data bits and a postamble of 1, total is 11, the buffer takes 2 bytes, and the
// data sits in bits 2 to 9. A capture reads the same bits 2 to 9 back and writes them to out from
// first_out_bit on.
i32 padded_scan(DORV_JBI_STATE* s, PADDED_REGISTER r, u32 count, const u8* tdi, u32 first_bit, u8* out,
                u32 first_out_bit)
{
    // Summed in 64 bits, since a large count plus paddings could wrap in 32 bits and slip past the
    // limit below.
    const u64 total = static_cast<u64>(r.preamble) + count + static_cast<u64>(r.postamble);
    // A scan without a single bit leaves the TAP alone: there is no last bit to
    // leave the shift state with.
    if (total == 0)
        return JBI_SUCCESS;
    if (total > static_cast<u64>(DORV_JBI_STATE::MAX_QUEUE_BITS))
        return JBI_OUT_OF_MEMORY;
    if (!fresh_buffer(r.buffer, (total + 7) / 8))
        return JBI_OUT_OF_MEMORY;
    r.buffer_size = static_cast<u32>((total + 7) / 8 * 8);
    jbi_assemble_scan(r.buffer.data(), r.preamble_data.data(), static_cast<u32>(r.preamble), tdi, first_bit, count,
                      r.postamble_data.data(), static_cast<u32>(r.postamble));
    // One buffer serves as both source and capture target. This works because jbi_shift() copies
    // the outgoing bits into the queue before it writes any captured bit.
    const i32 status = jbi_shift(s, r.shift_state, static_cast<u32>(total), r.buffer.data(),
                                 out != nullptr ? r.buffer.data() : nullptr);
    // Extracted only on success, so a failed scan leaves the caller's array unchanged.
    if (status == JBI_SUCCESS && out != nullptr)
        jbi_extract_scan(r.buffer.data(), out, first_out_bit, static_cast<u32>(r.preamble), count);
    return status;
}

// Room for bits more in the queues. A queue that would pass the batch size is sent
// first, so that long programs reuse one modest queue instead of growing it to the
// size of all their data.
i32 make_room(DORV_JBI_STATE* s, u32 bits)
{
    // An empty queue is not flushed, however large the request: a scan above BATCH_BITS then grows
    // the queue and goes out by itself.
    if (s->queued_bits > 0 && static_cast<i64>(s->queued_bits) + bits > DORV_JBI_STATE::BATCH_BITS) {
        const i32 status = jbi_flush_queue(s, nullptr);
        if (status != JBI_SUCCESS)
            return status;
    }
    return jbi_grow_queue(s, bits) != 0 ? JBI_OUT_OF_MEMORY : JBI_SUCCESS;
}

bool stop_requested(const DORV_JBI_STATE* s) { return s->owner != nullptr && s->owner->get_user_stop(); }

// idle_clocks clocks in the current (stable) state, in chunks with the stop flag read
// before each: in IDLE through the client's idle-clock call, which costs the same for
// any count; in RESET and the pause states as queued TMS bits, one chunk at a time.
i32 clock_in_place(DORV_JBI_STATE* s, u32 idle_clocks)
{
    // The walk into this state may still be queued. It must reach the client first, or the idle
    // clocks below would be applied in the previous state.
    i32 status = jbi_flush_queue(s, nullptr);
    const bool tms = s->tap_state == JBI_RESET;
    for (u32 remaining = idle_clocks; remaining > 0 && status == JBI_SUCCESS;) {
        if (stop_requested(s))
            return JBI_USER_ABORT;
        // 150000 clocks go out as 65536, 65536 and 18928.
        const u32 chunk = std::min(remaining, DORV_JBI_STATE::IDLE_CLOCK_CHUNK);
        if (s->tap_state == JBI_IDLE) {
            const SCX_ERROR error = scx_run_test_idle(s->open, chunk);
            if (error != SCX_OK) {
                DORV_ALGORITHM::report_jtag_error(error);
                return JBI_JTAG_CLIENT_FAILURE;
            }
        } else {
            if (jbi_grow_queue(s, chunk) != 0)
                return JBI_OUT_OF_MEMORY;
            for (u32 i = 0; i < chunk; ++i)
                queue_bit(s, tms, true);
            // Sending each chunk at once empties the queue, so the next chunk needs no further
            // growth and a stop request is noticed between the two.
            status = jbi_flush_queue(s, nullptr);
        }
        remaining -= chunk;
    }
    return status;
}

}  // namespace

// queue_capacity counts bits and the vectors count bytes, hence the division by 8. The two must
// agree, because the growth test looks at queue_capacity alone.
DORV_JBI_STATE::DORV_JBI_STATE(DORV_PROGRAMMER* owner_)
    : owner(owner_), queue_capacity(INITIAL_QUEUE_BITS), tms_queue(INITIAL_QUEUE_BITS / 8, 0),
      tdi_queue(INITIAL_QUEUE_BITS / 8, 0)
{
}

// Indexes the table without a range check: from must be below JBI_TAP_STATE_COUNT, which
// jbi_goto_jtag_state() tests before its walk.
u32 jbi_next_tap_state(u32 from, bool tms) { return tms ? TAP_TABLE[from].next_tms1 : TAP_TABLE[from].next_tms0; }

bool jbi_tms_towards(u32 from, u32 to) { return (TAP_TABLE[from].tms1_targets & bit(to)) != 0; }

i32 jbi_grow_queue(DORV_JBI_STATE* s, u32 bits)
{
    const i64 needed = static_cast<i64>(s->queued_bits) + bits;
    if (needed <= static_cast<i64>(s->queue_capacity) - QUEUE_SLACK_BITS)
        return 0;
    // Reserves about twice the need, so that repeated small additions rarely copy the queue. With
    // an empty queue and 9000 bits wanted, half_bytes is 9107 / 8 = 1138, each vector gets 2276
    // bytes and the capacity becomes 18208 bits.
    const i64 half_bytes = (needed + 107) / 8;
    // The doubled size is what is compared with the limit, so a need of somewhat more than half of
    // MAX_QUEUE_BITS is already refused. The limit also keeps the capacity within an i32.
    if (16 * half_bytes > DORV_JBI_STATE::MAX_QUEUE_BITS)
        return 1;
    try {
        std::vector<u8> tms(static_cast<size_t>(2 * half_bytes), 0);
        std::vector<u8> tdi(static_cast<size_t>(2 * half_bytes), 0);
        const size_t used = static_cast<size_t>((s->queued_bits + 7) / 8);
        std::copy_n(s->tms_queue.begin(), used, tms.begin());
        std::copy_n(s->tdi_queue.begin(), used, tdi.begin());
        // Swapped only after both allocations have succeeded: the two queues must stay equally
        // long, and a failure leaves them and queued_bits untouched.
        s->tms_queue.swap(tms);
        s->tdi_queue.swap(tdi);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    s->queue_capacity = static_cast<i32>(16 * half_bytes);
    return 0;
}

// Sends the whole queue as one sequence. A non-null capture needs room for every queued bit,
// including walk bits ahead of the data. An empty queue returns success without writing to
// capture.
i32 jbi_flush_queue(DORV_JBI_STATE* s, u8* capture)
{
    if (s->queued_bits == 0)
        return JBI_SUCCESS;
    const SCX_ERROR error = scx_any_sequence(s->open, static_cast<u32>(s->queued_bits), s->tdi_queue.data(),
                                             s->tms_queue.data(), capture);
    // Bits past the queued ones are zero already; only the used bytes need clearing.
    const size_t used = static_cast<size_t>((s->queued_bits + 7) / 8);
    // Cleared even after a client error, so failed bits are not sent again. The zeros matter:
    // jbi_shift() writes only the last TMS bit of a scan and relies on the others being 0.
    std::fill_n(s->tms_queue.begin(), used, 0);
    std::fill_n(s->tdi_queue.begin(), used, 0);
    s->queued_bits = 0;
    if (error != SCX_OK) {
        DORV_ALGORITHM::report_jtag_error(error);
        return JBI_JTAG_CLIENT_FAILURE;
    }
    return JBI_SUCCESS;
}

i32 jbi_goto_jtag_state(DORV_JBI_STATE* s, u32 target, u32 idle_clocks)
{
    if (target >= JBI_TAP_STATE_COUNT || s->tap_state >= JBI_TAP_STATE_COUNT)
        return JBI_INTERNAL_ERROR;
    if (!stable(target))
        idle_clocks = 0;
    // The walk is planned here before anything is queued. If no path is found or no room can be
    // made, tap_state still names the state in which the queued bits end.
    bool walk[MAX_WALK];
    u32 steps = 0;
    for (u32 state = s->tap_state; state != target; ++steps) {
        if (steps == MAX_WALK)
            return JBI_INTERNAL_ERROR;
        walk[steps] = jbi_tms_towards(state, target);
        state = jbi_next_tap_state(state, walk[steps]);
    }
    // A short wait rides in the queue with the walk; a long one goes out in chunks.
    const u32 queued_idle = idle_clocks <= DORV_JBI_STATE::QUEUED_IDLE_CLOCKS ? idle_clocks : 0;
    const i32 room = make_room(s, steps + queued_idle);
    if (room != JBI_SUCCESS)
        return room;
    for (u32 i = 0; i < steps; ++i)
        queue_bit(s, walk[i], true);
    // Recorded as soon as the walk is queued, because later walks are planned from the end of the
    // queue.
    s->tap_state = target;
    const bool tms = target == JBI_RESET;
    for (u32 i = 0; i < queued_idle; ++i)
        queue_bit(s, tms, true);
    // Also covers a wait of zero clocks. Up to 4096 clocks are already queued at this point; with
    // 4097, queued_idle is 0 and the whole wait is left to clock_in_place().
    if (queued_idle == idle_clocks)
        return JBI_SUCCESS;
    return clock_in_place(s, idle_clocks);
}

// From IDLE with an empty queue, an 8-bit DR scan queues three walk bits (TMS 1 0 0) and then the
// data in bits 3 to 10, with TMS 1 on bit 10. A capture of those 11 bits is therefore copied from
// bit 3 on. Without capture the scan just stays in the queue, and success means only that it was
// accepted.
i32 jbi_shift(DORV_JBI_STATE* s, u32 shift_state, u32 count, const u8* tdi, u8* capture)
{
    if (count == 0)
        return JBI_SUCCESS;
    i32 status = make_room(s, count);
    if (status != JBI_SUCCESS)
        return status;
    const bool ir = shift_state == JBI_IRSHIFT;
    const u32 end_state = ir ? s->ir_end_state : s->dr_end_state;
    // Earlier moves and scans go out first, so that a capture sequence holds only the
    // walk into the shift state and this scan.
    if (capture != nullptr && s->queued_bits > 0)
        status = jbi_flush_queue(s, nullptr);
    if (status == JBI_SUCCESS)
        status = jbi_goto_jtag_state(s, shift_state, 0);
    if (status != JBI_SUCCESS)
        return status;
    // The walk may have used the room made above.
    status = make_room(s, count);
    if (status != JBI_SUCCESS)
        return status;
    // Must be read after the last make_room(), which may flush the walk and set queued_bits back
    // to 0.
    const u64 start = static_cast<u64>(s->queued_bits);
    jbi_copy_bits(s->tdi_queue.data(), start, tdi, 0, count);
    // The last data bit is shifted on the same clock that leaves the shift state, so it needs TMS
    // 1. The earlier bits keep the zeros of a cleared queue and stay in the shift state.
    jbi_set_bit(s->tms_queue.data(), start + count - 1, true);
    s->queued_bits += static_cast<i32>(count);
    if (capture != nullptr) {
        std::vector<u8> captured;
        try {
            captured.assign((start + count + 7) / 8, 0);
        } catch (const std::bad_alloc&) {
            return JBI_OUT_OF_MEMORY;
        }
        status = jbi_flush_queue(s, captured.data());
        if (status == JBI_SUCCESS)
            jbi_copy_bits(capture, 0, captured.data(), start, count);
    }
    // TMS 1 on the last bit has taken the TAP to EXIT1, whatever the end state.
    s->tap_state = ir ? JBI_IREXIT1 : JBI_DREXIT1;
    // These bits wait for the next flush: TMS 1 0 for IDLE, a single 0 for the register's own
    // pause state. The walk is queued even when the capture failed, and the earlier error is the
    // one returned.
    const i32 walk_status = jbi_goto_jtag_state(s, end_state, 0);
    return status != JBI_SUCCESS ? status : walk_status;
}

void jbi_assemble_scan(u8* out, const u8* preamble, u32 preamble_bits, const u8* data, u32 first_bit, u32 data_bits,
                       const u8* postamble, u32 postamble_bits)
{
    // Empty sections are skipped, so a padding that was never set, whose vector may have a null
    // data pointer, is not handed to the copy.
    if (preamble_bits > 0)
        jbi_copy_bits(out, 0, preamble, 0, preamble_bits);
    if (data_bits > 0)
        jbi_copy_bits(out, preamble_bits, data, first_bit, data_bits);
    // The offset is added in 64 bits so that it cannot wrap.
    if (postamble_bits > 0)
        jbi_copy_bits(out, static_cast<u64>(preamble_bits) + data_bits, postamble, 0, postamble_bits);
}

void jbi_extract_scan(const u8* captured, u8* out, u32 first_out_bit, u32 first_captured_bit, u32 bits)
{
    if (bits > 0)
        jbi_copy_bits(out, first_out_bit, captured, first_captured_bit, bits);
}

// A null out makes this a scan without capture, which can stay in the queue together with its
// neighbours.
i32 jbi_scan_dr(DORV_JBI_STATE* s, u32 count, const u8* tdi, u32 first_bit)
{
    return padded_scan(s, dr_register(s), count, tdi, first_bit, nullptr, 0);
}

i32 jbi_scan_ir(DORV_JBI_STATE* s, u32 count, const u8* tdi, u32 first_bit)
{
    return padded_scan(s, ir_register(s), count, tdi, first_bit, nullptr, 0);
}

// A capture forces the queue out before it returns, so many short captures cost far more client
// calls than plain scans.
i32 jbi_scan_dr_capture(DORV_JBI_STATE* s, u32 count, const u8* tdi, u32 first_bit, u8* out, u32 first_out_bit)
{
    return padded_scan(s, dr_register(s), count, tdi, first_bit, out, first_out_bit);
}

i32 jbi_scan_ir_capture(DORV_JBI_STATE* s, u32 count, const u8* tdi, u32 first_bit, u8* out, u32 first_out_bit)
{
    return padded_scan(s, ir_register(s), count, tdi, first_bit, out, first_out_bit);
}

// Paddings are read when a scan is assembled, so a change affects later scans and not those
// already queued.
i32 jbi_set_dr_preamble(DORV_JBI_STATE* s, i32 count, u32 first_bit, const u8* data)
{
    return set_padding(s->dr_preamble_data, s->dr_preamble, count, first_bit, data);
}

i32 jbi_set_dr_postamble(DORV_JBI_STATE* s, i32 count, u32 first_bit, const u8* data)
{
    return set_padding(s->dr_postamble_data, s->dr_postamble, count, first_bit, data);
}

i32 jbi_set_ir_preamble(DORV_JBI_STATE* s, i32 count, u32 first_bit, const u8* data)
{
    return set_padding(s->ir_preamble_data, s->ir_preamble, count, first_bit, data);
}

i32 jbi_set_ir_postamble(DORV_JBI_STATE* s, i32 count, u32 first_bit, const u8* data)
{
    return set_padding(s->ir_postamble_data, s->ir_postamble, count, first_bit, data);
}

// Does not flush: a caller that needs queued moves to take effect before the wait must send them
// first. 250000 microseconds become delays of 100000, 100000 and 50000, with the stop flag read
// before the second and the third. A wait of one chunk or less is not interruptible, and zero
// returns at once.
i32 jbi_delay(DORV_JBI_STATE* s, u32 microseconds)
{
    for (u32 remaining = microseconds; remaining > 0;) {
        if (remaining != microseconds && stop_requested(s))
            return JBI_USER_ABORT;
        const u32 chunk = std::min(remaining, DORV_JBI_STATE::DELAY_CHUNK_US);
        const SCX_ERROR error = scx_delay(s->open, chunk);
        if (error != SCX_OK) {
            // The wait is not the program's result: reported, and the run goes on.
            DORV_ALGORITHM::report_jtag_error(error);
            // The rest of the wait is dropped as well, since no further chunk is tried after an
            // error.
            return JBI_SUCCESS;
        }
        remaining -= chunk;
    }
    return JBI_SUCCESS;
}

i32 jbi_export_value(DORV_JBI_STATE* s, const char* key, i32 value)
{
    if (jbi_stricmp(key, "SET_NCS") == 0) {
        u32 pins = 0;
        // Unlike the scan and wait paths, a client error here is not reported at this point; it
        // only becomes the returned status.
        if (scx_direct_pin_control(s->open, PIN_NCS, value != 0 ? PIN_NCS : 0, &pins) != SCX_OK)
            return JBI_JTAG_CLIENT_FAILURE;
        return JBI_SUCCESS;
    }
    dorv_debug(2, "%s",
               dorv_format_to_string("Export: key = \"%s\", value = %ld\n", key, static_cast<long>(value)).c_str());
    return JBI_SUCCESS;
}

void jbi_post_message(DORV_JBI_STATE* s, const char* text)
{
    // The text is the same either way; the flag selects only the message type it is posted under.
    if (s->frequency_controlled)
        dorv_post(IDORV_JBI_DUMMY_MESSAGE(text));
    else
        dorv_post(IDORV_JBI_MESSAGE(text));
}
