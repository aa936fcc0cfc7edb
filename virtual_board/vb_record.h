#pragma once
// What a model keeps of a stream of events for tests to read back (the instructions it
// was given, say): the first LIMIT of them. A loader's job gives millions, and a record
// that grew with each would cost the board a copy of itself at every doubling.
#include <cstddef>
#include <vector>

// The library makes the records its headers name (vb_record.cpp, vb_debug_hub.cpp), so
// a host's code that reads or adds to them links whatever the compiler kept inline.
template <class T, std::size_t LIMIT = 16384>
class VB_RECORD {
public:
    void add(const T& event)
    {
        if (m_events.size() < LIMIT) m_events.push_back(event);
    }
    const std::vector<T>& events() const { return m_events; }

private:
    std::vector<T> m_events;
};
