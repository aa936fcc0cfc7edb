#include "debughub_api/sld_node_traffic.h"

#include "debughub_api/sld_hub_device.h"
#include "debughub_api/sld_word_bytes.h"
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

// Turns a node's queue into one list of scans. The record changes only at instruction
// loads and at the scans that make the hub ready for data, so once a data scan found
// the hub ready, the data scans after it (with idle clocks and waits between) need no
// look at the record until the next instruction load.
class PLANNER {
public:
    PLANNER(const SLD_HUB& hub, SLD_SCAN_PLAN& plan, const HUB_RECORD& record, u32 address, const u8* data, u8* captures)
        : m_hub(hub), m_plan(plan), m_record(record), m_address(address), m_data(data), m_captures(captures)
    {
    }

    // The bytes of the capture pool the live captures took.
    u64 pool() const { return m_pool; }

    void plan(SLD_TRAFFIC_OP& op)
    {
        switch (op.kind) {
        case SLD_TRAFFIC_OP::INSTRUCTION:
            m_data_ready = false;
            node_instruction(op.value, true, op.capture ? take_capture(op, instruction_bits()) : nullptr);
            return;
        case SLD_TRAFFIC_OP::DATA: {
            if (!m_data_ready) make_ready_for_data();
            u8* const read = op.capture ? take_capture(op, op.value) : nullptr;
            add_step(SCX_SCAN_STEP{.kind = SCX_SCAN_STEP::DR,
                                   .value = op.value,
                                   .flags = SCX_DR_DEFERRED_READ,
                                   .write_bits = op.value,
                                   .write_data = m_data + op.data_at,
                                   .read_bits = read ? op.value : 0,
                                   .read_data = read});
            return;
        }
        case SLD_TRAFFIC_OP::IDLE: add_step(SCX_SCAN_STEP{.kind = SCX_SCAN_STEP::IDLE, .value = op.value}); return;
        case SLD_TRAFFIC_OP::DELAY: add_step(SCX_SCAN_STEP{.kind = SCX_SCAN_STEP::DELAY, .value = op.value}); return;
        }
    }

    // Plans the operations from `op` to `end`. Once the hub is ready for data, the data
    // scans, idle clocks and waits up to the next instruction load are a step each (a page
    // of words one for all), written whole in one stretch of the plan's room.
    void plan_all(SLD_TRAFFIC_OP* op, SLD_TRAFFIC_OP* const end)
    {
        while (op != end) {
            if (!m_data_ready || op->kind == SLD_TRAFFIC_OP::INSTRUCTION) {
                plan(*op++);
                continue;
            }
            m_plan.steps.reserve(m_plan.step_count + static_cast<size_t>(end - op), m_plan.step_count);
            SCX_SCAN_STEP* const first = m_plan.steps.data() + m_plan.step_count;
            SCX_SCAN_STEP* out = first;
            const u8* const data = m_data;
            // Each step written in place, field by field: a copy of a whole pattern first
            // writes it twice.
            for (; op != end; ++op, ++out) {
                const SLD_TRAFFIC_OP::KIND kind = op->kind;
                const u32 value = op->value;
                if (kind == SLD_TRAFFIC_OP::DATA) {
                    u32 idle = 0;
                    if (const u32 words = page_length(op, end, idle); words >= PAGE_WORDS_LEAST) {
                        ::new (static_cast<void*>(out)) SCX_SCAN_STEP{.kind = SCX_SCAN_STEP::DR_WORDS,
                                                                      .value = idle,
                                                                      .flags = SCX_DR_DEFERRED_READ,
                                                                      .write_bits = value,
                                                                      .count = words,
                                                                      .write_data = data + op->data_at};
                        op += words * (idle != 0 ? 2 : 1) - 1;
                        continue;
                    }
                    ::new (static_cast<void*>(out)) SCX_SCAN_STEP{.kind = SCX_SCAN_STEP::DR,
                                                                  .value = value,
                                                                  .flags = SCX_DR_DEFERRED_READ,
                                                                  .write_bits = value,
                                                                  .write_data = data + op->data_at};
                    if (op->capture) [[unlikely]] {
                        out->read_bits = value;
                        out->read_data = take_capture(*op, value);
                    }
                } else if (kind != SLD_TRAFFIC_OP::INSTRUCTION) {
                    // Idle clocks and waits have the client's numbers for their kinds.
                    static_assert(u32{SLD_TRAFFIC_OP::IDLE} == SCX_SCAN_STEP::IDLE &&
                                  u32{SLD_TRAFFIC_OP::DELAY} == SCX_SCAN_STEP::DELAY);
                    ::new (static_cast<void*>(out))
                        SCX_SCAN_STEP{.kind = static_cast<SCX_SCAN_STEP::KIND>(kind), .value = value};
                } else {
                    break;
                }
            }
            m_plan.step_count += static_cast<u32>(out - first);
        }
    }

    // The node-instruction scans point into the plan's bits once those stop growing.
    void finish()
    {
        for (const SLD_STEP_EFFECT& e : m_plan.effects)
            if (e.kind == SLD_STEP_EFFECT::NODE_INSTRUCTION) m_plan.steps[e.step].write_data = m_plan.bits.data() + e.bits_at;
    }

private:
    // A page of words goes to the client as one step: at least this many words...
    static constexpr u32 PAGE_WORDS_LEAST = 4;
    // ...and bits enough to leave a sequence of the client room for three more.
    static constexpr u64 PAGE_BITS_MOST = 1u << 14;

    // The words of the page that starts at `op` (a data scan) and the idle clocks after
    // each (0: none): the scans from it on of its length that capture nothing, their bytes
    // one after another, each with the same idle clocks after it as the first (or each
    // with none), up to `end`.
    static u32 page_length(const SLD_TRAFFIC_OP* op, const SLD_TRAFFIC_OP* const end, u32& idle)
    {
        const u32 bits = op->value;
        if (op->capture) return 0;
        const bool idles = end - op >= 2 && op[1].kind == SLD_TRAFFIC_OP::IDLE;
        idle = idles ? op[1].value : 0;
        if (idles && idle == 0) return 0;  // a call of no clocks stays its own
        const u32 per_word = idles ? 2 : 1;
        const u64 word_bits = u64{bits} + 5 + idle;  // a word's scan from Run-Test/Idle and back, its idle clocks
        // A page queued as such says how long it is.
        if (op->page_left != 0)
            return static_cast<u32>(std::min<u64>(
                {op->page_left, PAGE_BITS_MOST / word_bits, static_cast<u64>(end - op) >> (per_word - 1)}));
        // Else the words are looked at one by one (no division: most runs are a word or two).
        const u32 stride = static_cast<u32>((u64{bits} + 7) / 8);
        u32 words = 1;
        u64 page_bits = word_bits;
        u32 next_at = op->data_at + stride;
        for (const SLD_TRAFFIC_OP* w = op + per_word; page_bits + word_bits <= PAGE_BITS_MOST && end - w >= per_word;
             w += per_word) {
            if (w->kind != SLD_TRAFFIC_OP::DATA || w->value != bits || w->capture || w->data_at != next_at) break;
            if (idles && (w[1].kind != SLD_TRAFFIC_OP::IDLE || w[1].value != idle)) break;
            ++words;
            page_bits += word_bits;
            next_at += stride;
        }
        return words;
    }

    // The next scan of the plan, in the room of the steps (grown when full).
    void add_step(const SCX_SCAN_STEP& step)
    {
        m_plan.steps.reserve(m_plan.step_count + 1, m_plan.step_count);
        m_plan.steps.put(m_plan.step_count++, step);
    }

    u32 instruction_bits() const { return m_hub.address_bits + m_hub.info.instruction_width; }

    [[gnu::always_inline]] u8* take_capture(SLD_TRAFFIC_OP& op, u64 bits)
    {
        m_plan.captured.push_back(&op);
        op.captured_at = static_cast<u32>(m_pool);
        m_pool += (bits + 7) / 8;
        return m_captures + op.captured_at;
    }

    u32 next_step() const { return m_plan.step_count; }

    void load_ir(u16 code)
    {
        if (m_record.current_ir == code) return;
        m_plan.effects.push_back({SLD_STEP_EFFECT::LOAD_IR, false, next_step(), 0, code, 0});
        add_step(SCX_SCAN_STEP{.kind = SCX_SCAN_STEP::IR, .value = code});
        m_record.current_ir = code;
    }

    // Writes {node address, instruction} into the hub's node-instruction register. Captures
    // of the traffic are deferred reads: the run's one flush hands them over.
    void node_instruction(u32 instruction, bool node_own, u8* captured)
    {
        load_ir(m_hub.instruction_code);
        const u32 n = instruction_bits();
        const u64 at = m_plan.bits.size();
        m_plan.bits.resize(at + (n + 7) / 8);
        sld_node_instruction_bits(m_address, instruction, m_hub.info.instruction_width, m_hub.address_bits,
                                  m_plan.bits.data() + at);
        m_plan.effects.push_back({SLD_STEP_EFFECT::NODE_INSTRUCTION, node_own, next_step(), m_address, instruction, at});
        // The data pointer is set by finish().
        add_step(SCX_SCAN_STEP{.kind = SCX_SCAN_STEP::DR,
                               .value = n,
                               .flags = SCX_DR_DEFERRED_READ,
                               .write_bits = n,
                               .read_bits = captured ? n : 0,
                               .read_data = captured});
        m_record.instruction_known = true;
        m_record.address = m_address;
        m_record.instruction = instruction;
        if (node_own) {
            m_record.node_has_instruction = true;
            m_record.node_instruction = instruction;
        }
    }

    // Another node (or another client) may have addressed the hub since this node's
    // instruction was loaded: address it again with the node's instruction.
    void make_ready_for_data()
    {
        const HUB_RECORD& r = m_record;
        u32 wanted = r.node_has_instruction ? r.node_instruction : 0;
        if (!r.node_has_instruction && r.instruction_known && r.address == m_address) wanted = r.instruction;
        if (!r.instruction_known || r.address != m_address || r.instruction != wanted) node_instruction(wanted, false, nullptr);
        load_ir(m_hub.data_code);
        m_data_ready = true;
    }

    const SLD_HUB& m_hub;
    SLD_SCAN_PLAN& m_plan;
    HUB_RECORD m_record;
    const u32 m_address;
    const u8* const m_data;
    u8* const m_captures;
    u64 m_pool = 0;
    bool m_data_ready = false;
};

// Carries the effects of the steps that ran into the library's record; a step that
// failed leaves what it would have changed unknown.
void apply_effects(SLD_HUB& hub, SLD_HUB_STATE& state, SLD_NODE& node, const SLD_SCAN_PLAN& plan, u32 done)
{
    for (const SLD_STEP_EFFECT& e : plan.effects) {
        if (e.step > done) break;
        if (e.step == done) {
            if (e.kind == SLD_STEP_EFFECT::LOAD_IR) hub.current_ir = ~0u;
            if (e.kind == SLD_STEP_EFFECT::NODE_INSTRUCTION) state.instruction_known = false;
            break;
        }
        if (e.kind == SLD_STEP_EFFECT::LOAD_IR) {
            hub.current_ir = e.value;
            continue;
        }
        state.instruction_known = true;
        state.address = e.address;
        state.instruction = e.value;
        if (e.node_instruction) {
            node.has_instruction = true;
            node.instruction = e.value;
        }
    }
}

const char* function_of(const SCX_SCAN_STEP& step)
{
    switch (step.kind) {
    case SCX_SCAN_STEP::IR: return "scx_access_ir";
    case SCX_SCAN_STEP::DR:
    case SCX_SCAN_STEP::DR_WORDS: return "scx_access_dr";
    case SCX_SCAN_STEP::IDLE: return "scx_run_test_idle";
    case SCX_SCAN_STEP::DELAY: return "scx_delay";
    case SCX_SCAN_STEP::DR_DEVICES: return "scx_access_dr_multiple";
    case SCX_SCAN_STEP::RELOCK: return "scx_unlock_then_lock";
    }
    return "scx_access_scans";
}

void deliver(const SLD_HUB& hub, const SLD_TRAFFIC_OP& op, const u8* captures)
{
    if (op.kind == SLD_TRAFFIC_OP::INSTRUCTION && op.capture)
        *static_cast<u32*>(op.capture) = sld_instruction_field(captures + op.captured_at, hub.info.instruction_width);
    if (op.kind == SLD_TRAFFIC_OP::DATA && op.capture) {
        const u32 n = op.value;
        sld_copy_bytes(static_cast<u8*>(op.capture), captures + op.captured_at, (static_cast<u64>(n) + 7) / 8);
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
        capture_bound = node.capture_bound;
        node.queued_bytes = 0;
        node.capture_bound = 0;
        plan.clear();
    }
    ~RUN_BUFFERS()
    {
        ops.clear();
        if (node.queue.empty()) node.queue.swap(ops);
        if (node.queued_bytes == 0) node.queue_data.swap(data);  // its size is room, kept
        node.capture_pool.swap(captures);
        std::swap(plan, node.plan);
    }
    RUN_BUFFERS(const RUN_BUFFERS&) = delete;
    RUN_BUFFERS& operator=(const RUN_BUFFERS&) = delete;
    SLD_NODE& node;
    SLD_TRAFFIC_QUEUE ops;
    std::vector<u8> data;
    std::vector<u8> captures;
    SLD_SCAN_PLAN plan;
    u64 capture_bound = 0;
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

    // One pool holds every capture of the run; it stays put while the scans point into
    // it. Its size is what the queued captures needed; captures cancelled since are left
    // out of it, so it may hold bytes no scan uses.
    run.captures.assign(run.capture_bound, 0);

    // The device is ours for the whole run, so no other client moves the hub between
    // an instruction load and the data scans that depend on it.
    SCX_SCOPED_LOCK lock;
    SCX_ERROR e = lock.lock(hub->open, SLD_TRAFFIC_LOCK_MS, 0);
    if (e != SCX_OK) return sld_from_scx(e, "scx_lock");
    const HUB_RECORD record{hub->current_ir,      state.instruction_known, state.address,
                            state.instruction,    node.has_instruction,    node.instruction};
    // A slice of the queue at a time: its scans stay in the cache between the planner
    // that writes them and the client that reads them. The client's deferred reads wait
    // for the one flush below, so the slices cost no round trip of their own.
    PLANNER planner(*hub, run.plan, record, node.index + 1, run.data.data(), run.captures.data());
    for (SLD_TRAFFIC_OP* op = run.ops.begin(); op != run.ops.end();) {
        SLD_TRAFFIC_OP* const slice_end = op + std::min<size_t>(run.ops.end() - op, SLD_PLAN_SLICE_OPS);
        run.plan.clear_scans();
        planner.plan_all(op, slice_end);
        planner.finish();
        op = slice_end;
        const u32 steps = run.plan.step_count;
        u32 done = 0;
        e = scx_access_scans(hub->open, run.plan.steps.data(), steps, &done);
        apply_effects(*hub, state, node, run.plan, done);
        if (e != SCX_OK) {
            r = sld_from_scx(e, steps ? function_of(run.plan.steps[std::min(done, steps - 1)]) : "scx_access_scans");
            break;
        }
    }
    const bool captures = planner.pool() != 0;
    if (r == SLD_OK && (wait_for_answers || captures) && (e = scx_flush(hub->open)) != SCX_OK) {
        state.instruction_known = false;
        r = sld_from_scx(e, "scx_flush");
    }
    lock.release();
    if (r != SLD_OK) return r;
    for (const SLD_TRAFFIC_OP* op : run.plan.captured) deliver(*hub, *op, run.captures.data());
    return SLD_OK;
}
