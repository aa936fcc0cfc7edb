#pragma once
// Scans through the cable on behalf of the client: the chain scan of the server,
// device IR and DR scans with BYPASS padding of the other TAPs, raw whole-chain
// scans, and the bookkeeping of open (chunked) DR scans.
#include "scan_client/scx_server.h"

#include <span>
#include <string>
#include <vector>

// Progress callbacks are called every this many bits of a long DR scan or download.
inline constexpr u64 SCX_PROGRESS_STEP_BITS = u64{1} << 20;
// A DR scan passes through the cable in windows of this many bits (32 KB): the client
// holds one window of TDI and TDO, however long the scan.
inline constexpr u64 SCX_SCAN_WINDOW_BITS = u64{1} << 18;

struct SCX_IR_TARGET {
    SCX_OPEN* open;
    u64 value;
};

struct SCX_DR_TARGET {
    SCX_OPEN* open;
    u32 length;
    const u8* write;
    u32 write_offset;
    u32 write_bits;
    u8* read;
    u32 read_offset;  // first bit of `read` written
    u32 read_bits;
    u32 read_from = 0;  // first bit of the register read
    // In place of `write`: the write bits as runs back to back.
    const SCX_BIT_RUN* write_runs = nullptr;
    u32 n_write_runs = 0;
};

// Reads the ID codes through the TAPs and compares them with the chain the cable
// describes; a cable that describes none has its chain learnt instead.
SCX_ERROR scx_scan_chain_through_taps(SCX_SERVER& server, std::string& why);
// A cable that cannot describe its chain (remote_bitbang) has it learnt by a scan the
// first time a call needs it, as a server scans the chain on first use; SCX_OK when
// the chain is known already or another client holds it.
SCX_ERROR scx_learn_chain_on_first_use(SCX_SERVER& server, std::string& why);
// True when another client (or an armed hold) has the chain locked; `why` names it.
bool scx_chain_held_by_other(SCX_CABLE& cable, std::string& why);
// 36 when another client holds the chain, 35 when another client holds a device lock.
SCX_ERROR scx_check_scan_access(SCX_SERVER& server, std::string& why);
// The same for the calling thread's client `client`, read once by the caller.
SCX_ERROR scx_check_scan_access(SCX_SERVER& server, u32 client, std::string& why);
// True when a DR scan of the device of `open` alone finds the instructions in place (its
// own, BYPASS everywhere else): no IR reload would come before it.
bool scx_device_instructions_in_place(SCX_SERVER& server, const SCX_OPEN* open);
// The same for a scan of several devices: `by_tap[t]` is the handle scanned at TAP t, null
// where the TAP pads with BYPASS (one entry per TAP of the chain).
bool scx_instructions_in_place(SCX_SERVER& server, const SCX_OPEN* const* by_tap);
// Device IR scan; other TAPs get BYPASS. `captured` (may be null) gets one value per target.
SCX_ERROR scx_scan_ir_devices(SCX_SERVER& server, std::span<const SCX_IR_TARGET> targets, u64* captured,
                              std::string& why);
// Raw IR scan through every TAP.
SCX_ERROR scx_scan_ir_raw(SCX_SERVER& server, u32 n_bits, const u8* data, u8* captured, std::string& why);
// DR scan: device targets (padded) or one whole-chain handle (raw). Flags 0x20/0x40
// split one scan into chunks (one target only). Write and read buffers must not overlap.
SCX_ERROR scx_scan_dr(SCX_SERVER& server, std::span<const SCX_DR_TARGET> targets, u32 flags, std::string& why);
// Ends a DR scan left open by SCX_DR_MORE_FOLLOWS (Update-DR, then Run-Test/Idle);
// false when the cable failed.
bool scx_end_open_scan(SCX_SERVER& server);

// A DR scan short enough to go to the cable as one sequence (see scx_short_dr_as_sequence).
bool scx_short_dr_fits(const SCX_SERVER& server, u64 bits);
// One DR scan of `bits` clocks from where the TAPs are, back to Run-Test/Idle, as one cable
// sequence: the TMS path, TDI bits and clocks of the scan's own cable operations. TDI is
// `write_bits` of `write` (from bit `write_offset`) at bit `write_at` of the scan, zero
// elsewhere; TDO bits from bit `read_at` of the scan go to `read` (from bit `read_offset`).
// False when the cable failed; the caller counts the bits and answers the failure.
bool scx_short_dr_as_sequence(SCX_SERVER& server, u64 bits, u64 write_at, const u8* write, u64 write_offset,
                              u64 write_bits, u64 read_at, u8* read, u64 read_offset, u64 read_bits);
// After a reset or raw clocks the handles' instructions are no longer known.
void scx_forget_instructions(SCX_SERVER& server);
// Calls the handle's progress callback.
void scx_report_progress(SCX_OPEN* open, u64 count);
