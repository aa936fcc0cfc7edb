#include "jam_player/dorv_jbi_context.h"

#include "engine/dorv_algorithm.h"
#include "jam_player/dorv_jbi_state.h"
#include "scan_client/scan_client.h"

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
    SCX_ERROR error = scx_lock_chain(chain, LOCK_TIMEOUT_MS);
    if (error != SCX_OK) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    SCX_OPEN* open = nullptr;
    error = scx_open_entire_device_chain(chain, &open, SCX_CHAIN_JTAG, CLIENT_NAME);
    scx_unlock_chain(chain);
    if (error != SCX_OK) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    m_state->open = open;

    // The clock only tunes the init list; not being able to read it is no failure.
    if (scx_lock_chain(chain, LOCK_TIMEOUT_MS) == SCX_OK) {
        u32 hz = 0;
        if (scx_get_parameter(chain, "JtagClock", &hz) == SCX_OK && hz > HIGH_SPEED_TCK_HZ)
            m_high_speed = 1;
        scx_unlock_chain(chain);
    }
    return true;
}

void DORV_JBI_CONTEXT::end()
{
    if (m_state == nullptr || m_state->open == nullptr)
        return;
    scx_unlock(m_state->open);
    scx_close_device(m_state->open);
    m_state->open = nullptr;
}
