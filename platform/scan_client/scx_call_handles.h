#pragma once
// The handles of one client call, with their device positions: up to eight sit in the
// frame itself, so that a call over several devices of a chain allocates nothing; a
// call over more spills to the heap.
// (A general small vector grows out of line on every push.)
#include "base_types/base_types.h"

#include <algorithm>
#include <span>
#include <vector>

class SCX_CALL_HANDLES {
public:
    void add(u32 id, i32 position)
    {
        if (m_count < INLINE) {
            m_ids[m_count] = id;
            m_positions[m_count] = position;
        } else {
            spill(id, position);
        }
        ++m_count;
    }
    std::span<const u32> ids() const { return {m_count <= INLINE ? m_ids : m_more_ids.data(), m_count}; }
    std::span<const i32> positions() const
    {
        return {m_count <= INLINE ? m_positions : m_more_positions.data(), m_count};
    }

private:
    static constexpr u32 INLINE = 8;
    [[gnu::noinline]] void spill(u32 id, i32 position)
    {
        if (m_count == INLINE) {
            m_more_ids.assign(m_ids, m_ids + INLINE);
            m_more_positions.assign(m_positions, m_positions + INLINE);
        }
        m_more_ids.push_back(id);
        m_more_positions.push_back(position);
    }
    u32 m_count = 0;
    u32 m_ids[INLINE];
    i32 m_positions[INLINE];
    std::vector<u32> m_more_ids;
    std::vector<i32> m_more_positions;
};
