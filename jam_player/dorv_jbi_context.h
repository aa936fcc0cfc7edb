#pragma once
// The player context of one run of a device's JAM actions: made by the operation
// driver (or an algorithm's JTAG road), its chain opened, locked, one or more
// actions run, ended and destroyed.
#include "base_types/base_types.h"
#include "scan_client/scan_client.h"

class DORV_PROGRAMMER;
struct DORV_JBI_STATE;

class DORV_JBI_CONTEXT {
public:
    // Hardware whose TCK runs above this (Hz) makes the high-speed flag.
    static constexpr u32 HIGH_SPEED_TCK_HZ = 10'000'000;
    static constexpr u32 LOCK_TIMEOUT_MS = 10'000;
    static constexpr const char* CLIENT_NAME = "JAM Player";

    // A state block that cannot be allocated leaves the context with a null state.
    explicit DORV_JBI_CONTEXT(DORV_PROGRAMMER* owner);
    ~DORV_JBI_CONTEXT();
    DORV_JBI_CONTEXT(const DORV_JBI_CONTEXT&) = delete;
    DORV_JBI_CONTEXT& operator=(const DORV_JBI_CONTEXT&) = delete;

    // Opens the whole chain as "JAM Player" and reads the TCK frequency; false after
    // posting the client error.
    bool open_chain(SCX_CHAIN* chain);
    // Locks the chain handle for the run; the client error, 0 when locked (and already
    // locked: nothing more is taken).
    SCX_ERROR lock();
    // Gives back the run's lock when it holds one and closes the chain handle (nothing
    // when the chain was never opened).
    void end();

    DORV_JBI_STATE* get_state() const { return m_state; }
    DORV_PROGRAMMER* get_owner() const { return m_owner; }
    bool is_high_speed() const { return m_high_speed != 0; }

private:
    DORV_JBI_STATE* m_state = nullptr;
    DORV_PROGRAMMER* m_owner = nullptr;
    u8 m_high_speed = 0;
};
