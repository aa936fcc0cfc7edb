#pragma once
// One lock of the JTAG client held by a scope or an object: the chain lock of a chain
// handle, or the lock of an open handle. What it took it gives back exactly once, by
// release() or when it goes; held() says whether the session is still on, so that a
// holder that released on a failure makes no scan on the handle afterwards.
#include "scan_client/scan_client.h"

class SCX_SCOPED_LOCK {
public:
    SCX_SCOPED_LOCK() = default;
    ~SCX_SCOPED_LOCK() { release(); }
    SCX_SCOPED_LOCK(SCX_SCOPED_LOCK&& other) noexcept;
    SCX_SCOPED_LOCK& operator=(SCX_SCOPED_LOCK&& other) noexcept;
    SCX_SCOPED_LOCK(const SCX_SCOPED_LOCK&) = delete;
    SCX_SCOPED_LOCK& operator=(const SCX_SCOPED_LOCK&) = delete;

    // scx_lock / scx_lock_chain. Locking the target it holds again takes the client's
    // re-entrant lock once more (given back with the first); another target while one
    // is held is refused with 89 and changes nothing.
    SCX_ERROR lock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style = 0);
    SCX_ERROR lock_chain(SCX_CHAIN* chain, u32 timeout_ms);
    // Unlocks as often as it locked, then holds nothing; without a lock it calls
    // nothing. The first unlock error, else 0.
    SCX_ERROR release();

    // release() and then lock(open, ...) as a job does word after word. Holding exactly one
    // lock of `open`, the two go as one client call (scx_unlock_then_lock). The first error.
    SCX_ERROR relock(SCX_OPEN* open, u32 timeout_ms, u32 pack_style = 0);

    // True when relock(open, ...) would be that one call: exactly one lock of `open` held.
    bool holds_once(const SCX_OPEN* open) const { return m_depth == 1 && m_chain == nullptr && m_open == open; }
    // The lock held was given back by a relock made elsewhere (a scan list's relock step)
    // that failed: holds nothing now, and calls nothing.
    void given_back()
    {
        m_open = nullptr;
        m_chain = nullptr;
        m_depth = 0;
    }

    bool held() const { return m_depth != 0; }
    // The open handle locked (null while nothing or the chain is held).
    SCX_OPEN* open() const { return m_open; }

private:
    bool holds_other(const void* target) const;

    SCX_OPEN* m_open = nullptr;
    SCX_CHAIN* m_chain = nullptr;
    u32 m_depth = 0;
};
