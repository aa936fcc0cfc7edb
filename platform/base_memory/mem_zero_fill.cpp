/*
 * Gets each block from the matching global operator new, which throws on failure, so memset never
 * sees null; the tagged deletes return the block to the same allocator.
 */
#include "base_memory/mem_zero_fill.h"

#include <cstring>
#include <new>

void* operator new(std::size_t size, zero_fill_tag)
{
    void* block = ::operator new(size);
    std::memset(block, 0, size);
    return block;
}

void* operator new[](std::size_t size, zero_fill_tag)
{
    void* block = ::operator new[](size);
    std::memset(block, 0, size);
    return block;
}

void operator delete(void* block, zero_fill_tag) noexcept
{
    ::operator delete(block);
}

void operator delete[](void* block, zero_fill_tag) noexcept
{
    ::operator delete[](block);
}
