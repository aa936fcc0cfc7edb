#pragma once
// Zero-filled allocation: `new (zero_fill) T(...)` clears the whole block before the
// constructor runs. The block comes from the global operator new, so it is released
// with a plain `delete` (never `free`). Constructors must still set every member:
// the compiler may treat the bytes before construction as dead, and objects are
// also made on the stack.
#include <cstddef>

struct zero_fill_tag {
    explicit zero_fill_tag() = default;
};
inline constexpr zero_fill_tag zero_fill{};

void* operator new(std::size_t size, zero_fill_tag);
void* operator new[](std::size_t size, zero_fill_tag);
// Called only when the constructor of a zero-filled object throws.
void operator delete(void* block, zero_fill_tag) noexcept;
void operator delete[](void* block, zero_fill_tag) noexcept;
