#pragma once
// The debug-hub library: reaches logic inside an FPGA of the chain (loaders, PR
// controllers) as nodes of the device's debug hub. Every scan goes through the JTAG
// client (scx_), so the hardware sees ordinary IR and DR scans of the hub device,
// with every other device in BYPASS.
//
// Handles: a hub handle per (hardware, device) open; node handles under it. Node
// traffic (instruction loads, data-register scans, idle clocks, delays) is queued per
// node and runs in order at `sld_node_flush` (also at unlock and close, and on its own
// when a queue grows large); captures are valid after the flush.
//
// Bit buffers are least significant bit first: bit n is bit n % 8 of byte n / 8; a
// scan shifts bit 0 first.
#include "base_types/base_types.h"

#include <cstddef>
#include <string>
#include <vector>

using SLD_RESULT = i32;

enum : SLD_RESULT {
    SLD_OK = 0,
    SLD_ERR_UNKNOWN_HARDWARE = 1,   // no hardware of that name or id (or it went away)
    SLD_ERR_INVALID_ARGUMENT = 2,   // null output, zero length, instruction wider than the hub's field
    SLD_ERR_INVALID_HANDLE = 3,     // not an open hub or node handle
    SLD_ERR_DEVICE_NOT_FOUND = 4,   // the device id or position is not in the chain
    SLD_ERR_NODE_NOT_FOUND = 5,     // no node with that index or id
    SLD_ERR_HUB_PROTOCOL = 6,       // the hub answered words that make no sense
    SLD_ERR_JTAG = 7,               // another JTAG client error (sld_get_error_info names it)
    SLD_ERR_NO_HUB = 8,             // the device has no debug hub
    SLD_ERR_HUB_NOT_SUPPORTED = 9,  // the hardware cannot reach debug hubs
    SLD_ERR_CHAIN_IN_USE = 11,      // another client holds the chain, the device or the node
    SLD_ERR_ALREADY_LOCKED = 60,    // sld_node_lock_manual: this handle holds the lock already
};

// Maker id of the loader nodes.
inline constexpr u32 SLD_LOADER_MAKER_ID = 110;
// Device ids of sld_get_device are this base plus the device position.
inline constexpr u32 SLD_DEVICE_ID_BASE = 0x10000;

struct SLD_NODE_INFO {
    u16 maker_id = 0;
    u8 node_id = 0;
    u8 version = 0;
    u8 instance = 0;
    u8 reserved[3] = {};
};
static_assert(sizeof(SLD_NODE_INFO) == 8);

// ---- hardware and devices ----
// Name of hardware `hardware_id` (the JTAG client's persistent id). Fails with 9 on
// hardware without debug-hub support.
SLD_RESULT sld_get_hardware_name(u32 hardware_id, std::string* name);
// Reads the device list of the hardware again.
SLD_RESULT sld_refresh_device(const char* hardware_name);
// Devices of the chain in chain order, dummy positions left out. `device_ids` may be null.
SLD_RESULT sld_get_device(const char* hardware_name, u32* count, std::vector<u32>* device_ids);

// ---- hubs ----
// Reads the hub of the device (its information word and node words). 8 when the
// device has no hub.
SLD_RESULT sld_hub_open(const char* hardware_name, u32 device_id, u32* hub);
// Closes the hub and every node still open under it: their queued traffic runs, their
// locks are released; the first error of that traffic is the result.
SLD_RESULT sld_hub_close(u32 hub);
SLD_RESULT sld_hub_get_number_of_nodes(u32 hub, u32* count);
// `index` counts from 0 (the node at hub address index + 1).
SLD_RESULT sld_hub_get_node_info(u32 hub, u32 index, SLD_NODE_INFO* info);

// ---- nodes ----
SLD_RESULT sld_node_open(u32 hub, u32 index, u32* node);
// Runs the node's queued traffic, releases its lock and closes it.
SLD_RESULT sld_node_close(u32 node);
// 0 when locked now, 60 when this handle held the lock already, 11 when another client
// holds the node or the device (after `timeout_ms`).
SLD_RESULT sld_node_lock_manual(u32 node, u32 timeout_ms);
// Runs the queued traffic, then releases the lock (no-op without a lock).
SLD_RESULT sld_node_unlock(u32 node);
// Loads a node instruction; `capture` (may be null) gets the node's status word. The
// instruction may also be given as the hub register's whole value, {this node's
// address, instruction}; other bits above the hub's instruction field give 2.
SLD_RESULT sld_node_access_ir(u32 node, u32 instruction, u32* capture, u32 flags);
// One scan of the node's data register: `n_bits` from `data` (zeros when null);
// `capture` (may be null) gets n_bits captured bits (the rest of its last byte cleared).
// Both buffers must stay valid until the traffic has run.
SLD_RESULT sld_node_access_dr(u32 node, u32 n_bits, const void* data, void* capture, u32 flags);
// A run of `count` data-register scans of `n_bits` each, as `count` rounds of
//   sld_node_access_dr(node, n_bits, data + k * data_stride, capture + k * capture_stride, 0)
//   and, unless `idle_clocks` is 0, sld_node_rti(node, idle_clocks)
// would queue them (a null `data` or `capture` stays null in every round), with the same
// outcome: the first failure is the result, the rounds after it are still queued, and the
// thread's error text is what the last of those calls would leave. Nothing is queued for
// an `n_bits` of 0 (2). One call for a page of words spares a lock and look-up per word.
SLD_RESULT sld_node_access_dr_words(u32 node, u32 count, u32 n_bits, const void* data, size_t data_stride, void* capture,
                                    size_t capture_stride, u32 idle_clocks);
// One piece of node traffic for sld_node_queue.
struct SLD_NODE_STEP {
    enum KIND : u8 { DR, RTI, DELAY };
    KIND kind = RTI;
    u32 value = 0;               // DR: bits; RTI: clocks; DELAY: microseconds
    const void* data = nullptr;  // DR: as sld_node_access_dr's
    void* capture = nullptr;     // DR: as sld_node_access_dr's
};
// Queues `steps` in order as the calls sld_node_access_dr (flags 0), sld_node_rti and
// sld_node_delay would, one call per step, and stops at the first step whose call
// would fail (its result is the result; a DR of 0 bits gives 2): the steps after it
// are not queued, as a caller that stops at a failed call would not queue them.
// `done` (may be null) gets the steps queued without failure. A step whose queueing
// ran the node's traffic (the queue grew long) is the last one taken: the call returns
// 0 with `done` short of `count`, so that the caller sees what that run may have
// changed (a stop request, say) before it queues the rest. One call for a run of words
// spares a lock and look-up per step; `data` need only live until it returns.
SLD_RESULT sld_node_queue(u32 node, const SLD_NODE_STEP* steps, u32 count, u32* done);
// `rounds` rounds of the `count` steps of `round`, queued as sld_node_queue would queue
// the steps of all rounds one after another, with the same result and `done` (counted in
// steps), where a DR step's data in round r starts `r * data_strides[i]` bytes after its
// `data` (`data_strides` null: every round the same data; a null `data` stays zeros).
// Captures are as given in every round. A run of words, each the same few steps, goes in
// without a step record per step.
SLD_RESULT sld_node_queue_rounds(u32 node, const SLD_NODE_STEP* round, const size_t* data_strides, u32 count,
                                 u32 rounds, u32* done);
// `count` DR steps of `n_bits` each, the k-th from `data + k * data_stride` (zeros when
// `data` is null) and without capture, queued as sld_node_queue queues them, with the
// same result and `done`: the word whose queueing ran the node's traffic is the last one
// taken. A page of words goes in without a step record per word.
SLD_RESULT sld_node_queue_dr_words(u32 node, u32 count, u32 n_bits, const void* data, size_t data_stride, u32* done);
// Idle clocks (Run-Test/Idle); also a timed wait.
SLD_RESULT sld_node_rti(u32 node, u32 clocks);
// A wait inside the queued traffic.
SLD_RESULT sld_node_delay(u32 node, u32 microseconds);
// Runs the queued traffic; captures are valid afterwards.
SLD_RESULT sld_node_flush(u32 node);

// ---- diagnostics ----
// Text of the last error of this thread ("" without one).
const char* sld_get_error_info();

struct SLD_HANDLE_COUNTS {
    u32 hubs = 0;
    u32 nodes = 0;
    u32 locked_nodes = 0;
};
// Open handles of the whole process (tests check that nothing leaked).
SLD_HANDLE_COUNTS sld_get_handle_counts();
