#include "debughub_api/sld_api.h"

#include "debughub_api/sld_chain_access.h"
#include "debughub_api/sld_hub_device.h"
#include "scan_client/scx_scoped_lock.h"
#include "debughub_api/sld_node_traffic.h"
#include "debughub_api/sld_registry.h"
#include "debughub_api/sld_word_bytes.h"

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

[[gnu::noinline]] void grow_queue_data(SLD_NODE& node, u64 bytes)
{
    node.queue_data.resize(std::max<u64>({2 * node.queue_data.size(), bytes, 4096}));
}

// n bytes of a scan's data, zeros where the caller gave none.
[[gnu::always_inline]] inline void put_bytes(u8* to, const u8* from, u64 n)
{
    if (n - 1 < 8) {
        // A word (nearly every scan), zeros where no data is given: no library call.
        static constexpr u8 ZEROS[8] = {};
        sld_copy_word_bytes(to, from ? from : ZEROS, static_cast<u32>(n));
    } else if (!from) {
        std::memset(to, 0, n);
    } else {
        std::memcpy(to, from, n);
    }
}

// A node word's bytes at the end of the queue's data, zeros where the caller gave none;
// where they start. The data vector's size is room kept from run to run; the queued
// bytes are the part in use.
[[gnu::always_inline]] inline u64 append_bytes(SLD_NODE& node, const u8* from, u64 n)
{
    const u64 at = node.queued_bytes;
    if (node.queue_data.size() - at < n) [[unlikely]]
        grow_queue_data(node, at + n);
    node.queued_bytes = at + n;
    put_bytes(node.queue_data.data() + at, from, n);
    return at;
}

// Queues `count` node words (each a DATA operation, with an IDLE one after it when
// `idle_clocks` is not 0) that bring the queue to neither limit: one resize of the queue
// and of its data for all of them.
void queue_words(SLD_NODE& node, u32 count, u32 n_bits, u64 bytes, const u8* from, size_t data_stride, u8* into,
                 size_t capture_stride, u32 idle_clocks)
{
    const u64 per_word = idle_clocks != 0 ? 2 : 1;
    // Pages grow a queue to its run's length: room for that at once spares the copies of
    // doubling (the room's pages are touched only as operations are written).
    if (node.queue.size() + count * per_word > node.queue.capacity())
        node.queue.reserve_more(std::max<u64>(count * per_word, SLD_QUEUE_FLUSH_OPS - node.queue.size()));
    size_t next = node.queue.size();
    const u64 at = node.queued_bytes;
    const u64 total = count * bytes;
    if (node.queue_data.size() - at < total) grow_queue_data(node, at + total);
    u8* to = node.queue_data.data() + at;
    if (!from)
        std::memset(to, 0, total);
    else if (data_stride == bytes)
        std::memcpy(to, from, total);
    else if (bytes <= 8)
        // A word each (a page read sends one word of zeros again and again): no library call.
        for (u32 k = 0; k < count; ++k)
            sld_copy_word_bytes(to + k * bytes, from + k * data_stride, static_cast<u32>(bytes));
    else
        for (u32 k = 0; k < count; ++k) std::memcpy(to + k * bytes, from + k * data_stride, bytes);
    // An operation per word and an idle one after it where asked: each case its own loop, so
    // that a word costs only its writes.
    const SLD_TRAFFIC_OP idle{.value = idle_clocks, .kind = SLD_TRAFFIC_OP::IDLE};
    SLD_TRAFFIC_OP word{.data_at = static_cast<u32>(at), .value = n_bits, .kind = SLD_TRAFFIC_OP::DATA};
    const u32 step = static_cast<u32>(bytes);
    const auto page_left = [count](u32 k) { return static_cast<u16>(std::min<u32>(count - k, 0xFFFF)); };
    if (!into && idle_clocks == 0) {
        // A stream's page.
        for (u32 k = 0; k < count; ++k, word.data_at += step) {
            word.page_left = page_left(k);
            node.queue.put(next++, word);
        }
    } else if (!into) {
        // A page written.
        for (u32 k = 0; k < count; ++k, word.data_at += step) {
            word.page_left = page_left(k);
            node.queue.put(next++, word);
            node.queue.put(next++, idle);
        }
    } else {
        for (u32 k = 0; k < count; ++k, word.data_at += step) {
            word.capture = into + k * capture_stride;
            node.queue.put(next++, word);
            if (idle_clocks != 0) node.queue.put(next++, idle);
        }
    }
    node.queue.set_size(next);
    node.queued_bytes = at + total;
    if (into) node.capture_bound += total;
    node.next_sequence += count * per_word;
}

using LOCK = std::lock_guard<std::recursive_mutex>;

SLD_RESULT invalid_handle(const char* kind, u32 handle)
{
    sld_set_error(fmt::format("{} handle {} is not open", kind, handle));
    return SLD_ERR_INVALID_HANDLE;
}

SLD_RESULT node_not_found(const SLD_HUB& hub, u32 index)
{
    sld_set_error(fmt::format("the hub has {} nodes, no node {}", hub.nodes.size(), index));
    return SLD_ERR_NODE_NOT_FOUND;
}

// The chain of a hardware name learnt by sld_get_hardware_name.
SLD_RESULT chain_of(SLD_REGISTRY& reg, const char* hardware_name, SCX_CHAIN** chain)
{
    if (!hardware_name) return SLD_ERR_INVALID_ARGUMENT;
    const u32* id = reg.hardware_id(hardware_name);
    if (!id) {
        sld_set_error(fmt::format("unknown hardware \"{}\"", hardware_name));
        return SLD_ERR_UNKNOWN_HARDWARE;
    }
    SCX_HARDWARE record{};
    const SCX_ERROR e = scx_find_hardware(*id, &record, 0);
    if (e != SCX_OK) return sld_from_scx(e, "scx_find_hardware");
    *chain = record.chain;
    return SLD_OK;
}

// The client's device list (dummy positions are not in it) as device ids.
SLD_RESULT read_device_ids(SCX_CHAIN* chain, std::vector<u32>& ids)
{
    std::vector<SCX_DEVICE> devices;
    if (const SLD_RESULT r = sld_read_devices(chain, devices); r != SLD_OK) return r;
    ids.clear();
    for (u32 i = 0; i < devices.size(); ++i) ids.push_back(SLD_DEVICE_ID_BASE + i);
    return SLD_OK;
}

// Runs `body(registry, chain)` for a hardware name learnt by sld_get_hardware_name,
// under the registry's lock, with the thread's error text cleared.
template <class BODY>
SLD_RESULT with_chain(const char* hardware_name, BODY&& body)
{
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    sld_clear_error();
    SCX_CHAIN* chain = nullptr;
    if (const SLD_RESULT r = chain_of(reg, hardware_name, &chain); r != SLD_OK) return r;
    return body(reg, chain);
}

// Runs `body(registry, node)` for an open node handle under the registry's lock, with
// the thread's error text cleared; 3 for a handle that is not open.
template <class BODY>
SLD_RESULT with_node(u32 node, BODY&& body)
{
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    sld_clear_error();
    SLD_NODE* n = reg.node(node);
    if (!n) return invalid_handle("node", node);
    return body(reg, *n);
}

// A queue grown long runs without waiting for a flush.
[[gnu::noinline]] SLD_RESULT run_long_queue(SLD_REGISTRY& reg, SLD_NODE& node) { return sld_run_node_traffic(reg, node, false); }

// Queues one operation.
[[gnu::always_inline]] inline SLD_RESULT enqueue(SLD_REGISTRY& reg, SLD_NODE& node, const SLD_TRAFFIC_OP& op)
{
    node.queue.push_back(op);
    ++node.next_sequence;
    if (node.queue.size() >= SLD_QUEUE_FLUSH_OPS || node.queued_bytes >= SLD_QUEUE_FLUSH_BYTES) [[unlikely]]
        return run_long_queue(reg, node);
    return SLD_OK;
}

// Queues an operation that carries only a number (idle clocks, a wait).
SLD_RESULT enqueue_plain(u32 node, SLD_TRAFFIC_OP::KIND kind, u32 value)
{
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        SLD_TRAFFIC_OP op;
        op.kind = kind;
        op.value = value;
        return enqueue(reg, n, op);
    });
}

}  // namespace

SLD_RESULT sld_get_hardware_name(u32 hardware_id, std::string* name)
{
    if (!name) return SLD_ERR_INVALID_ARGUMENT;
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    sld_clear_error();
    SCX_HARDWARE record{};
    const SCX_ERROR e = scx_find_hardware(hardware_id, &record, 0);
    if (e != SCX_OK) return sld_from_scx(e, "scx_find_hardware");
    if (record.features & SCX_FEATURE_NO_DEBUG_HUB) {
        sld_set_error(fmt::format("hardware {} cannot reach debug hubs", record.name ? record.name : "?"));
        return SLD_ERR_HUB_NOT_SUPPORTED;
    }
    *name = record.name ? record.name : "";
    reg.remember_hardware(*name, hardware_id);
    return SLD_OK;
}

SLD_RESULT sld_refresh_device(const char* hardware_name)
{
    return with_chain(hardware_name, [](SLD_REGISTRY& reg, SCX_CHAIN* chain) -> SLD_RESULT {
        const SCX_ERROR e = scx_scan_device_chain(chain);
        // The scan passes through Test-Logic-Reset: every hub is back at address 0.
        reg.forget_instructions(chain);
        return sld_from_scx(e, "scx_scan_device_chain");
    });
}

SLD_RESULT sld_get_device(const char* hardware_name, u32* count, std::vector<u32>* device_ids)
{
    if (!hardware_name || !count) return SLD_ERR_INVALID_ARGUMENT;
    return with_chain(hardware_name, [&](SLD_REGISTRY&, SCX_CHAIN* chain) -> SLD_RESULT {
        std::vector<u32> ids;
        if (const SLD_RESULT r = read_device_ids(chain, ids); r != SLD_OK) return r;
        *count = static_cast<u32>(ids.size());
        if (device_ids) *device_ids = std::move(ids);
        return SLD_OK;
    });
}

SLD_RESULT sld_hub_open(const char* hardware_name, u32 device_id, u32* hub)
{
    if (!hub) return SLD_ERR_INVALID_ARGUMENT;
    *hub = 0;
    return with_chain(hardware_name, [&](SLD_REGISTRY&, SCX_CHAIN* chain) -> SLD_RESULT {
        if (device_id < SLD_DEVICE_ID_BASE) {
            sld_set_error(fmt::format("0x{:X} is not a device id of sld_get_device", device_id));
            return SLD_ERR_DEVICE_NOT_FOUND;
        }
        return sld_hub_open_on_chain(chain, device_id - SLD_DEVICE_ID_BASE, hub);
    });
}

SLD_RESULT sld_hub_close(u32 hub)
{
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    sld_clear_error();
    SLD_HUB* h = reg.hub(hub);
    if (!h) return invalid_handle("hub", hub);
    // Nodes still open run what they queued, as sld_node_close would; the hub closes anyway.
    SLD_RESULT first_error = SLD_OK;
    for (u32 node : std::vector<u32>(h->node_handles)) {
        SLD_NODE* n = reg.node(node);
        const SLD_RESULT r = n ? sld_run_node_traffic(reg, *n) : SLD_OK;
        if (first_error == SLD_OK) first_error = r;
    }
    sld_hub_close_handle(reg, hub);
    return first_error;
}

SLD_RESULT sld_hub_get_number_of_nodes(u32 hub, u32* count)
{
    if (!count) return SLD_ERR_INVALID_ARGUMENT;
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    const SLD_HUB* h = reg.hub(hub);
    if (!h) return invalid_handle("hub", hub);
    *count = static_cast<u32>(h->nodes.size());
    return SLD_OK;
}

SLD_RESULT sld_hub_get_node_info(u32 hub, u32 index, SLD_NODE_INFO* info)
{
    if (!info) return SLD_ERR_INVALID_ARGUMENT;
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    const SLD_HUB* h = reg.hub(hub);
    if (!h) return invalid_handle("hub", hub);
    if (index >= h->nodes.size()) return node_not_found(*h, index);
    *info = h->nodes[index];
    return SLD_OK;
}

SLD_RESULT sld_node_open(u32 hub, u32 index, u32* node)
{
    if (!node) return SLD_ERR_INVALID_ARGUMENT;
    *node = 0;
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    sld_clear_error();
    SLD_HUB* h = reg.hub(hub);
    if (!h) return invalid_handle("hub", hub);
    if (index >= h->nodes.size()) return node_not_found(*h, index);
    const SLD_RESULT r = sld_hub_attach_device(*h);
    if (r != SLD_OK) return r;
    SLD_NODE n;
    n.handle = reg.next_handle();
    n.hub = hub;
    n.index = index;
    h->node_handles.push_back(n.handle);
    // What other clients did with the hub since it was read is unknown.
    reg.state(h->chain, h->position).instruction_known = false;
    *node = reg.add_node(std::move(n)).handle;
    return SLD_OK;
}

SLD_RESULT sld_node_close(u32 node)
{
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        const SLD_RESULT r = sld_run_node_traffic(reg, n);
        sld_node_close_handle(reg, node);
        return r;
    });
}

SLD_RESULT sld_node_lock_manual(u32 node, u32 timeout_ms)
{
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        if (n.locked) return SLD_ERR_ALREADY_LOCKED;
        SLD_HUB* h = reg.hub(n.hub);
        if (!h) return invalid_handle("hub", n.hub);
        SLD_HUB_STATE& state = reg.state(h->chain, h->position);
        if (state.node_locks.contains(n.index)) {
            sld_set_error(fmt::format("node {} of the hub on device {} is locked by another client", n.index, h->position + 1));
            return SLD_ERR_CHAIN_IN_USE;
        }
        const SLD_RESULT r = sld_hub_attach_device(*h);
        if (r != SLD_OK) return r;
        // The device must be free for us within the time-out; it is locked again around
        // every run of the node's traffic, so other nodes stay usable meanwhile.
        SCX_SCOPED_LOCK probe;
        const SCX_ERROR e = probe.lock(h->open, timeout_ms, 0);
        if (e != SCX_OK) return sld_from_scx(e, "scx_lock");
        probe.release();
        n.locked = true;
        state.node_locks[n.index] = node;
        return SLD_OK;
    });
}

SLD_RESULT sld_node_unlock(u32 node)
{
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        const SLD_RESULT r = sld_run_node_traffic(reg, n);
        if (!n.locked) return r;
        if (const SLD_HUB* h = reg.hub(n.hub)) reg.state(h->chain, h->position).node_locks.erase(n.index);
        n.locked = false;
        return r;
    });
}

SLD_RESULT sld_node_access_ir(u32 node, u32 instruction, u32* capture, u32 flags)
{
    (void)flags;
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        const SLD_HUB* h = reg.hub(n.hub);
        if (!h) return invalid_handle("hub", n.hub);
        // Callers that know the hub's layout may pass the whole register value {node
        // address, instruction}; any other bits above the instruction field are a mistake.
        const u32 width = h->info.instruction_width;
        const u32 above = width < 32 ? instruction >> width : 0;
        if (above != 0 && above != n.index + 1) {
            sld_set_error(
                fmt::format("node instruction 0x{:X} does not fit the hub's {}-bit instruction field", instruction, width));
            return SLD_ERR_INVALID_ARGUMENT;
        }
        SLD_TRAFFIC_OP op;
        op.kind = SLD_TRAFFIC_OP::INSTRUCTION;
        op.value = width < 32 ? instruction & ((1u << width) - 1) : instruction;
        op.capture = capture;
        if (capture) n.capture_bound += (h->address_bits + width + 7) / 8;
        return enqueue(reg, n, op);
    });
}

SLD_RESULT sld_node_access_dr(u32 node, u32 n_bits, const void* data, void* capture, u32 flags)
{
    (void)flags;
    if (n_bits == 0) return SLD_ERR_INVALID_ARGUMENT;
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        SLD_TRAFFIC_OP op;
        op.kind = SLD_TRAFFIC_OP::DATA;
        op.value = n_bits;
        const u64 bytes = (static_cast<u64>(n_bits) + 7) / 8;
        op.data_at = static_cast<u32>(append_bytes(n, static_cast<const u8*>(data), bytes));  // zeros without data
        op.capture = capture;
        if (capture) n.capture_bound += bytes;
        return enqueue(reg, n, op);
    });
}

SLD_RESULT sld_node_access_dr_words(u32 node, u32 count, u32 n_bits, const void* data, size_t data_stride, void* capture,
                                    size_t capture_stride, u32 idle_clocks)
{
    if (count == 0) return SLD_OK;
    if (n_bits == 0) return SLD_ERR_INVALID_ARGUMENT;
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        const u64 bytes = (static_cast<u64>(n_bits) + 7) / 8;
        const u8* from = static_cast<const u8*>(data);
        u8* into = static_cast<u8*>(capture);
        SLD_RESULT first = SLD_OK;
        // Each call of the rounds would clear the error text first; only a failure sets it.
        bool failed_last = false;
        const auto queue = [&](const SLD_TRAFFIC_OP& op) {
            if (failed_last) sld_clear_error();
            const SLD_RESULT r = enqueue(reg, n, op);
            failed_last = r != SLD_OK;
            if (failed_last && first == SLD_OK) first = r;
        };
        SLD_TRAFFIC_OP idle;
        idle.kind = SLD_TRAFFIC_OP::IDLE;
        idle.value = idle_clocks;
        const u64 ops_per_word = idle_clocks != 0 ? 2 : 1;
        for (u32 k = 0; k < count;) {
            // The words that bring the queue to no limit go in at once (the queue is below
            // both limits between calls); the word that reaches one goes as its calls would,
            // and runs the queue.
            const u64 quiet = std::min<u64>({(SLD_QUEUE_FLUSH_OPS - 1 - n.queue.size()) / ops_per_word,
                                             (SLD_QUEUE_FLUSH_BYTES - 1 - n.queued_bytes) / bytes, count - k});
            if (quiet != 0) {
                if (failed_last) sld_clear_error();
                failed_last = false;
                queue_words(n, static_cast<u32>(quiet), n_bits, bytes, from ? from + k * data_stride : nullptr,
                            data_stride, into ? into + k * capture_stride : nullptr, capture_stride, idle_clocks);
                k += static_cast<u32>(quiet);
                if (k == count) break;
            }
            SLD_TRAFFIC_OP op;
            op.kind = SLD_TRAFFIC_OP::DATA;
            op.value = n_bits;
            op.data_at = static_cast<u32>(append_bytes(n, from ? from + k * data_stride : nullptr, bytes));
            if (into) {
                op.capture = into + k * capture_stride;
                n.capture_bound += bytes;
            }
            queue(op);
            if (idle_clocks != 0) queue(idle);
            ++k;
        }
        return first;
    });
}

namespace {

// Queues steps[k..count) as sld_node_queue does, k moving past the steps taken.
SLD_RESULT queue_steps(SLD_REGISTRY& reg, SLD_NODE& n, const SLD_NODE_STEP* steps, u32 count, u32& k)
{
    SLD_RESULT r = SLD_OK;
    while (k < count) {
        // The steps up to the queue's length limit go in with one resize; the last of
        // them, or one whose data reaches the bytes limit, runs the queue.
        const size_t base = n.queue.size();
        const u32 chunk = static_cast<u32>(std::min<u64>(count - k, SLD_QUEUE_FLUSH_OPS - base));
        n.queue.reserve_more(chunk);
        SLD_TRAFFIC_OP* const room = n.queue.end();  // the chunk's operations go here
        const SLD_NODE_STEP* const list = steps + k;
        u32 j = 0;
        bool full = false;
        // The queue's data end, its room and the capture bound stay at hand for the
        // chunk (the bytes written could be any of them, as far as the compiler knows).
        u64 at = n.queued_bytes;
        u8* data = n.queue_data.data();
        u64 room_end = n.queue_data.size();
        u64 capture_bound = n.capture_bound;
        // A step's kind is its operation's, one up.
        static_assert(SLD_NODE_STEP::DR + 1 == SLD_TRAFFIC_OP::DATA && SLD_NODE_STEP::RTI + 1 == SLD_TRAFFIC_OP::IDLE &&
                      SLD_NODE_STEP::DELAY + 1 == SLD_TRAFFIC_OP::DELAY);
        for (; j < chunk; ++j) {
            // Only what the step's kind uses is read: a word is a few steps.
            const SLD_NODE_STEP& s = list[j];
            const SLD_NODE_STEP::KIND kind = s.kind;
            if (kind != SLD_NODE_STEP::DR) {
                ::new (static_cast<void*>(room + j))
                    SLD_TRAFFIC_OP{.value = s.value, .kind = static_cast<SLD_TRAFFIC_OP::KIND>(kind + 1)};
                continue;
            }
            const u32 bits = s.value;
            if (bits == 0) {
                r = SLD_ERR_INVALID_ARGUMENT;
                break;
            }
            const u64 bytes = (static_cast<u64>(bits) + 7) / 8;
            if (room_end - at < bytes) [[unlikely]] {
                grow_queue_data(n, at + bytes);
                data = n.queue_data.data();
                room_end = n.queue_data.size();
            }
            put_bytes(data + at, static_cast<const u8*>(s.data), bytes);
            ::new (static_cast<void*>(room + j)) SLD_TRAFFIC_OP{
                .capture = s.capture, .data_at = static_cast<u32>(at), .value = bits, .kind = SLD_TRAFFIC_OP::DATA};
            at += bytes;
            if (s.capture) capture_bound += bytes;
            if (at >= SLD_QUEUE_FLUSH_BYTES) [[unlikely]] {
                ++j;
                full = true;
                break;
            }
        }
        n.queued_bytes = at;
        n.capture_bound = capture_bound;
        n.queue.set_size(base + j);
        n.next_sequence += j;
        k += j;
        if (r != SLD_OK) break;
        if (full || n.queue.size() >= SLD_QUEUE_FLUSH_OPS) [[unlikely]] {
            // The run's answer is the step's; the steps after it wait for the caller.
            r = run_long_queue(reg, n);
            if (r != SLD_OK) --k;
            break;
        }
    }
    return r;
}

// Queues `rounds` rounds of the steps of `round` (every DR step of more than 0 bits), each
// of which brings the queue to neither limit: one resize of the queue and of its data for
// all of them. A DR step of round r reads its data at data + r * its stride. A round's
// operations are the same but for where their data lies: written once, then copied and
// given their data, round by round.
void queue_quiet_rounds(SLD_NODE& n, const SLD_NODE_STEP* round, const size_t* data_strides, u32 count, u32 first,
                        u32 rounds, u64 round_bytes)
{
    struct DR_PART {
        u32 index;       // the step's place in the round
        u32 offset;      // its data's, from the round's first byte
        u32 bytes;
        const u8* from;  // round `first`'s data (null: zeros)
        size_t stride;
    };
    // A round is a few steps (a word's): both lists stay in the frame.
    boost::container::small_vector<SLD_TRAFFIC_OP, 8> ops(count);
    boost::container::small_vector<DR_PART, 8> parts;
    u64 round_captures = 0;
    u32 offset = 0;
    for (u32 i = 0; i < count; ++i) {
        const SLD_NODE_STEP& s = round[i];
        if (s.kind != SLD_NODE_STEP::DR) {
            ops[i] = SLD_TRAFFIC_OP{.value = s.value, .kind = static_cast<SLD_TRAFFIC_OP::KIND>(s.kind + 1)};
            continue;
        }
        const u32 bytes = static_cast<u32>((static_cast<u64>(s.value) + 7) / 8);
        const u8* from = static_cast<const u8*>(s.data);
        const size_t stride = from && data_strides ? data_strides[i] : 0;
        if (from) from += first * stride;
        ops[i] = SLD_TRAFFIC_OP{.capture = s.capture, .value = s.value, .kind = SLD_TRAFFIC_OP::DATA};
        parts.push_back({i, offset, bytes, from, stride});
        offset += bytes;
        if (s.capture) round_captures += bytes;
    }
    // A round of one word (with idle clocks after it, or none) makes the rounds a page.
    const bool page = parts.size() == 1 && round_captures == 0 &&
                      (count == 1 || (count == 2 && parts[0].index == 0 && ops[1].kind == SLD_TRAFFIC_OP::IDLE &&
                                      ops[1].value != 0));
    n.queue.reserve_more(static_cast<size_t>(count) * rounds);
    const u64 at0 = n.queued_bytes;
    if (n.queue_data.size() - at0 < round_bytes * rounds) grow_queue_data(n, at0 + round_bytes * rounds);
    SLD_TRAFFIC_OP* out = n.queue.end();
    u8* const data = n.queue_data.data();
    u64 at = at0;
    for (u32 r = 0; r < rounds; ++r, out += count, at += round_bytes) {
        for (u32 i = 0; i < count; ++i) ::new (static_cast<void*>(out + i)) SLD_TRAFFIC_OP(ops[i]);
        if (page) out[0].page_left = static_cast<u16>(std::min<u32>(rounds - r, 0xFFFF));
        for (const DR_PART& d : parts) {
            out[d.index].data_at = static_cast<u32>(at + d.offset);
            put_bytes(data + at + d.offset, d.from ? d.from + r * d.stride : nullptr, d.bytes);
        }
    }
    n.queue.set_size(static_cast<size_t>(out - n.queue.begin()));
    n.queued_bytes = at;
    n.capture_bound += round_captures * rounds;
    n.next_sequence += static_cast<u64>(count) * rounds;
}

}  // namespace

SLD_RESULT sld_node_queue(u32 node, const SLD_NODE_STEP* steps, u32 count, u32* done)
{
    if (done) *done = 0;
    if (count == 0) return SLD_OK;
    if (!steps) return SLD_ERR_INVALID_ARGUMENT;
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        u32 k = 0;
        const SLD_RESULT r = queue_steps(reg, n, steps, count, k);
        if (done) *done = k;
        return r;
    });
}

SLD_RESULT sld_node_queue_rounds(u32 node, const SLD_NODE_STEP* round, const size_t* data_strides, u32 count,
                                 u32 rounds, u32* done)
{
    if (done) *done = 0;
    if (count == 0 || rounds == 0) return SLD_OK;
    if (!round) return SLD_ERR_INVALID_ARGUMENT;
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        u64 round_bytes = 0;
        bool plain = true;  // no DR step of 0 bits
        for (u32 i = 0; i < count; ++i) {
            if (round[i].kind != SLD_NODE_STEP::DR) continue;
            plain = plain && round[i].value != 0;
            round_bytes += (static_cast<u64>(round[i].value) + 7) / 8;
        }
        // The steps of a round, for one that goes as sld_node_queue's steps.
        std::vector<SLD_NODE_STEP> one;
        u64 taken = 0;
        SLD_RESULT r = SLD_OK;
        for (u32 first = 0; first < rounds;) {
            // The rounds that bring the queue to no limit go in at once (the queue is below
            // both limits between calls); a round that reaches one, or one with a DR step
            // of 0 bits, goes as sld_node_queue's steps and ends the call where they end it.
            const u64 quiet = plain ? std::min<u64>({(SLD_QUEUE_FLUSH_OPS - 1 - n.queue.size()) / count,
                                                     round_bytes ? (SLD_QUEUE_FLUSH_BYTES - 1 - n.queued_bytes) / round_bytes
                                                                 : rounds - first,
                                                     rounds - first})
                                    : 0;
            if (quiet != 0) {
                queue_quiet_rounds(n, round, data_strides, count, first, static_cast<u32>(quiet), round_bytes);
                first += static_cast<u32>(quiet);
                taken += quiet * count;
                continue;
            }
            one.assign(round, round + count);
            if (data_strides)
                for (u32 i = 0; i < count; ++i)
                    if (one[i].kind == SLD_NODE_STEP::DR && one[i].data)
                        one[i].data = static_cast<const u8*>(one[i].data) + first * data_strides[i];
            u32 k = 0;
            r = queue_steps(reg, n, one.data(), count, k);
            taken += k;
            if (r != SLD_OK || k < count || n.queue.empty()) break;
            ++first;
        }
        if (done) *done = static_cast<u32>(std::min<u64>(taken, ~u32{0}));
        return r;
    });
}

SLD_RESULT sld_node_queue_dr_words(u32 node, u32 count, u32 n_bits, const void* data, size_t data_stride, u32* done)
{
    if (done) *done = 0;
    if (count == 0) return SLD_OK;
    return with_node(node, [&](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT {
        if (n_bits == 0) return SLD_ERR_INVALID_ARGUMENT;
        const u64 bytes = (static_cast<u64>(n_bits) + 7) / 8;
        const u8* from = static_cast<const u8*>(data);
        // The words that bring the queue to no limit go in at once (the queue is below
        // both limits between calls); the next one reaches a limit and runs the queue.
        const u32 quiet = static_cast<u32>(std::min<u64>(
            {SLD_QUEUE_FLUSH_OPS - 1 - n.queue.size(), (SLD_QUEUE_FLUSH_BYTES - 1 - n.queued_bytes) / bytes, count}));
        if (quiet != 0) queue_words(n, quiet, n_bits, bytes, from, data_stride, nullptr, 0, 0);
        if (done) *done = quiet;
        if (quiet == count) return SLD_OK;
        SLD_TRAFFIC_OP op;
        op.kind = SLD_TRAFFIC_OP::DATA;
        op.value = n_bits;
        op.data_at = static_cast<u32>(append_bytes(n, from ? from + quiet * data_stride : nullptr, bytes));
        const SLD_RESULT r = enqueue(reg, n, op);
        if (done && r == SLD_OK) *done = quiet + 1;
        return r;
    });
}

SLD_RESULT sld_node_rti(u32 node, u32 clocks) { return enqueue_plain(node, SLD_TRAFFIC_OP::IDLE, clocks); }

SLD_RESULT sld_node_delay(u32 node, u32 microseconds) { return enqueue_plain(node, SLD_TRAFFIC_OP::DELAY, microseconds); }

SLD_RESULT sld_node_flush(u32 node)
{
    return with_node(node, [](SLD_REGISTRY& reg, SLD_NODE& n) -> SLD_RESULT { return sld_run_node_traffic(reg, n); });
}

SLD_HANDLE_COUNTS sld_get_handle_counts()
{
    SLD_REGISTRY& reg = sld_registry();
    LOCK lock(reg.mutex());
    return reg.counts();
}
