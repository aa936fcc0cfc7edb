#pragma once
// Big blocks (many megabytes) for a model's storage, whose pages are first touched while
// a job runs: the first touch of each 4 KiB page is a fault of its own (up to some 16 us
// on a virtual machine), where the system's huge pages take 2 MiB a fault. On Linux a
// block is its own mapping, aligned and sized to 2 MiB and marked for huge pages;
// elsewhere it comes from operator new. Its bytes are not set (a mapping's happen to be
// zero). Release with vb_big_block_free and the same size.
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

inline constexpr std::size_t VB_BIG_BLOCK_ALIGN = std::size_t{2} << 20;

inline void* vb_big_block_allocate(std::size_t bytes)
{
#if defined(__linux__)
    const std::size_t size = (bytes + VB_BIG_BLOCK_ALIGN - 1) / VB_BIG_BLOCK_ALIGN * VB_BIG_BLOCK_ALIGN;
    // Mapped with an alignment's slack, then trimmed to the aligned middle.
    void* mapped = ::mmap(nullptr, size + VB_BIG_BLOCK_ALIGN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(mapped);
    const std::size_t head = (VB_BIG_BLOCK_ALIGN - reinterpret_cast<std::uintptr_t>(start) % VB_BIG_BLOCK_ALIGN) %
                             VB_BIG_BLOCK_ALIGN;
    if (head != 0) ::munmap(start, head);
    ::munmap(start + head + size, VB_BIG_BLOCK_ALIGN - head);
    ::madvise(start + head, size, MADV_HUGEPAGE);  // advice only: without huge pages it still works
    return start + head;
#else
    return ::operator new(bytes);
#endif
}

inline void vb_big_block_free(void* block, std::size_t bytes) noexcept
{
    if (block == nullptr) return;
#if defined(__linux__)
    const std::size_t size = (bytes + VB_BIG_BLOCK_ALIGN - 1) / VB_BIG_BLOCK_ALIGN * VB_BIG_BLOCK_ALIGN;
    ::munmap(block, size);
#else
    (void)bytes;
    ::operator delete(block);
#endif
}
