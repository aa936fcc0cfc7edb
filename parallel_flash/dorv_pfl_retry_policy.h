#pragma once
// How often the loader's state machine may program an erase block in one call. Every
// reprogramming erases the whole block, so the count lives with the block, not with the
// step: a block whose programming takes several steps (a short word step to a buffer
// boundary, then buffers) is given up after `retries` reprogrammings whatever step
// needed them.
#include "base_types/base_types.h"

#include <map>

class DORV_PFL_RETRY_POLICY {
public:
    explicit DORV_PFL_RETRY_POLICY(u32 retries) : m_retries(retries) {}

    // 1 for the block's first programming, 2 for its first reprogramming, ...
    u32 attempt(u64 block_start) const;
    // A step of the block must be programmed again: true (and the attempt number goes
    // up) while the block has reprogrammings left.
    bool retry(u64 block_start);
    // A step programmed from `address` on; the first such address of a block is where a
    // reprogramming (after the block's re-erase) starts again.
    void note_programmed(u64 block_start, u64 address);
    u64 first_programmed(u64 block_start, u64 fallback) const;

private:
    u32 m_retries = 0;
    std::map<u64, u32> m_attempts;
    std::map<u64, u64> m_programmed;
};
