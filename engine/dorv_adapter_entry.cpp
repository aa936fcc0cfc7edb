// Where the engine meets the programming adapter: the socket programmer's hardware
// request and the adapter step of in-socket programming through the player.
#include "engine/dorv_adapter_entry.h"

#include "engine/dorv_algorithm.h"
#include "engine/dorv_socket_adapter.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_adapter_manager.h"

// The adapter lives only for this call and keeps pointers to the element and pin table, so both
// must outlast setup().
bool dorv_socket_adapter_setup(DORV_ALGORITHM& algorithm, PGM_CHAIN_ELEMENT& element,
                               const PGMIO_ADAPTER_PIN_TABLE& pins)
{
    DORV_SOCKET_ADAPTER adapter(algorithm.chain_handle(), &element, &pins);
    return adapter.setup(element.get_family());
}

// After the lock succeeds there is no early return: a failed identification or an unlisted base
// family still reaches the unlock.
bool dorv_in_socket_adapter_step(SCX_CHAIN* chain, PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_ADAPTER_PIN_TABLE* pins = element.runtime_info().current_mapping();
    DORV_ADAPTER adapter(chain, &element, pins);
    // Stays open until the function ends, so it spans both the identification and the set-up that
    // reads the mapping.
    PGMIO_ADAPTER_MANAGER_SESSION session;
    const SCX_ERROR locked = scx_lock_chain(chain, DORV_ALGORITHM::LOCK_TIMEOUT_MS);
    if (locked != SCX_OK) {
        DORV_ALGORITHM::report_jtag_error(locked);
        return false;
    }
    bool result = adapter.identify_adapter();
    if (result) {
        // The set-up runs only on an identified adapter, because the socket check needs the
        // mapping found there.
        switch (element.get_base_family()) {
        case 25:
        case 26:
            result = adapter.orientation_setup();
            break;
        case 46:
        case 47:
            result = adapter.pin_continuity_setup();
            break;
        case 72:
            result = adapter.byte_bus_setup();
            break;
        default:
            result = false;
            break;
        }
    }
    // A failed unlock is reported and turns an otherwise successful step into a failure.
    const SCX_ERROR unlocked = scx_unlock_chain(chain);
    if (unlocked != SCX_OK) {
        DORV_ALGORITHM::report_jtag_error(unlocked);
        result = false;
    }
    return result;
}
