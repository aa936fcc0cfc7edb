#pragma once
// The working arrays of one client call (per TAP, per target, a short scan's bits): on
// the stack for the usual sizes, on the heap beyond, so that a call per word allocates
// nothing. Elements of a plain type are left unset: each one used is written first.
#include <cstddef>
#include <vector>

template <class T, size_t N>
class SCX_SCRATCH {
public:
    explicit SCX_SCRATCH(size_t n)
    {
        if (n > N) {
            m_heap.resize(n);
            m_data = m_heap.data();
        }
    }
    SCX_SCRATCH(const SCX_SCRATCH&) = delete;
    SCX_SCRATCH& operator=(const SCX_SCRATCH&) = delete;
    T& operator[](size_t i) { return m_data[i]; }
    T* data() { return m_data; }

private:
    T m_local[N];
    std::vector<T> m_heap;
    T* m_data = m_local;
};
