#pragma once
// The JTAG client: every scan of the engine reaches the programming hardware through
// these calls. Hardware is a cable (scx_cable.h) registered under a persistent id: an
// emulated board, or a remote_bitbang server the client connects to by name; the
// "JTAG server" side (chain table, locks, open handles, parameters) lives per cable.
//
// Execution is synchronous: a call has shifted its bits and filled its capture buffers
// when it returns, except for deferred reads (SCX_DR_DEFERRED_READ), whose captures
// arrive at the next `scx_flush`. `scx_flush` is a barrier and an error point and
// counts one round trip; so does every call that returns data at once. A cable that
// fails (a server gone or answering short) makes the call return 81.
//
// Bit buffers are least significant bit first: bit n is bit n % 8 of byte n / 8.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <cstddef>

class SCX_CABLE;

// ---------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------

using SCX_ERROR = i32;

// Error codes. The engine maps 2, 32, 36, 43, 50, 80-90 to user messages; the others
// are reported as unexpected errors with their number.
enum : SCX_ERROR {
    SCX_OK = 0,
    SCX_ERR_DOWNLOAD_REFUSED = 1,     // passive serial: a device refused its data
    SCX_ERR_NOT_RESPONDING = 2,       // no answer; active-serial repeat bound ran out
    SCX_ERR_UNKNOWN_HARDWARE = 32,    // no hardware under that id
    SCX_ERR_NOT_LOCKED = 35,          // a scan met a lock of another client; lock and retry
    SCX_ERR_CHAIN_IN_USE = 36,        // chain lock held by another client
    SCX_ERR_NOT_AVAILABLE = 38,       // claim refused / chain not scanned yet
    SCX_ERR_DEVICE_IN_USE = 43,       // device locked by another application (see scx_get_error_info)
    SCX_ERR_BUFFER_NEEDED = 47,       // count-then-array protocol: pass an array of *count records
    SCX_ERR_DEVICE_OPEN_ELSEWHERE = 50,
    SCX_ERR_SILENT = 80,
    SCX_ERR_NET_DOWN = 81,
    SCX_ERR_SERVER_NOT_RUNNING = 82,
    SCX_ERR_OUT_OF_MEMORY = 83,
    SCX_ERR_UNKNOWN_PARAMETER = 84,   // parameter never set on this hardware
    SCX_ERR_PORT_IN_USE = 85,
    SCX_ERR_HARDWARE_UNAVAILABLE = 86,  // hardware was unregistered
    SCX_ERR_BAD_CHAIN = 87,           // chain cannot be scanned or a TAP's IR length is unknown
    SCX_ERR_CHAIN_IN_USE_SERVER = 88,
    SCX_ERR_INVALID_ARGUMENT = 89,    // null or closed handle, bad length, wrong handle kind
    SCX_ERR_HARDWARE_DISABLED = 90,
};

struct SCX_CHAIN;  // chain handle of one registered hardware (opaque)
struct SCX_OPEN;   // open device or whole-chain handle (opaque)

// Hardware feature bits.
enum : u32 {
    SCX_FEATURE_SOCKET_PROGRAMMER = 0x4,
    SCX_FEATURE_KEEP_DEVICES_OPEN = 0x400,
    SCX_FEATURE_NO_DEBUG_HUB = 0x800,  // hardware without debug-hub support
};

// 64-byte hardware record filled by scx_find_hardware.
struct SCX_HARDWARE {
    SCX_CHAIN* chain;       // bytes 0-7
    u32 persistent_id;      // bytes 8-11
    u32 reserved0;          // bytes 12-15
    const char* name;       // bytes 16-23, valid while the hardware stays registered
    const char* server_name;  // bytes 24-31: the JTAG server it is reached through; null: local
    const char* port_name;    // bytes 32-39: the server's port of it; null: none
    u8 reserved1[16];       // bytes 40-55
    u32 features;           // bytes 56-59
    u32 reserved2;          // bytes 60-63
};
static_assert(sizeof(SCX_HARDWARE) == 64);
static_assert(offsetof(SCX_HARDWARE, persistent_id) == 8);
static_assert(offsetof(SCX_HARDWARE, name) == 16);
static_assert(offsetof(SCX_HARDWARE, server_name) == 24);
static_assert(offsetof(SCX_HARDWARE, port_name) == 32);
static_assert(offsetof(SCX_HARDWARE, features) == 56);

// One device of the chain as the server reports it (24 bytes).
struct SCX_DEVICE {
    u32 id;          // JTAG ID code, 0 for a device without one
    u32 reserved0;
    u32 ir_length;   // 0 while unknown (ID-less device not yet defined)
    u32 reserved1;
    const char* name;
};
static_assert(sizeof(SCX_DEVICE) == 24);
static_assert(offsetof(SCX_DEVICE, ir_length) == 8);
static_assert(offsetof(SCX_DEVICE, name) == 16);

// An instruction claim of scx_open_device: kind 0 = instruction code.
struct SCX_CLAIM {
    u32 kind;
    u32 value;
};
static_assert(sizeof(SCX_CLAIM) == 8);

enum : u32 {
    SCX_CLAIM_INSTRUCTION = 0,
};

// Chain types of scx_open_entire_device_chain.
enum : u32 {
    SCX_CHAIN_JTAG = 1,
    SCX_CHAIN_PASSIVE_SERIAL = 2,
    SCX_CHAIN_ACTIVE_SERIAL = 3,
};

// DR access flags.
enum : u32 {
    // Deferred read: the captured data is valid after the caller's next scx_flush (on
    // any of its handles of the hardware), not when the access returns, and the access
    // counts no round trip of its own; a loader queues many reads behind one flush.
    // The read buffer must stay valid until that flush. An error of a later call on a
    // handle, or closing the handle, drops the captures not yet delivered. Reads
    // without the flag are synchronous. scx_access_dr_repeat_multiple ignores it.
    SCX_DR_DEFERRED_READ = 0x01,
    SCX_DR_MORE_FOLLOWS = 0x20,   // keep the shift open (Pause-DR) for a following chunk
    SCX_DR_CONTINUATION = 0x40,   // continue the open shift of the previous chunk (no new Capture-DR)
};

using SCX_PROGRESS_CALLBACK = void (*)(void* context, u32 running_count);

// ---------------------------------------------------------------------------------
// Hardware registry (host / test side)
// ---------------------------------------------------------------------------------

// Registers `cable` as hardware `id` named `name`. The cable must outlive the
// registration (a cable destroyed first leaves the id unregistered). Re-registering an
// id replaces it. 0 on success.
//
// With `cable` null the name chooses a cable the client makes itself:
//   "remote_bitbang HOST:PORT"   a remote_bitbang server over TCP (HOST an IPv4
//                                address or a host name, e.g. "remote_bitbang 127.0.0.1:44853").
// It connects at once: 89 for a name of another form, 82 when no server answers. The
// chain behind it is learnt by a scan (ID codes, and IR lengths from the captured IR
// pattern, each device's starting with the standard's 1, 0); an ID-less device's IR
// length comes from scx_define_device. Every time-out is bounded: a server that is
// gone or answers short gives 81, never a hang.
DORV_API SCX_ERROR scx_register_hardware(u32 id, const char* name, SCX_CABLE* cable, u32 features = 0);
// Removes the registration; handles and chain handles of it then answer 86.
DORV_API SCX_ERROR scx_unregister_hardware(u32 id);
// The server and port names scx_find_hardware reports for hardware `id` (null or ""
// for none).
DORV_API SCX_ERROR scx_set_hardware_location(u32 id, const char* server_name, const char* port_name);

// The cable registered as hardware `id` (its counters, ledger and log), or null. A
// null once the registration ended.
DORV_API SCX_CABLE* scx_cable_of(u32 id);

// RAII registration for tests and the demo host.
class DORV_API SCX_HARDWARE_REGISTRATION {
public:
    SCX_HARDWARE_REGISTRATION(u32 id, const char* name, SCX_CABLE& cable, u32 features = 0);
    ~SCX_HARDWARE_REGISTRATION();
    SCX_HARDWARE_REGISTRATION(const SCX_HARDWARE_REGISTRATION&) = delete;
    SCX_HARDWARE_REGISTRATION& operator=(const SCX_HARDWARE_REGISTRATION&) = delete;
    u32 id() const { return m_id; }
    SCX_CHAIN* chain() const;  // the chain handle scx_find_hardware gives for this id

private:
    u32 m_id;
};

// The calling thread acts as client `client` (default 1) while the scope lives; locks
// and claims of different clients contend. `name` is the application name other
// clients see in scx_get_error_info.
class DORV_API SCX_CLIENT_SCOPE {
public:
    explicit SCX_CLIENT_SCOPE(u32 client, const char* name = "");
    ~SCX_CLIENT_SCOPE();
    SCX_CLIENT_SCOPE(const SCX_CLIENT_SCOPE&) = delete;
    SCX_CLIENT_SCOPE& operator=(const SCX_CLIENT_SCOPE&) = delete;

private:
    u32 m_previous_client;
    const char* m_previous_name;
};
DORV_API u32 scx_current_client();

// ---------------------------------------------------------------------------------
// Hardware and chain
// ---------------------------------------------------------------------------------

// Fills `record` for hardware `id`; unknown id: 32.
DORV_API SCX_ERROR scx_find_hardware(u32 id, SCX_HARDWARE* record, u32 timeout_ms);
// The same for the hardware registered under `name`.
DORV_API SCX_ERROR scx_find_hardware_by_name(const char* name, SCX_HARDWARE* record);
// Writes the hardware name, zero-terminated, truncated to size - 1.
DORV_API SCX_ERROR scx_print_hardware_name(SCX_CHAIN* chain, char* buffer, u32 size);

// Chain lock: re-entrant per client (a count); another client gets 36 after the
// time-out (the cable's time: virtual on an emulated board, no real wait).
// Unlocking without a lock is a no-op.
DORV_API SCX_ERROR scx_lock_chain(SCX_CHAIN* chain, u32 timeout_ms);
DORV_API SCX_ERROR scx_unlock_chain(SCX_CHAIN* chain);

// Count-then-array: with `devices` null, *count = number of devices and 47 when it
// is not 0. With an array, *count is its capacity on entry (47 and the needed count
// when too small) and the number filled on return. Dummy (hidden) TAPs are not
// reported. A chain not scanned yet answers 38 unless `allow_scan` is true.
DORV_API SCX_ERROR scx_read_device_chain(SCX_CHAIN* chain, u32* count, SCX_DEVICE* devices, bool allow_scan);
// Scans the chain through the TAPs (ID codes, chain length); 87 when it cannot.
DORV_API SCX_ERROR scx_scan_device_chain(SCX_CHAIN* chain);
// Tells the server the IR length (and name) of the ID-less device at `position`.
DORV_API SCX_ERROR scx_define_device(SCX_CHAIN* chain, u32 position, const SCX_DEVICE* device);

// The server's full TAP table, dummy positions included (for manual chain access).
struct SCX_TAP_INFO {
    u32 id;
    u32 ir_length;
    u32 dummy;        // 1 for a dummy position (not reported by scx_read_device_chain)
    u32 position;     // device position among the reported devices; ~0 for a dummy
    const char* name;
};
DORV_API SCX_ERROR scx_read_tap_table(SCX_CHAIN* chain, u32* count, SCX_TAP_INFO* taps);

// ---------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------

// Opens the device at `position` (numbering without dummy positions) for client
// `client_name`, claiming instructions. 38 when a claim is held by another client.
DORV_API SCX_ERROR scx_open_device(SCX_CHAIN* chain, u32 position, SCX_OPEN** open, const SCX_CLAIM* claims,
                          u32 claim_count, const char* client_name);
// One handle over the whole chain: type 1 JTAG (raw scans through every TAP, dummy
// positions included), 2 passive serial, 3 active serial.
DORV_API SCX_ERROR scx_open_entire_device_chain(SCX_CHAIN* chain, SCX_OPEN** open, u32 chain_type,
                                       const char* client_name);
// Closes a handle (releasing its locks and progress callback); null is a no-op.
DORV_API SCX_ERROR scx_close_device(SCX_OPEN* open);

// Exclusive use of an open handle for a scan sequence; re-entrant per handle. Pack
// styles 0, 1, 2 are accepted and logged. Another client's lock gives 43.
DORV_API SCX_ERROR scx_lock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style = 0);
DORV_API SCX_ERROR scx_unlock(SCX_OPEN* open);
// scx_unlock(open), then, when it succeeded, scx_lock(open, timeout_ms, pack_style), as one
// client call: each answers to the injector, the ledger and the log as that call does, and
// a client of another thread waiting for a lock may still take it between the two.
DORV_API SCX_ERROR scx_unlock_then_lock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style = 0);

// ---------------------------------------------------------------------------------
// Scans
// ---------------------------------------------------------------------------------

// Value form (device handle): loads `value` into the device's IR, every other TAP
// gets BYPASS. `captured` receives the device's captured IR.
DORV_API SCX_ERROR scx_access_ir(SCX_OPEN* open, u32 value, u32* captured, u32 flags);
// Bit form: a whole-chain handle shifts `n_bits` raw through every TAP's IR; a device
// handle takes exactly the device's IR length. `captured` (may be null) gets n_bits.
DORV_API SCX_ERROR scx_access_ir(SCX_OPEN* open, u32 n_bits, const u8* data, u8* captured, u32 flags);
// One IR scan loading values[i] into the device of opens[i]; other TAPs BYPASS.
// `captured` (may be null) receives one captured IR per handle.
DORV_API SCX_ERROR scx_access_ir_multiple(u32 count, SCX_OPEN* const* opens, const u32* values, u32* captured);

// One DR scan of `n_bits` on the handle (a device handle is padded with one BYPASS
// bit per other TAP). `write_bits` bits of `write_data`, starting at bit
// `write_offset` of that buffer, go into the first bits of the scan (the rest shift
// 0); the first `read_bits` captured bits go to `read_data` from bit `read_offset` of
// that buffer. Flags 0x20/0x40 split one scan into chunks; 0x01 defers the read. The
// write and read buffers must not overlap.
DORV_API SCX_ERROR scx_access_dr(SCX_OPEN* open, u32 n_bits, u32 flags, u32 write_offset, u32 write_bits,
                        const u8* write_data, u32 read_offset, u32 read_bits, u8* read_data);
// One DR scan over several devices (arrays indexed like opens; null array = unused side).
DORV_API SCX_ERROR scx_access_dr_multiple(u32 count, u32 flags, SCX_OPEN* const* opens, const u32* lengths,
                                 const u32* write_offsets, const u32* write_lengths,
                                 const u8* const* write_data, const u32* read_offsets,
                                 const u32* read_lengths, u8* const* read_data);
// A run of bits: `n_bits` of `data` from bit `offset` on.
struct SCX_BIT_RUN {
    const u8* data;
    u64 offset;
    u64 n_bits;
};
// scx_access_dr_multiple of one handle that only writes, its write data given as runs
// shifted back to back into the first bits of the scan: a long stream goes out from
// where its pieces lie instead of being copied together first. Logged, counted and
// faulted as scx_access_dr_multiple with count 1.
DORV_API SCX_ERROR scx_access_dr_multiple(SCX_OPEN* open, u32 flags, u32 length, const SCX_BIT_RUN* runs,
                                          u32 n_runs);
// Repeats the DR scan of scx_access_dr_multiple until, for every device, the
// `read_length` captured bits from bit `read_offset` of its register satisfy
// (bits & mask) == expected, at most `repetitions` times; 2 when they never did.
// When `read_data` is given it receives the last capture of the first device.
DORV_API SCX_ERROR scx_access_dr_repeat_multiple(u32 count, u32 flags, SCX_OPEN* const* opens, const u32* lengths,
                                        const u32* write_offsets, const u32* write_lengths,
                                        const u8* const* write_data, u32 read_offset, u32 read_length,
                                        u8* read_data, u32 mask, u32 expected, void* reserved0,
                                        void* reserved1, u32 repetitions);

// Raw clocks: TMS (and TDI, 0 when null) one bit per clock; `tdo` (may be null)
// receives the TDO sampled before each rising edge.
DORV_API SCX_ERROR scx_any_sequence(SCX_OPEN* open, u32 clocks, const u8* tdi, const u8* tms, u8* tdo);

// Clocks in Run-Test/Idle. The three-argument form passes a wait mode, logged.
DORV_API SCX_ERROR scx_run_test_idle(SCX_OPEN* open, u32 clocks);
DORV_API SCX_ERROR scx_run_test_idle(SCX_OPEN* open, u32 clocks, u32 mode);
// Five TMS ones: every TAP to Test-Logic-Reset.
DORV_API SCX_ERROR scx_test_logic_reset(SCX_OPEN* open);
// Waits `microseconds` of the cable's time (virtual on an emulated board).
DORV_API SCX_ERROR scx_delay(SCX_OPEN* open, u32 microseconds);
// Barrier: everything queued on the handle has run and the calling client's deferred
// reads of this hardware hold their captures; one round trip. A failed flush delivers
// none of them.
DORV_API SCX_ERROR scx_flush(SCX_OPEN* open);
// Drives cable pins: pins = (pins & ~mask) | (value & mask); *readback = pins.
DORV_API SCX_ERROR scx_direct_pin_control(SCX_OPEN* open, u32 mask, u32 value, u32* readback);

// ---------------------------------------------------------------------------------
// Parameters (per hardware)
// ---------------------------------------------------------------------------------

// "JtagClock" (Hz), "JtagClockAutoAdjust", "MaxShiftLen" (absent unless set),
// "Set_TCK_Frequency_KHz", "Set_TCK_Frequency_Control", one-letter adapter parameters.
// Reading a parameter never set: 84.
DORV_API SCX_ERROR scx_get_parameter(SCX_CHAIN* chain, const char* name, u32* value);
DORV_API SCX_ERROR scx_set_parameter(SCX_CHAIN* chain, const char* name, u32 value);
// Byte forms: the buffer carries the request (payload_length bytes) and receives the
// answer; *length is the buffer capacity on entry and the answer length on return.
DORV_API SCX_ERROR scx_get_parameter(SCX_CHAIN* chain, const char* name, u8* buffer, u32* length, u32 payload_length);
DORV_API SCX_ERROR scx_set_parameter(SCX_CHAIN* chain, const char* name, const u8* bytes, u32 length);

// ---------------------------------------------------------------------------------
// Progress and errors
// ---------------------------------------------------------------------------------

// Called during long transfers on the handle with the running count of bits of the
// current transfer; null removes it.
DORV_API SCX_ERROR scx_register_progress_callback(SCX_OPEN* open, SCX_PROGRESS_CALLBACK callback, void* context);
// Text of the last error of this thread; never null ("" without text). For 43 and 50
// it is the name of the application that holds the device.
DORV_API const char* scx_get_error_info();
// True when the last error of this thread comes from hardware whose connection is lost
// for good; scx_get_error_info then names the hardware and its address. The first call
// to find the loss answers 81; later calls on that hardware answer 80 (nothing more to
// tell).
DORV_API bool scx_error_is_connection_lost();

// ---------------------------------------------------------------------------------
// Passive- and active-serial transfers (on handles of chain type 2 and 3)
// ---------------------------------------------------------------------------------

// Sends `n_bits` (LSB first) to the passive-serial chain; *bits_sent = bits taken.
// 0: all taken and every device configured; 1: a device refused its data; 2: no
// device answered the reset or CONF_DONE stayed low after all bits.
DORV_API SCX_ERROR scx_passive_serial_download(SCX_OPEN* open, const u8* data, u32 n_bits, u32* bits_sent);
// One SPI exchange with chip select held: `bits_out` from `out` (byte 0 first, most
// significant bit first), then `bits_in` into `in` (same order).
DORV_API SCX_ERROR scx_active_serial_command(SCX_OPEN* open, u32 bits_out, const u8* out, u32 bits_in, u8* in);
// Repeats the exchange until the first byte read satisfies
// (b & c1) == (c2 & c1) and (b & c3) == (c4 & c3), at most `bound` times (bound 0
// exchanges once, like bound 1); 2 when the bound ran out.
DORV_API SCX_ERROR scx_active_serial_command_repeat(SCX_OPEN* open, u32 bits_out, const u8* out, u32 bits_in, u8* in,
                                           u8 c1, u8 c2, u8 c3, u8 c4, u32 bound);

// ---------------------------------------------------------------------------------
// Scan lists (a run of short scans on one device or JTAG chain handle)
// ---------------------------------------------------------------------------------

// One device of a DR_DEVICES step: its entries of scx_access_dr_multiple's arrays.
struct SCX_SCAN_TARGET {
    SCX_OPEN* open = nullptr;
    u32 length = 0;
    u32 write_offset = 0;
    u32 write_bits = 0;
    const u8* write_data = nullptr;
    u32 read_offset = 0;
    u32 read_bits = 0;
    u8* read_data = nullptr;
};

// One step of scx_access_scans; each kind does what the call of its name does.
struct SCX_SCAN_STEP {
    enum KIND : u32 {
        IR,     // scx_access_ir value form: `value` into the device's IR; `ir_capture` may be null
        DR,     // scx_access_dr: `value` bits, `flags`, write and read as its arguments
        IDLE,   // scx_run_test_idle: `value` clocks
        DELAY,  // scx_delay: `value` microseconds
        // scx_access_dr_multiple: one scan over the `value` devices of `targets`, `flags`;
        // the first target is the list's own handle.
        DR_DEVICES,
        // scx_unlock_then_lock of the list's own handle: `value` the lock's time-out in ms,
        // `flags` its pack style. A client of another thread waiting for a lock may take it
        // between the unlock and the lock, as between two calls.
        RELOCK,
        // A page of node words: `count` scx_access_dr calls of `write_bits` bits each with
        // `flags`, word k written from the (write_bits + 7) / 8 bytes at write_data + k times
        // that many (zeros with no data), each followed by a scx_run_test_idle of `value`
        // clocks when `value` is not 0. Nothing is read.
        DR_WORDS,
    };
    KIND kind = IDLE;
    u32 value = 0;
    u32 flags = 0;
    u32 write_offset = 0;
    u32 write_bits = 0;
    u32 count = 0;  // DR_WORDS: the words
    const u8* write_data = nullptr;
    u32 read_offset = 0;
    u32 read_bits = 0;
    u8* read_data = nullptr;
    u32* ir_capture = nullptr;
    const SCX_SCAN_TARGET* targets = nullptr;
};

// Runs `count` steps on a device handle, or on a whole JTAG chain's (no IR steps), in
// one client call, in order, each with the TAP moves, round trips, deferred reads,
// injected errors and log entry of the call it stands for; the call itself adds nothing
// to the log and counts as one client call. Stops at the first step that fails and
// answers its error, having dropped the client's deferred reads as that call would;
// `done` (may be null) gets the number of steps that succeeded. With the log off on a
// cable that has no observer of single calls (SCX_CABLE::calls_observed), runs of short
// scans, idles and delays reach the cable as sequences of the same bits with the waits
// between them, cut wherever a round trip or an IR reload comes.
// A page of words that fails part way counts as not done, the calls before the failing
// one having run. 89 before any step for a null or closed handle, a passive- or
// active-serial chain handle, an IR or device-list step on a whole-chain handle, or a
// page of words of no words or no bits.
DORV_API SCX_ERROR scx_access_scans(SCX_OPEN* open, const SCX_SCAN_STEP* steps, u32 count, u32* done);

// A status read again until it settles: the DR step `read` (a scan that reads at once, not
// deferred) runs, then `again(context)` says whether to run it once more, up to `most`
// scans in all; `again` looks at what the last scan read and makes no client call. Each
// scan is the scx_access_dr it stands for, with its round trip, log entry and injected
// errors, as a one-step scx_access_scans would run it. With nothing watching the calls
// (as for a quiet scan list), the scans of a whole JTAG chain's handle share one call's
// frame, access checks and chain refresh, and each goes to the cable as one sequence.
// The first scan that fails ends the polls with its error; `done` (may be null) gets the
// number of scans that succeeded. 89 for a step that is no such read or a null `again`.
DORV_API SCX_ERROR scx_access_dr_polls(SCX_OPEN* open, const SCX_SCAN_STEP& read, u32 most,
                                       bool (*again)(void* context), void* context, u32* done);
