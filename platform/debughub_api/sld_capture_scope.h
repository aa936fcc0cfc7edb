#pragma once
// Ties a caller's capture buffer to a node's deferred traffic. Captures are written at
// the flush, which may come much later (at unlock or close, after the caller returned
// early on an error); a scope opened around the code that queues captures into a buffer
// cancels, when it goes, every capture of the node still pending into that buffer, so
// no flush can write into memory that is gone. The scans themselves still run; only
// their captures are dropped. A flush inside the scope delivers as usual.
#include "base_types/base_types.h"

#include <cstddef>

class SLD_CAPTURE_SCOPE {
public:
    // Covers every capture the node queues while the scope is open.
    explicit SLD_CAPTURE_SCOPE(u32 node);
    // Covers every pending capture of the node that lands in [buffer, buffer + bytes),
    // whenever it was queued (captures into other memory are left alone).
    SLD_CAPTURE_SCOPE(u32 node, const void* buffer, size_t bytes);
    ~SLD_CAPTURE_SCOPE() { cancel(); }
    SLD_CAPTURE_SCOPE(const SLD_CAPTURE_SCOPE&) = delete;
    SLD_CAPTURE_SCOPE& operator=(const SLD_CAPTURE_SCOPE&) = delete;

    // Cancels the covered captures now; how many were still pending.
    u32 cancel();

private:
    u32 m_node = 0;
    u64 m_first_sequence = 0;
    const u8* m_begin = nullptr;
    const u8* m_end = nullptr;
};
