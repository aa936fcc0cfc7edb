#pragma once
// What the byte-code interpreter needs of the JTAG side and of the host: the scan
// engine's scans, paddings and state moves, waits, exports, messages, frequency
// control, progress and the stop flag. The player's state block implements it over
// the JTAG client; tests put a recorder in its place.
#include "base_types/base_types.h"
#include "jam_player/dorv_jbi_status.h"

enum class JBI_REGISTER { DR, IR };

enum class JBI_PADDING { DR_PREAMBLE = 0, DR_POSTAMBLE = 1, IR_PREAMBLE = 2, IR_POSTAMBLE = 3 };

// The interpreter's progress counters, kept by the port across the instructions of
// a run.
struct JBI_PROGRESS {
    i32 tick_count = 0;
    i32 last_percent = 0;
};

class JBI_PORT {
public:
    virtual ~JBI_PORT() = default;

    // Start of a run: DR and IR end states IDLE, all four paddings empty.
    virtual void reset_scan_engine() = 0;
    // Test-logic reset and 16 idle clocks; the TAP is then in IDLE. A client error is
    // reported and the run goes on.
    virtual void reset_tap() = 0;

    // Padded scan of count bits of data from first_bit on.
    virtual i32 scan(JBI_REGISTER reg, u32 count, const u8* data, u32 first_bit) = 0;
    // The same; the count captured bits go to out from first_out_bit on.
    virtual i32 scan_capture(JBI_REGISTER reg, u32 count, const u8* data, u32 first_bit, u8* out,
                             u32 first_out_bit) = 0;
    // count < 0 leaves the padding as it is; data null pads with ones.
    virtual i32 set_padding(JBI_PADDING which, i32 count, u32 first_bit, const u8* data) = 0;
    // Walks to the state and, in a stable one, clocks idle_clocks there. A long wait
    // is cut short by a stop request (status 19).
    virtual i32 goto_state(u32 state, u32 idle_clocks) = 0;
    virtual u32 current_state() const = 0;
    virtual void set_end_state(JBI_REGISTER reg, u32 state) = 0;
    // Sends what is queued.
    virtual i32 flush() = 0;
    // A timed wait; a client error is reported and the run goes on. A long wait is
    // cut short by a stop request (status 19).
    virtual i32 delay(u32 microseconds) = 0;

    virtual i32 export_value(const char* key, i32 value) = 0;
    virtual void export_array(const char* name, const u8* data, i32 right, i32 left, void* user) = 0;
    virtual void post_message(const char* text) = 0;

    // TCK frequency control of "KEY_PROGRAM": f in Hz (0: only turn control off).
    virtual i32 set_key_program_frequency(u32 hz) = 0;
    virtual i32 restore_frequency() = 0;

    virtual JBI_PROGRESS& progress() = 0;
    // A new percentage of the run; the port reports it when it differs from the last
    // reported one.
    virtual void report_percent(i32 percent) = 0;
    virtual bool stop_requested() = 0;

    // End of a run: releases the paddings and scan buffers.
    virtual void release_buffers() = 0;
};
