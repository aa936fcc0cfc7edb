#pragma once
// The JTAG server behind the client: one SCX_SERVER per registered hardware (its
// board, name, features, chain handle, the IR lengths it was told for ID-less
// devices), the open handles, and the process-wide registry of both.
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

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
    u32 tap = 0;                      // board TAP index of a device handle
    i32 position = -1;                // device position; -1 for a whole-chain handle
    std::optional<u64> instruction;   // last instruction this handle loaded
    SCX_PROGRESS_CALLBACK progress = nullptr;
    void* progress_context = nullptr;
    u64 as_command_end_ns = 0;        // board time the last active-serial command (not a poll) ended
};

struct SCX_SERVER {
    u32 id = 0;
    std::string name;
    u32 features = 0;
    VB_BOARD* board = nullptr;  // null once unregistered
    SCX_CHAIN chain{nullptr};
    std::map<u32, u32> defined_ir;           // position -> IR length told by scx_define_device
    std::map<u32, std::string> defined_name;
    struct OPEN_SCAN {
        u32 handle_id;
    };
    std::optional<OPEN_SCAN> open_scan;      // a DR scan left open by SCX_DR_MORE_FOLLOWS
    // Captures of SCX_DR_DEFERRED_READ scans, held until their client's next flush.
    struct DEFERRED_READ {
        u32 client;
        u32 handle_id;
        u8* destination;
        u32 offset;
        u32 bits;
        std::vector<u8> captured;
    };
    std::vector<DEFERRED_READ> deferred_reads;

    // IR length as the server knows it (0 = unknown: an ID-less device not defined).
    u32 ir_length_of_tap(u32 tap) const;
    // ID code and name the server reports for a board TAP.
    u32 idcode_of_tap(u32 tap) const;
    const char* name_of_tap(u32 tap) const;
};

// Registry (process-wide; guarded inside).
SCX_SERVER* scx_registry_find(u32 id);
bool scx_registry_live(const SCX_OPEN* open);
void scx_registry_add_open(SCX_OPEN* open);
void scx_registry_remove_open(SCX_OPEN* open);
// Handles of a server (for TLR and close bookkeeping).
std::vector<SCX_OPEN*> scx_registry_opens_of(SCX_SERVER* server);

// Deferred reads of the calling client: delivered (flush) or dropped (an error, or
// the handle closed: handle_id; ~0 for every handle of the client).
void scx_deliver_deferred_reads(SCX_SERVER& server);
void scx_drop_deferred_reads(SCX_SERVER& server, u32 handle_id = ~0u);

// Calling thread's client identity and last error text.
const char* scx_current_client_name();
void scx_set_error_text(std::string text);
