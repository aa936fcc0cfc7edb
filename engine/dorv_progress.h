#pragma once
// The engine's process-wide progress values. One operation runs at a time in a
// process, so the programmer and every algorithm share them without a lock:
// - the last percentage reported to the host (a percentage is reported only when it
//   differs from it);
// - the work counter that DORV_ALGORITHM::progress_step advances;
// - the last running value and the last increment of the JTAG client's progress
//   callback.
#include "base_types/base_types.h"

u32 dorv_last_percent();
void dorv_set_last_percent(u32 percent);

u64 dorv_work_counter();
void dorv_set_work_counter(u64 units);

u64 dorv_client_progress_last();
u64 dorv_client_progress_increment();
void dorv_set_client_progress(u64 last, u64 increment);

// Puts every value back to its state at load. For tests, which run many operations
// in one process and must not inherit a percentage from the previous case.
void dorv_progress_reset_for_tests();
