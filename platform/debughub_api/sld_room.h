#pragma once
// Room for values of a plain type that are written whole where they go: the traffic
// queue and the scans of its plan, an entry per node word. Unlike a vector's, growth
// writes nothing into the new room, and the room is kept from run to run: neither the
// memory nor the cache is gone over twice for a page of words.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class SLD_ROOM {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    SLD_ROOM() = default;
    ~SLD_ROOM() { release(); }
    SLD_ROOM(SLD_ROOM&& other) noexcept { swap(other); }
    SLD_ROOM& operator=(SLD_ROOM&& other) noexcept
    {
        SLD_ROOM gone(std::move(other));
        swap(gone);
        return *this;
    }
    SLD_ROOM(const SLD_ROOM&) = delete;
    SLD_ROOM& operator=(const SLD_ROOM&) = delete;

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    size_t capacity() const { return m_capacity; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }

    // Room for n values at least; the first `keep` stay as they are.
    void reserve(size_t n, size_t keep)
    {
        if (n > m_capacity) [[unlikely]]
            grow(n, keep);
    }
    // Writes `value` at i (within the room).
    void put(size_t i, const T& value) { ::new (static_cast<void*>(m_data + i)) T(value); }

    void swap(SLD_ROOM& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_capacity, other.m_capacity);
    }

private:
    [[gnu::noinline]] void grow(size_t n, size_t keep)
    {
        const size_t capacity = std::max(n, 2 * m_capacity);
        T* grown = std::allocator<T>().allocate(capacity);
        if (keep != 0) std::memcpy(static_cast<void*>(grown), m_data, keep * sizeof(T));
        release();
        m_data = grown;
        m_capacity = capacity;
    }
    void release()
    {
        if (m_data) std::allocator<T>().deallocate(m_data, m_capacity);
        m_data = nullptr;
        m_capacity = 0;
    }

    T* m_data = nullptr;
    size_t m_capacity = 0;
};
