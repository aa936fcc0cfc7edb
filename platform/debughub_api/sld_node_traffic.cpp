#include "debughub_api/sld_node_traffic.h"

#include "debughub_api/sld_hub_device.h"
#include "scan_client/scx_scoped_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The library's record of the hub and the node as a run changes it, scan by scan.
struct HUB_RECORD {
    u32 current_ir;
    bool instruction_known;
    u32 address;
    u32 instruction;
    bool node_has_instruction;
    u32 node_instruction;
};

void plan_load_ir(SLD_SCAN_PLAN& plan, HUB_RECORD& record, u16 code)
{
    if (record.current_ir == code) return;
    SCX_SCAN_STEP step;
    step.kind = SCX_SCAN_STEP::IR;
    step.value = code;
    plan.steps.push_back(step);
    plan.effects.push_back({SLD_STEP_EFFECT::LOAD_IR, false, 0, code, 0});
    record.current_ir = code;
}

// Writes {node address, instruction} into the hub's node-instruction register. Captures
// of the traffic are deferred reads: the run's one flush hands them over.
void plan_node_instruction(const SLD_HUB& hub, SLD_SCAN_PLAN& plan, HUB_RECORD& record, u32 address, u32 instruction,
                           bool node_own, u8* captured)
{
    plan_load_ir(plan, record, hub.instruction_code);
    const u32 n = hub.address_bits + hub.info.instruction_width;
    const u64 at = plan.bits.size();
    plan.bits.resize(at + (n + 7) / 8);
    sld_node_instruction_bits(address, instruction, hub.info.instruction_width, hub.address_bits, plan.bits.data() + at);
    SCX_SCAN_STEP step;
    step.kind = SCX_SCAN_STEP::DR;
    step.value = n;
    step.flags = SCX_DR_DEFERRED_READ;
    step.write_bits = n;  // the data pointer is set once the plan's bits stop growing
    step.read_bits = captured ? n : 0;
    step.read_data = captured;
    plan.steps.push_back(step);
    plan.effects.push_back({SLD_STEP_EFFECT::NODE_INSTRUCTION, node_own, address, instruction, at});
    record.instruction_known = true;
    record.address = address;
    record.instruction = instruction;
    if (node_own) {
        record.node_has_instruction = true;
        record.node_instruction = instruction;
    }
}

void plan_op(const SLD_HUB& hub, SLD_SCAN_PLAN& plan, HUB_RECORD& record, u32 address, const SLD_TRAFFIC_OP& op,
             const u8* data, u8* captures)
{
    SCX_SCAN_STEP step;
    switch (op.kind) {
    case SLD_TRAFFIC_OP::INSTRUCTION:
        plan_node_instruction(hub, plan, record, address, op.value, true, op.status_capture ? captures + op.captured_at : nullptr);
        return;
    case SLD_TRAFFIC_OP::DATA: {
        // Another node (or another client) may have addressed the hub since this node's
        // instruction was loaded: address it again with the node's instruction.
        u32 wanted = record.node_has_instruction ? record.node_instruction : 0;
        if (!record.node_has_instruction && record.instruction_known && record.address == address) wanted = record.instruction;
        if (!record.instruction_known || record.address != address || record.instruction != wanted)
            plan_node_instruction(hub, plan, record, address, wanted, false, nullptr);
        plan_load_ir(plan, record, hub.data_code);
        step.kind = SCX_SCAN_STEP::DR;
        step.value = op.value;
        step.flags = SCX_DR_DEFERRED_READ;
        step.write_bits = op.value;
        step.write_data = data + op.data_at;
        step.read_bits = op.capture ? op.value : 0;
        step.read_data = op.capture ? captures + op.captured_at : nullptr;
        break;
    }
    case SLD_TRAFFIC_OP::IDLE: step.kind = SCX_SCAN_STEP::IDLE; step.value = op.value; break;
    case SLD_TRAFFIC_OP::DELAY: step.kind = SCX_SCAN_STEP::DELAY; step.value = op.value; break;
    }
    plan.steps.push_back(step);
    plan.effects.push_back({});
}

// Carries the effects of the steps that ran into the library's record; a step that
// failed leaves what it would have changed unknown.
void apply_effects(SLD_HUB& hub, SLD_HUB_STATE& state, SLD_NODE& node, const SLD_SCAN_PLAN& plan, u32 done)
{
    for (u32 i = 0; i < done; ++i) {
        const SLD_STEP_EFFECT& e = plan.effects[i];
        if (e.kind == SLD_STEP_EFFECT::LOAD_IR) hub.current_ir = e.value;
        if (e.kind != SLD_STEP_EFFECT::NODE_INSTRUCTION) continue;
        state.instruction_known = true;
        state.address = e.address;
        state.instruction = e.value;
        if (e.node_instruction) {
            node.has_instruction = true;
            node.instruction = e.value;
        }
    }
    if (done >= plan.effects.size()) return;
    const SLD_STEP_EFFECT& failed = plan.effects[done];
    if (failed.kind == SLD_STEP_EFFECT::LOAD_IR) hub.current_ir = ~0u;
    if (failed.kind == SLD_STEP_EFFECT::NODE_INSTRUCTION) state.instruction_known = false;
}

const char* function_of(const SCX_SCAN_STEP& step)
{
    switch (step.kind) {
    case SCX_SCAN_STEP::IR: return "scx_access_ir";
    case SCX_SCAN_STEP::DR: return "scx_access_dr";
    case SCX_SCAN_STEP::IDLE: return "scx_run_test_idle";
    case SCX_SCAN_STEP::DELAY: return "scx_delay";
    }
    return "scx_access_scans";
}

// Bytes of the capture pool an operation needs.
u64 capture_bytes(const SLD_HUB& hub, const SLD_TRAFFIC_OP& op)
{
    if (op.kind == SLD_TRAFFIC_OP::INSTRUCTION && op.status_capture)
        return (hub.address_bits + hub.info.instruction_width + 7) / 8;
    if (op.kind == SLD_TRAFFIC_OP::DATA && op.capture) return (static_cast<u64>(op.value) + 7) / 8;
    return 0;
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
        std::swap(plan, node.plan);
        node.queued_bytes = 0;
        plan.clear();
    }
    ~RUN_BUFFERS()
    {
        ops.clear();
        data.clear();
        if (node.queue.empty()) node.queue.swap(ops);
        if (node.queue_data.empty()) node.queue_data.swap(data);
        node.capture_pool.swap(captures);
        std::swap(plan, node.plan);
    }
    RUN_BUFFERS(const RUN_BUFFERS&) = delete;
    RUN_BUFFERS& operator=(const RUN_BUFFERS&) = delete;
    SLD_NODE& node;
    std::vector<SLD_TRAFFIC_OP> ops;
    std::vector<u8> data;
    std::vector<u8> captures;
    SLD_SCAN_PLAN plan;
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
    // The whole queue goes to the client as one list of scans.
    HUB_RECORD record{hub->current_ir, state.instruction_known, state.address, state.instruction, node.has_instruction,
                      node.instruction};
    const u32 address = node.index + 1;
    for (const SLD_TRAFFIC_OP& op : run.ops) plan_op(*hub, run.plan, record, address, op, run.data.data(), run.captures.data());
    for (size_t i = 0; i < run.plan.steps.size(); ++i)
        if (run.plan.effects[i].kind == SLD_STEP_EFFECT::NODE_INSTRUCTION)
            run.plan.steps[i].write_data = run.plan.bits.data() + run.plan.effects[i].bits_at;
    const u32 steps = static_cast<u32>(run.plan.steps.size());
    u32 done = 0;
    e = scx_access_scans(hub->open, run.plan.steps.data(), steps, &done);
    apply_effects(*hub, state, node, run.plan, done);
    if (e != SCX_OK) r = sld_from_scx(e, steps ? function_of(run.plan.steps[std::min(done, steps - 1)]) : "scx_access_scans");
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
