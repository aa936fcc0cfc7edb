/*
 * Keeps, per erase block, the current attempt number and the lowest address programmed, in two
 * maps keyed by block start.
 */
#include "parallel_flash/dorv_pfl_retry_policy.h"

#include <algorithm>

u32 DORV_PFL_RETRY_POLICY::attempt(u64 block_start) const
{
    const auto it = m_attempts.find(block_start);
    return it == m_attempts.end() ? 1 : it->second;
}

bool DORV_PFL_RETRY_POLICY::retry(u64 block_start)
{
    const u32 current = attempt(block_start);
    // With m_retries at 3, attempts 1 to 3 advance and attempt 4 is refused, so four programmings
    // are the limit.
    if (current >= m_retries + 1)
        return false;
    m_attempts[block_start] = current + 1;
    return true;
}

void DORV_PFL_RETRY_POLICY::note_programmed(u64 block_start, u64 address)
{
    auto [it, inserted] = m_programmed.emplace(block_start, address);
    if (!inserted)
        it->second = std::min(it->second, address);
}

u64 DORV_PFL_RETRY_POLICY::first_programmed(u64 block_start, u64 fallback) const
{
    const auto it = m_programmed.find(block_start);
    return it == m_programmed.end() ? fallback : std::min(it->second, fallback);
}
