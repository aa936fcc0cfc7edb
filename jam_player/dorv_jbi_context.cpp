/*
 * Owns the player state of one run and the handle of the opened chain. The calls go open_chain,
 * lock, the actions, end; each of them tests for a null state, which stands for a failed
 * allocation. The hardware chain's own lock is held just while opening and while reading the
 * clock, and the handle's lock covers the run.
 */
#include "jam_player/dorv_jbi_context.h"

#include "engine/dorv_algorithm.h"
#include "jam_player/dorv_jbi_state.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

#include <new>

DORV_JBI_CONTEXT::DORV_JBI_CONTEXT(DORV_PROGRAMMER* owner) : m_owner(owner)
{
    try {
        m_state = new DORV_JBI_STATE(owner);
    } catch (const std::bad_alloc&) {
        m_state = nullptr;
    }
}

DORV_JBI_CONTEXT::~DORV_JBI_CONTEXT() { delete m_state; }

bool DORV_JBI_CONTEXT::open_chain(SCX_CHAIN* chain)
{
    if (m_state == nullptr)
        return false;
    SCX_OPEN* open = nullptr;
    {
        SCX_SCOPED_LOCK chain_lock;
        SCX_ERROR error = chain_lock.lock_chain(chain, LOCK_TIMEOUT_MS);
        if (error == SCX_OK)
            error = scx_open_entire_device_chain(chain, &open, SCX_CHAIN_JTAG, CLIENT_NAME);
        if (error != SCX_OK) {
            DORV_ALGORITHM::report_jtag_error(error);
            return false;
        }
    }
    m_state->open = open;

    // The clock only tunes the init list; not being able to read it is no failure.
    SCX_SCOPED_LOCK chain_lock;
    if (chain_lock.lock_chain(chain, LOCK_TIMEOUT_MS) == SCX_OK) {
        // The comparison is strict: 10,000,000 Hz stays at normal speed and 10,000,001 Hz sets the
        // flag.
        u32 hz = 0;
        if (scx_get_parameter(chain, "JtagClock", &hz) == SCX_OK && hz > HIGH_SPEED_TCK_HZ)
            m_high_speed = 1;
    }
    return true;
}

SCX_ERROR DORV_JBI_CONTEXT::lock()
{
    if (m_state == nullptr)
        return SCX_ERR_INVALID_ARGUMENT;
    if (m_state->lock.held())
        return SCX_OK;
    return m_state->lock.lock(m_state->open, LOCK_TIMEOUT_MS, 0);
}

void DORV_JBI_CONTEXT::end()
{
    if (m_state == nullptr || m_state->open == nullptr)
        return;
    // The lock is given back while the handle is still open; the null handle then makes a second
    // end do nothing.
    m_state->lock.release();
    scx_close_device(m_state->open);
    m_state->open = nullptr;
}
