/*
 * Counts the client locks taken through one object and remembers the handle they belong to, so
 * that the same number can be given back. A lock is recorded only after the client grants it, so a
 * failed attempt leaves nothing to release. A move carries the count along and leaves the source
 * empty.
 */
#include "scan_client/scx_scoped_lock.h"

#include "scan_client/scx_server.h"

#include <utility>

SCX_SCOPED_LOCK::SCX_SCOPED_LOCK(SCX_SCOPED_LOCK&& other) noexcept
    : m_open(std::exchange(other.m_open, nullptr)),
      m_chain(std::exchange(other.m_chain, nullptr)),
      m_depth(std::exchange(other.m_depth, 0))
{
}

SCX_SCOPED_LOCK& SCX_SCOPED_LOCK::operator=(SCX_SCOPED_LOCK&& other) noexcept
{
    if (this != &other) {
        // Locks held here go back first; overwriting the count would leave them taken with nothing
        // to release them.
        release();
        m_open = std::exchange(other.m_open, nullptr);
        m_chain = std::exchange(other.m_chain, nullptr);
        m_depth = std::exchange(other.m_depth, 0);
    }
    return *this;
}

bool SCX_SCOPED_LOCK::holds_other(const void* target) const
{
    return held() && target != static_cast<const void*>(m_open) && target != static_cast<const void*>(m_chain);
}

SCX_ERROR SCX_SCOPED_LOCK::lock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style)
{
    if (holds_other(open)) {
        scx_set_error_text("a scoped lock holds another target");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    const SCX_ERROR error = scx_lock(open, timeout_ms, pack_style);
    if (error != SCX_OK) return error;
    m_open = open;
    ++m_depth;
    return SCX_OK;
}

SCX_ERROR SCX_SCOPED_LOCK::relock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style)
{
    // The combined call gives back one lock only, so a depth of 2 or another target is released in
    // full before locking once.
    if (m_depth != 1 || m_open == nullptr || m_open != open) {
        if (SCX_ERROR error = release()) return error;
        return lock(open, timeout_ms, pack_style);
    }
    // Whatever the answer, the lock held was given back; it is held again only on success.
    m_depth = 0;
    m_open = nullptr;
    const SCX_ERROR error = scx_unlock_then_lock(open, timeout_ms, pack_style);
    if (error != SCX_OK) return error;
    m_open = open;
    m_depth = 1;
    return SCX_OK;
}

SCX_ERROR SCX_SCOPED_LOCK::lock_chain(SCX_CHAIN* chain, u32 timeout_ms)
{
    if (holds_other(chain)) {
        scx_set_error_text("a scoped lock holds another target");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    const SCX_ERROR error = scx_lock_chain(chain, timeout_ms);
    if (error != SCX_OK) return error;
    m_chain = chain;
    ++m_depth;
    return SCX_OK;
}

SCX_ERROR SCX_SCOPED_LOCK::release()
{
    SCX_ERROR first = SCX_OK;
    // The count drops even when an unlock fails: at depth 3 with the second failing, all three run
    // and the second's error is returned.
    for (; m_depth != 0; --m_depth) {
        const SCX_ERROR error = m_open != nullptr ? scx_unlock(m_open) : scx_unlock_chain(m_chain);
        if (first == SCX_OK) first = error;
    }
    m_open = nullptr;
    m_chain = nullptr;
    return first;
}
