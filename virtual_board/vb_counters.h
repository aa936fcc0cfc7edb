#pragma once
// What the board counts. Round trips, client calls and bits shifted are the JTAG
// client's counts of its traffic on this board as a cable: one round trip per flush
// and per call that must return data before the caller can go on.
#include "base_types/base_types.h"

struct VB_COUNTERS {
    u64 tck_cycles = 0;     // every TCK cycle of the board
    u64 shift_cycles = 0;   // cycles spent shifting (SHIFT-IR and SHIFT-DR)
    u64 rti_cycles = 0;     // cycles clocked in RUN-TEST/IDLE
    u64 ir_scans = 0;       // passes through UPDATE-IR
    u64 dr_scans = 0;       // passes through UPDATE-DR
    u64 bits_shifted = 0;   // bits the client asked to shift (IR, DR and raw sequences)
    u64 round_trips = 0;
    u64 client_calls = 0;   // scx_ calls that reached this board
};
