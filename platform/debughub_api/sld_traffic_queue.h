#pragma once
// A node's queued traffic: the operations in order, in room kept from run to run, each
// written whole where it goes (a page of words is an operation or two per word).
#include "base_types/base_types.h"
#include "debughub_api/sld_room.h"

#include <cstddef>
#include <utility>

// One queued piece of node traffic. Its place in the node's queue gives its sequence
// number: the queue holds the operations numbered next_sequence - queue.size() onwards.
struct SLD_TRAFFIC_OP {
    enum KIND : u8 { INSTRUCTION, DATA, IDLE, DELAY };
    void* capture = nullptr;  // DATA: caller's capture buffer; INSTRUCTION: caller's u32 status word
    // Both offsets stay below 4 GB: a queue's data is under 1 MB before each scan is
    // queued (it runs once it reaches that), and one scan holds fewer than 2^32 bits.
    u32 data_at = 0;          // DATA: where its bits start in the node's queue_data
    u32 captured_at = 0;      // where the scan's capture lands in the run's capture pool
    u32 value = 0;            // instruction, bit count, clocks or microseconds
    KIND kind = IDLE;
    // DATA queued as a page (no capture, the words' bytes one after another, each word
    // with the same idle clocks after it or each with none): the page's words from this
    // one on (at most 65535; 0: not known).
    u16 page_left = 0;
};
// A page of words is an operation per word: what the queue's room takes per word.
static_assert(sizeof(SLD_TRAFFIC_OP) == 24);

class SLD_TRAFFIC_QUEUE {
public:
    size_t size() const { return m_size; }
    size_t capacity() const { return m_room.capacity(); }
    bool empty() const { return m_size == 0; }
    SLD_TRAFFIC_OP& operator[](size_t i) { return m_room[i]; }
    SLD_TRAFFIC_OP* begin() { return m_room.data(); }
    SLD_TRAFFIC_OP* end() { return m_room.data() + m_size; }

    void push_back(const SLD_TRAFFIC_OP& op)
    {
        m_room.reserve(m_size + 1, m_size);
        m_room.put(m_size++, op);
    }
    // Room for n operations past the end: put() writes them, set_size() takes them in.
    void reserve_more(size_t n) { m_room.reserve(m_size + n, m_size); }
    void put(size_t i, const SLD_TRAFFIC_OP& op) { m_room.put(i, op); }
    // The first n operations are the queue (each written, n within the room).
    void set_size(size_t n) { m_size = n; }
    void clear() { m_size = 0; }
    void swap(SLD_TRAFFIC_QUEUE& other)
    {
        m_room.swap(other.m_room);
        std::swap(m_size, other.m_size);
    }

private:
    SLD_ROOM<SLD_TRAFFIC_OP> m_room;
    size_t m_size = 0;
};
