#include "debughub_api/sld_node_traffic.h"

#include "debughub_api/sld_hub_device.h"
#include "scan_client/scx_scoped_lock.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace {

// Writes {node address, instruction} into the hub's node-instruction register. Captures
// of the traffic are deferred reads: the run's one flush hands them over.
SLD_RESULT write_node_instruction(SLD_HUB& hub, SLD_HUB_STATE& state, u32 address, u32 instruction, u8* captured)
{
    SLD_RESULT r = sld_hub_load_ir(hub, hub.instruction_code);
    if (r != SLD_OK) return r;
    const u32 n = hub.address_bits + hub.info.instruction_width;
    std::array<u8, SLD_NODE_INSTRUCTION_MAX_BYTES> bits;
    sld_node_instruction_bits(address, instruction, hub.info.instruction_width, hub.address_bits, bits.data());
    state.instruction_known = false;
    const SCX_ERROR e = scx_access_dr(hub.open, n, SCX_DR_DEFERRED_READ, 0, n, bits.data(), 0, captured ? n : 0, captured);
    if (e != SCX_OK) return sld_from_scx(e, "scx_access_dr");
    state.instruction_known = true;
    state.address = address;
    state.instruction = instruction;
    return SLD_OK;
}

// Bytes of the capture pool an operation needs.
u64 capture_bytes(const SLD_HUB& hub, const SLD_TRAFFIC_OP& op)
{
    if (op.kind == SLD_TRAFFIC_OP::INSTRUCTION && op.status_capture)
        return (hub.address_bits + hub.info.instruction_width + 7) / 8;
    if (op.kind == SLD_TRAFFIC_OP::DATA && op.capture) return (static_cast<u64>(op.value) + 7) / 8;
    return 0;
}

SLD_RESULT run_op(SLD_HUB& hub, SLD_HUB_STATE& state, SLD_NODE& node, const SLD_TRAFFIC_OP& op, const u8* data,
                  u8* captures)
{
    const u32 address = node.index + 1;
    switch (op.kind) {
    case SLD_TRAFFIC_OP::INSTRUCTION: {
        const SLD_RESULT r =
            write_node_instruction(hub, state, address, op.value, op.status_capture ? captures + op.captured_at : nullptr);
        if (r == SLD_OK) {
            node.has_instruction = true;
            node.instruction = op.value;
        }
        return r;
    }
    case SLD_TRAFFIC_OP::DATA: {
        // Another node (or another client) may have addressed the hub since this node's
        // instruction was loaded: address it again with the node's instruction.
        u32 wanted = node.has_instruction ? node.instruction : 0;
        if (!node.has_instruction && state.instruction_known && state.address == address) wanted = state.instruction;
        if (!state.instruction_known || state.address != address || state.instruction != wanted) {
            const SLD_RESULT r = write_node_instruction(hub, state, address, wanted, nullptr);
            if (r != SLD_OK) return r;
        }
        const SLD_RESULT r = sld_hub_load_ir(hub, hub.data_code);
        if (r != SLD_OK) return r;
        const SCX_ERROR e = scx_access_dr(hub.open, op.value, SCX_DR_DEFERRED_READ, 0, op.value, data + op.data_at, 0,
                                          op.capture ? op.value : 0, op.capture ? captures + op.captured_at : nullptr);
        return e == SCX_OK ? SLD_OK : sld_from_scx(e, "scx_access_dr");
    }
    case SLD_TRAFFIC_OP::IDLE: {
        const SCX_ERROR e = scx_run_test_idle(hub.open, op.value);
        return e == SCX_OK ? SLD_OK : sld_from_scx(e, "scx_run_test_idle");
    }
    case SLD_TRAFFIC_OP::DELAY: {
        const SCX_ERROR e = scx_delay(hub.open, op.value);
        return e == SCX_OK ? SLD_OK : sld_from_scx(e, "scx_delay");
    }
    }
    return SLD_ERR_INVALID_ARGUMENT;
}

void deliver(const SLD_HUB& hub, const SLD_TRAFFIC_OP& op, const u8* captures)
{
    if (op.kind == SLD_TRAFFIC_OP::INSTRUCTION && op.status_capture)
        *op.status_capture = sld_instruction_field(captures + op.captured_at, hub.info.instruction_width);
    if (op.kind == SLD_TRAFFIC_OP::DATA && op.capture) {
        const u32 n = op.value;
        std::memcpy(op.capture, captures + op.captured_at, (static_cast<u64>(n) + 7) / 8);
        if (n % 8 != 0) static_cast<u8*>(op.capture)[n / 8] &= static_cast<u8>((1u << (n % 8)) - 1);
    }
}

// The node's queue, its data and the capture pool, lent to one run.
struct RUN_BUFFERS {
    explicit RUN_BUFFERS(SLD_NODE& n) : node(n)
    {
        ops.swap(node.queue);
        data.swap(node.queue_data);
        captures.swap(node.capture_pool);
        node.queued_bytes = 0;
    }
    ~RUN_BUFFERS()
    {
        ops.clear();
        data.clear();
        if (node.queue.empty()) node.queue.swap(ops);
        if (node.queue_data.empty()) node.queue_data.swap(data);
        node.capture_pool.swap(captures);
    }
    RUN_BUFFERS(const RUN_BUFFERS&) = delete;
    RUN_BUFFERS& operator=(const RUN_BUFFERS&) = delete;
    SLD_NODE& node;
    std::vector<SLD_TRAFFIC_OP> ops;
    std::vector<u8> data;
    std::vector<u8> captures;
};

}  // namespace

SLD_RESULT sld_run_node_traffic(SLD_REGISTRY& registry, SLD_NODE& node, bool wait_for_answers)
{
    if (node.queue.empty()) return SLD_OK;
    // The queue's buffers are taken for the run (what the run does cannot touch them) and
    // handed back empty afterwards, so that their memory serves the next run.
    RUN_BUFFERS run(node);

    SLD_HUB* hub = registry.hub(node.hub);
    if (!hub) return SLD_ERR_INVALID_HANDLE;
    SLD_HUB_STATE& state = registry.state(hub->chain, hub->position);
    auto holder = state.node_locks.find(node.index);
    if (holder != state.node_locks.end() && holder->second != node.handle) {
        sld_set_error(fmt::format("node {} of the hub on device {} is locked by another client", node.index, hub->position + 1));
        return SLD_ERR_CHAIN_IN_USE;
    }
    SLD_RESULT r = sld_hub_attach_device(*hub);
    if (r != SLD_OK) return r;

    // One pool holds every capture of the run; it stays put while the scans point into it.
    u64 pool = 0;
    for (SLD_TRAFFIC_OP& op : run.ops) {
        op.captured_at = pool;
        pool += capture_bytes(*hub, op);
    }
    run.captures.assign(pool, 0);

    // The device is ours for the whole run, so no other client moves the hub between
    // an instruction load and the data scans that depend on it.
    SCX_SCOPED_LOCK lock;
    SCX_ERROR e = lock.lock(hub->open, SLD_TRAFFIC_LOCK_MS, 0);
    if (e != SCX_OK) return sld_from_scx(e, "scx_lock");
    for (const SLD_TRAFFIC_OP& op : run.ops)
        if ((r = run_op(*hub, state, node, op, run.data.data(), run.captures.data())) != SLD_OK) break;
    const bool captures = pool != 0;
    if (r == SLD_OK && (wait_for_answers || captures) && (e = scx_flush(hub->open)) != SCX_OK) {
        state.instruction_known = false;
        r = sld_from_scx(e, "scx_flush");
    }
    lock.release();
    if (r != SLD_OK) return r;
    for (const SLD_TRAFFIC_OP& op : run.ops) deliver(*hub, op, run.captures.data());
    return SLD_OK;
}
