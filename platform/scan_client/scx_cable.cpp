#include "scan_client/scx_cable.h"

#include "scan_client/scx_bits.h"

u64 SCX_PASSIVE_SERIAL_PORT::ps_accept_bits(const u8* data, u64 offset, u64 n, bool& refused)
{
    refused = false;
    for (u64 i = 0; i < n; ++i) {
        if (ps_conf_done()) return i;
        if (!ps_accept_bit(scx_get_bit(data, offset + i))) {
            refused = true;
            return i;
        }
    }
    return n;
}

void SCX_CABLE::notify_destroyed()
{
    auto listeners = std::move(m_destroy_listeners);
    m_destroy_listeners.clear();
    for (auto& listener : listeners) listener();
}
