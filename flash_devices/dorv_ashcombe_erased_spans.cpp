/*
 * Remembers, for each chain position, which word ranges were erased and answers whether a range
 * lies wholly inside one of them. reset must size the table first: add ignores a position past its
 * end, and covers gives false there.
 */
#include "flash_devices/dorv_ashcombe_erased_spans.h"

#include <algorithm>

void DORV_ASHCOMBE_ERASED_SPANS::reset(size_t n_positions) { m_spans.assign(n_positions, {}); }

void DORV_ASHCOMBE_ERASED_SPANS::add(u32 position, u32 first, u32 end)
{
    if (position >= m_spans.size() || end <= first)
        return;
    std::vector<std::pair<u32, u32>>& spans = m_spans[position];
    spans.emplace_back(first, end);
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<u32, u32>> merged;
    // Touching spans join too: [0, 0x1000) and [0x1000, 0x2000) become [0, 0x2000), so covers
    // needs to find just one span around its range.
    for (const auto& span : spans) {
        if (!merged.empty() && span.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, span.second);
        else
            merged.push_back(span);
    }
    spans = std::move(merged);
}

bool DORV_ASHCOMBE_ERASED_SPANS::covers(u32 position, u32 first, u32 n) const
{
    if (n == 0)
        return true;
    if (position >= m_spans.size())
        return false;
    // In 64 bits, first + n cannot wrap.
    const u64 end = u64{first} + n;
    for (const auto& [a, b] : m_spans[position])
        if (a <= first && end <= b)
            return true;
    return false;
}
