/*
 * Drops a node's pending captures so that a later flush cannot write into a buffer that is gone. A
 * scope holds either the sequence number at which it opened or a byte range, and cancel() checks
 * the node's queued operations against it under the registry mutex, nulling the capture pointer of
 * each match.
 */
#include "debughub_api/sld_capture_scope.h"

#include "debughub_api/sld_registry.h"

#include <functional>
#include <mutex>

SLD_CAPTURE_SCOPE::SLD_CAPTURE_SCOPE(u32 node) : m_node(node)
{
    SLD_REGISTRY& reg = sld_registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex());
    if (const SLD_NODE* n = reg.node(node)) m_first_sequence = n->next_sequence;
    else m_node = 0;
}

// Starting at the highest sequence number leaves the byte range to decide. A null or empty buffer
// gives node 0, for which cancel() returns at once.
SLD_CAPTURE_SCOPE::SLD_CAPTURE_SCOPE(u32 node, const void* buffer, size_t bytes)
    : m_node(buffer && bytes ? node : 0), m_first_sequence(~u64{0}), m_begin(static_cast<const u8*>(buffer)),
      m_end(static_cast<const u8*>(buffer) + (buffer ? bytes : 0))
{
}

u32 SLD_CAPTURE_SCOPE::cancel()
{
    if (m_node == 0) return 0;
    SLD_REGISTRY& reg = sld_registry();
    std::lock_guard<std::recursive_mutex> lock(reg.mutex());
    SLD_NODE* n = reg.node(m_node);
    if (!n) return 0;
    // Addresses of unrelated objects are compared through std::less, which orders them all.
    const std::less<const u8*> before;
    // Queued operations have consecutive numbers ending at next_sequence - 1: with next_sequence
    // 12 and 3 queued, they are 9, 10 and 11.
    const u64 first_queued = n->next_sequence - n->queue.size();
    const auto covered = [&](u64 sequence, const void* target, u64 bytes) {
        if (sequence >= m_first_sequence) return true;
        const u8* p = static_cast<const u8*>(target);
        return m_begin && before(p, m_end) && before(m_begin, p + bytes);
    };
    u32 cancelled = 0;
    for (size_t i = 0; i < n->queue.size(); ++i) {
        SLD_TRAFFIC_OP& op = n->queue[i];
        if (!op.capture || (op.kind != SLD_TRAFFIC_OP::DATA && op.kind != SLD_TRAFFIC_OP::INSTRUCTION)) continue;
        const u64 bytes = op.kind == SLD_TRAFFIC_OP::DATA ? (static_cast<u64>(op.value) + 7) / 8 : sizeof(u32);
        if (covered(first_queued + i, op.capture, bytes)) {
            op.capture = nullptr;
            ++cancelled;
        }
    }
    return cancelled;
}
