#pragma once
// Running a node's queued traffic as scans of the hub device.
#include "debughub_api/sld_registry.h"

// A queue this long (operations or bytes of data) runs without waiting for a flush. A
// run with captures costs a round trip; a NAND loader block read (32 pages of 528 words,
// a data scan and an idle clock each) fits in one run.
inline constexpr size_t SLD_QUEUE_FLUSH_OPS = 1u << 16;
inline constexpr u64 SLD_QUEUE_FLUSH_BYTES = 1u << 20;
// A run's scans go to the client this many operations at a time (one client call each).
inline constexpr size_t SLD_PLAN_SLICE_OPS = 1u << 12;
// Time-out of the device lock held while the traffic runs.
inline constexpr u32 SLD_TRAFFIC_LOCK_MS = 10000;

// Runs and empties the node's queue under the device lock: every instruction load is a node-instruction
// register scan, every data scan first makes sure the hub addresses this node with the
// node's instruction. The scans go to the client as lists of SLD_PLAN_SLICE_OPS
// operations' scans (scx_access_scans); then one client flush, then the captures go to
// the callers. On an error the rest of the
// queue is dropped, and what the failed scan would have changed is taken as unknown.
// `wait_for_answers` false (a run made because the queue grew large): a run without
// captures ends without the client round trip of a flush; its scans still go out in
// order, and the next flush answers for them.
SLD_RESULT sld_run_node_traffic(SLD_REGISTRY& registry, SLD_NODE& node, bool wait_for_answers = true);
