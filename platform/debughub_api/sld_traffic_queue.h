#pragma once
// A node's queued traffic: the operations in order, in room kept from run to run. An
// operation is written whole where it goes, so room taken for a run of them is not
// cleared first (a page of words is an operation or two per word).
#include "base_types/base_types.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

// One queued piece of node traffic. Its place in the node's queue gives its sequence
// number: the queue holds the operations numbered next_sequence - queue.size() onwards.
struct SLD_TRAFFIC_OP {
    enum KIND : u8 { INSTRUCTION, DATA, IDLE, DELAY };
    void* capture = nullptr;  // DATA: caller's capture buffer; INSTRUCTION: caller's u32 status word
    u64 data_at = 0;          // DATA: where its bits start in the node's queue_data
    u64 captured_at = 0;      // where the scan's capture lands in the run's capture pool
    u32 value = 0;            // instruction, bit count, clocks or microseconds
    KIND kind = IDLE;
};

class SLD_TRAFFIC_QUEUE {
public:
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    SLD_TRAFFIC_OP* data() { return m_room.data(); }
    SLD_TRAFFIC_OP& operator[](size_t i) { return m_room[i]; }
    SLD_TRAFFIC_OP* begin() { return m_room.data(); }
    SLD_TRAFFIC_OP* end() { return m_room.data() + m_size; }

    void push_back(const SLD_TRAFFIC_OP& op) { *extend(1) = op; }
    // n more operations at the end, left as the room holds them: the caller writes each.
    SLD_TRAFFIC_OP* extend(size_t n)
    {
        if (m_room.size() - m_size < n) [[unlikely]]
            grow(m_size + n);
        SLD_TRAFFIC_OP* const at = m_room.data() + m_size;
        m_size += n;
        return at;
    }
    // Keeps the first n operations.
    void truncate(size_t n) { m_size = n; }
    void clear() { m_size = 0; }
    void swap(SLD_TRAFFIC_QUEUE& other)
    {
        m_room.swap(other.m_room);
        std::swap(m_size, other.m_size);
    }

private:
    [[gnu::noinline]] void grow(size_t n) { m_room.resize(std::max<size_t>(n, 2 * m_room.size())); }

    std::vector<SLD_TRAFFIC_OP> m_room;
    size_t m_size = 0;
};
