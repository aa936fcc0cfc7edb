#pragma once
// The JTAG server behind the client: one SCX_SERVER per registered hardware (its
// cable, name, features, chain handle, the chain table, the IR lengths it was told
// for ID-less devices, the TAP state and instructions it drove), the open handles,
// and the process-wide registry of both.
#include "scan_client/scan_client.h"
#include "scan_client/scx_cable.h"
#include "scan_client/scx_default_init_allocator.h"
#include "scan_client/scx_step_sequence.h"
#include "scan_client/scx_tap_state.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SCX_SERVER;

struct SCX_CHAIN {
    SCX_SERVER* server;
};

struct SCX_OPEN {
    SCX_SERVER* server = nullptr;
    u32 id = 0;                       // ledger id
    u32 chain_type = 0;               // 0 device, else SCX_CHAIN_*
    u32 tap = 0;                      // TAP index of a device handle
    i32 position = -1;                // device position; -1 for a whole-chain handle
    std::optional<u64> instruction;   // last instruction this handle loaded
    SCX_PROGRESS_CALLBACK progress = nullptr;
    void* progress_context = nullptr;
    u64 as_command_end_ns = 0;        // cable time the last active-serial command (not a poll) ended
};

struct SCX_SERVER {
    u32 id = 0;
    std::string name;
    std::string server_name;  // "" for none
    std::string port_name;
    u32 features = 0;
    SCX_CABLE* cable = nullptr;  // null once unregistered
    std::unique_ptr<SCX_CABLE> owned_cable;  // a cable the client made from the name
    SCX_CHAIN chain{nullptr};
    std::map<u32, u32> defined_ir;           // position -> IR length told by scx_define_device
    std::map<u32, std::string> defined_name;
    struct OPEN_SCAN {
        u32 handle_id;
    };
    std::optional<OPEN_SCAN> open_scan;      // a DR scan left open by SCX_DR_MORE_FOLLOWS
    // Captures of SCX_DR_DEFERRED_READ scans, held until their client's next flush. A
    // record is plain data: a queue of word reads is filled and emptied without a look at
    // each record's buffer.
    struct DEFERRED_READ {
        u32 client;
        u32 handle_id;
        u8* destination;
        u32 offset;
        u32 bits;
        // A word of up to 64 bits (nearly every read) waits in the record itself; a longer
        // capture in long_captures[long_capture].
        u8 word[8];
        u32 long_capture;
    };
    // Records added without a value are unset: a run of scans takes room for its reads at
    // once and fills it in.
    std::vector<DEFERRED_READ, SCX_DEFAULT_INIT_ALLOCATOR<DEFERRED_READ>> deferred_reads;
    // Buffers of captures longer than a word: the first long_captures_used belong to held
    // records, the others wait for the next ones (a read per word allocates nothing).
    std::vector<std::vector<u8>> long_captures;
    size_t long_captures_used = 0;
    // Where the record's capture goes: its word, or a zeroed buffer of its bits taken for a
    // capture longer than a word (call hold_long_capture first).
    u8* capture(DEFERRED_READ& r) { return r.bits <= 64 ? r.word : long_captures[r.long_capture].data(); }
    const u8* capture(const DEFERRED_READ& r) const
    {
        return r.bits <= 64 ? r.word : long_captures[r.long_capture].data();
    }
    void hold_long_capture(DEFERRED_READ& r);
    // No held record is left: every buffer is spare again, and those past the number kept
    // are given back.
    void release_long_captures();
    // Window buffers of DR scans, kept so that a scan per word allocates nothing.
    std::vector<u8> scan_tdi, scan_tdo;
    // The bits of a run of scans that goes to the cable as one sequence.
    SCX_STEP_SEQUENCE step_sequence;

    // The chain table: described by the cable, or learnt by a scan through the TAPs.
    std::vector<SCX_CABLE_TAP> taps;
    u64 taps_generation = ~0ull;
    bool chain_known = false;       // the table holds the chain (described or scanned)
    // Where the client drove the TAPs, and the instruction each TAP holds (nullopt:
    // not known to the client; the cable may tell).
    SCX_TAP_STATE state = SCX_TAP_STATE::TEST_LOGIC_RESET;
    std::vector<std::optional<u64>> held_ir;

    // Brings the table up to date with a describing cable (at the start of each call).
    void refresh_chain();
    // The chain the cable describes now (its generation moved): out of line, as nearly
    // every call finds the table up to date.
    void take_described_chain(u64 generation);
    // TAPs joined or left: device handles follow their TAP to its new index.
    void rebind_handles(const std::vector<SCX_CABLE_TAP>& described);
    u32 tap_count() const { return static_cast<u32>(taps.size()); }
    u32 position_count() const;
    u32 tap_of_position(u32 position) const;  // ~0 when out of range
    i32 position_of_tap(u32 tap) const;       // -1 for a hidden TAP
    // IR length as the server knows it (0 = unknown: an ID-less device not defined).
    u32 ir_length_of_tap(u32 tap) const
    {
        const SCX_CABLE_TAP& t = taps.at(tap);
        // Dummy positions and devices with an ID code are known to the server.
        return t.hidden || t.idcode != 0 ? t.ir_length : defined_ir_length(tap);
    }
    // The IR length scx_define_device told for the ID-less device at `tap` (0: none).
    u32 defined_ir_length(u32 tap) const;
    // ID code (0 = none) and name the server reports for a TAP.
    u32 idcode_of_tap(u32 tap) const;
    const char* name_of_tap(u32 tap) const;
    // The instruction a TAP holds, from the client's record or the cable.
    std::optional<u64> instruction_of_tap(u32 tap) const;
    // A reset (TMS or TRST) left every TAP in TEST-LOGIC-RESET: a TAP without an ID code
    // holds BYPASS, the others IDCODE.
    void note_reset();
    // Raw bits went through the TAPs: their instructions are no longer known.
    void forget_held_instructions();

    // Cable operations that keep `state` in step; false when the cable failed.
    bool move_to(SCX_TAP_STATE target);
    bool shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit);
    bool sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n);
    bool test_logic_reset();
};

// Registry (process-wide; guarded inside).
SCX_SERVER* scx_registry_find(u32 id);
// The registered hardware of that name (the first registered), or null.
SCX_SERVER* scx_registry_find_name(const std::string& name);
// Why the last registration of `id` was refused ("" when it was not, or a later one took).
std::string scx_registry_refusal(u32 id);
bool scx_registry_live(const SCX_OPEN* open);
// 0 when `open` is a live handle whose hardware is still registered; else the error, with
// its text set.
SCX_ERROR scx_open_usable(const SCX_OPEN* open);
void scx_registry_add_open(SCX_OPEN* open);
void scx_registry_remove_open(SCX_OPEN* open);
// Handles of a server (for TLR and close bookkeeping).
std::vector<SCX_OPEN*> scx_registry_opens_of(SCX_SERVER* server);

// Deferred reads of the calling client: delivered (flush) or dropped (an error, or
// the handle closed: handle_id; ~0 for every handle of the client).
void scx_deliver_deferred_reads(SCX_SERVER& server);
void scx_drop_deferred_reads(SCX_SERVER& server, u32 handle_id = ~0u);

// The error of a failed cable operation: 81 and the cable's reason in `why`.
SCX_ERROR scx_cable_failed(SCX_SERVER& server, std::string& why);

// Calling thread's client identity and last error text.
const char* scx_current_client_name();
void scx_set_error_text(std::string text);
