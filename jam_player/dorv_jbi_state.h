#pragma once
// The player's state block and its JTAG scan engine: the TAP state, the IR and DR
// paddings, and the TMS/TDI queues that every move and scan is batched into. The
// queue goes to the JTAG client in one raw sequence per flush: when a capture is
// needed, before a timed wait and at the end of a run.
#include "base_types/base_types.h"
#include "jam_player/dorv_jbi_port.h"
#include "jam_player/dorv_jbi_status.h"
#include "scan_client/scx_scoped_lock.h"

#include <vector>

class DORV_PROGRAMMER;
class DORV_JTAG_CHAIN;
struct SCX_OPEN;

// Called by the Boolean-array export with (name, array data, right index, left
// index, user pointer).
using DORV_JBI_EXPORT_HOOK = void (*)(const char* name, const u8* data, i32 right, i32 left, void* user);

struct DORV_JBI_STATE {
    static constexpr u32 INITIAL_TAP_STATE = JBI_DRCAPTURE;
    static constexpr i32 INITIAL_QUEUE_BITS = 8192;
    // Idle clocks up to this many are queued with the walk; more go out in chunks of
    // IDLE_CLOCK_CHUNK, the stop flag read between them (a chunk lasts well under a
    // second at any usual TCK).
    static constexpr u32 QUEUED_IDLE_CLOCKS = 4096;
    static constexpr u32 IDLE_CLOCK_CHUNK = 65536;
    // A timed wait goes out in delays of at most this many microseconds, the stop
    // flag read between them.
    static constexpr u32 DELAY_CHUNK_US = 100000;
    // A queue about to pass this many bits is sent first (a scan longer than this
    // goes out in a sequence of its own).
    static constexpr i64 BATCH_BITS = i64{1} << 20;
    // No queue grows beyond this many bits.
    static constexpr i64 MAX_QUEUE_BITS = i64{1} << 30;

    explicit DORV_JBI_STATE(DORV_PROGRAMMER* owner_);

    DORV_JBI_EXPORT_HOOK export_hook = nullptr;
    DORV_PROGRAMMER* owner = nullptr;
    u32 tap_state = INITIAL_TAP_STATE;
    u32 dr_end_state = JBI_IDLE;
    u32 ir_end_state = JBI_IDLE;
    i32 dr_preamble = 0;
    i32 dr_postamble = 0;
    i32 ir_preamble = 0;
    i32 ir_postamble = 0;
    u32 dr_buffer_size = 0;  // bits, a multiple of 8
    u32 ir_buffer_size = 0;
    std::vector<u8> dr_preamble_data;
    std::vector<u8> dr_postamble_data;
    std::vector<u8> ir_preamble_data;
    std::vector<u8> ir_postamble_data;
    std::vector<u8> dr_buffer;
    std::vector<u8> ir_buffer;
    JBI_PROGRESS progress;
    SCX_OPEN* open = nullptr;
    // The run's lock of open: taken once for the run, given back once at its end.
    SCX_SCOPED_LOCK lock;
    i32 queued_bits = 0;
    i32 queue_capacity = 0;  // bits
    std::vector<u8> tms_queue;
    std::vector<u8> tdi_queue;
    bool frequency_controlled = false;
    // The operation driver's chain object, kept for its callers; the player scans
    // through its own whole-chain handle.
    DORV_JTAG_CHAIN* jtag_chain = nullptr;
};

// The next state for a TMS value, and the TMS that walks from `from` towards `to`.
u32 jbi_next_tap_state(u32 from, bool tms);
bool jbi_tms_towards(u32 from, u32 to);

// Queues the walk to target and, for RESET, IDLE, DRPAUSE and IRPAUSE, idle_clocks
// more clocks in it. A long wait is sent in chunks and ends with status 19 when the
// owner's stop flag is set.
i32 jbi_goto_jtag_state(DORV_JBI_STATE* state, u32 target, u32 idle_clocks);
// Queues one scan of count bits in DRSHIFT or IRSHIFT; with capture, the count
// captured bits go to capture (bit i for data bit i).
i32 jbi_shift(DORV_JBI_STATE* state, u32 shift_state, u32 count, const u8* tdi, u8* capture);
i32 jbi_flush_queue(DORV_JBI_STATE* state, u8* capture);
// Nonzero when a queue could not be grown.
i32 jbi_grow_queue(DORV_JBI_STATE* state, u32 bits);

// Padded scans: preamble, count data bits from first_bit on, postamble.
i32 jbi_scan_dr(DORV_JBI_STATE* state, u32 count, const u8* tdi, u32 first_bit);
i32 jbi_scan_ir(DORV_JBI_STATE* state, u32 count, const u8* tdi, u32 first_bit);
i32 jbi_scan_dr_capture(DORV_JBI_STATE* state, u32 count, const u8* tdi, u32 first_bit, u8* out, u32 first_out_bit);
i32 jbi_scan_ir_capture(DORV_JBI_STATE* state, u32 count, const u8* tdi, u32 first_bit, u8* out, u32 first_out_bit);

// count < 0 leaves the padding as it is; data null pads with ones.
i32 jbi_set_dr_preamble(DORV_JBI_STATE* state, i32 count, u32 first_bit, const u8* data);
i32 jbi_set_dr_postamble(DORV_JBI_STATE* state, i32 count, u32 first_bit, const u8* data);
i32 jbi_set_ir_preamble(DORV_JBI_STATE* state, i32 count, u32 first_bit, const u8* data);
i32 jbi_set_ir_postamble(DORV_JBI_STATE* state, i32 count, u32 first_bit, const u8* data);

void jbi_assemble_scan(u8* out, const u8* preamble, u32 preamble_bits, const u8* data, u32 first_bit, u32 data_bits,
                       const u8* postamble, u32 postamble_bits);
void jbi_extract_scan(const u8* captured, u8* out, u32 first_out_bit, u32 first_captured_bit, u32 bits);

// A timed wait of the client, in chunks; status 19 when the owner's stop flag is set
// during it. A client error is reported and the run goes on.
i32 jbi_delay(DORV_JBI_STATE* state, u32 microseconds);

// The export instruction: "SET_NCS" drives the cable's pin 8; other keys go to the
// debug log.
i32 jbi_export_value(DORV_JBI_STATE* state, const char* key, i32 value);
// The print instruction and the player's notices, as an information message.
void jbi_post_message(DORV_JBI_STATE* state, const char* text);
