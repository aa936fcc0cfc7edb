#pragma once
// What a model keeps of a stream of events for tests to read back (the instructions it
// was given, say): the first LIMIT of them. A loader's job gives millions, and a record
// that grew with each would cost the board a copy of itself at every doubling.
#include <cstddef>
#include <vector>

template <class T, std::size_t LIMIT = 16384>
class VB_RECORD {
public:
    static constexpr std::size_t limit = LIMIT;

    void add(const T& event)
    {
        if (m_events.size() < LIMIT) m_events.push_back(event);
    }
    const std::vector<T>& events() const { return m_events; }
    void clear() { m_events.clear(); }

private:
    std::vector<T> m_events;
};
