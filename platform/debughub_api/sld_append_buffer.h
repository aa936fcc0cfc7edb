#pragma once
// A growable array of plain values for the node queues and scan plans, which take one
// element per node access: appending is a compare and a store, growing is out of line
// (so the append stays small enough to inline into every access), and the memory is
// kept when the buffer is cleared, to serve the next run.
#include "base_types/base_types.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class SLD_APPEND_BUFFER {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    SLD_APPEND_BUFFER() = default;
    ~SLD_APPEND_BUFFER() { std::free(m_data); }
    SLD_APPEND_BUFFER(const SLD_APPEND_BUFFER&) = delete;
    SLD_APPEND_BUFFER& operator=(const SLD_APPEND_BUFFER&) = delete;
    SLD_APPEND_BUFFER(SLD_APPEND_BUFFER&& other) noexcept { swap(other); }
    SLD_APPEND_BUFFER& operator=(SLD_APPEND_BUFFER&& other) noexcept
    {
        swap(other);
        return *this;
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_data; }
    const T* data() const { return m_data; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }
    T& back() { return m_data[m_size - 1]; }

    void clear() { m_size = 0; }
    void reserve(size_t n)
    {
        if (n > m_capacity) grow(n);
    }
    void swap(SLD_APPEND_BUFFER& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

    // A new element, value-initialized.
    T& emplace_back()
    {
        if (m_size == m_capacity) [[unlikely]]
            grow(m_size + 1);
        return *new (m_data + m_size++) T();
    }
    void push_back(const T& value)
    {
        if (m_size == m_capacity) [[unlikely]]
            grow(m_size + 1);
        new (m_data + m_size++) T(value);
    }

    // `n` more elements copied from `from`, or value-initialized when it is null.
    T* append(const T* from, size_t n)
    {
        if (m_capacity - m_size < n) [[unlikely]]
            grow(m_size + n);
        T* at = m_data + m_size;
        // Node words are mostly a byte or two: a copy of known size is a plain move.
        if (from && n == 1) std::memcpy(static_cast<void*>(at), from, sizeof(T));
        else if (from && n == 2) std::memcpy(static_cast<void*>(at), from, 2 * sizeof(T));
        else if (from) std::memcpy(static_cast<void*>(at), from, n * sizeof(T));
        else
            for (size_t i = 0; i < n; ++i) new (at + i) T();
        m_size += n;
        return at;
    }

private:
    [[gnu::noinline]] void grow(size_t needed)
    {
        constexpr size_t FIRST_BYTES = 4096;
        const size_t capacity = std::max({needed, m_capacity * 2, FIRST_BYTES / sizeof(T) + 1});
        void* p = std::realloc(m_data, capacity * sizeof(T));
        if (!p) throw std::bad_alloc();
        m_data = static_cast<T*>(p);
        m_capacity = capacity;
    }

    T* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
