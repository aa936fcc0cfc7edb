#pragma once
// An allocator whose elements made without a value are left unset, as a plain array's: a
// vector of plain records can be grown by a run of them at once, and the run filled in
// through a pointer, with no pass of zeros before.
#include <memory>
#include <new>
#include <utility>

template <class T>
class SCX_DEFAULT_INIT_ALLOCATOR : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = SCX_DEFAULT_INIT_ALLOCATOR<U>;
    };
    SCX_DEFAULT_INIT_ALLOCATOR() = default;
    template <class U>
    SCX_DEFAULT_INIT_ALLOCATOR(const SCX_DEFAULT_INIT_ALLOCATOR<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... ARGS>
    void construct(U* p, ARGS&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<ARGS>(args)...);
    }
};
