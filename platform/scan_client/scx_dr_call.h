#pragma once
// The body of the DR scan calls (scx_access_dr, scx_access_dr_multiple and a scan list's
// device-list step) on a call already bound to the first handle.
#include "scan_client/scx_call.h"

// Binds the other handles, checks the arguments and the access, scans, logs and finishes
// the call. Arrays are indexed like `opens`; a null array is an unused side. `single`
// logs as scx_access_dr (no per-device numbers); `write_runs` stand in for the write data
// of a single handle.
SCX_ERROR scx_dr_call(SCX_CALL& call, u32 count, u32 flags, SCX_OPEN* const* opens, const u32* lengths,
                      const u32* write_offsets, const u32* write_lengths, const u8* const* write_data,
                      const u32* read_offsets, const u32* read_lengths, u8* const* read_data, bool single,
                      const SCX_BIT_RUN* write_runs = nullptr, u32 n_write_runs = 0);
