/*
 * Clocks bulk serial transfers through the one-bit virtuals, reads a steady clock, and runs each
 * destroy listener at most once.
 */
#include "scan_client/scx_cable.h"

#include "scan_client/scx_bits.h"

#include <chrono>
#include <cstring>

u64 SCX_PASSIVE_SERIAL_PORT::ps_accept_bits(const u8* data, u64 offset, u64 n, bool& refused)
{
    refused = false;
    for (u64 i = 0; i < n; ++i) {
        // Asked before each bit: a device already done takes none, and the short count comes back
        // with refused still false.
        if (ps_conf_done()) return i;
        if (!ps_accept_bit(scx_get_bit(data, offset + i))) {
            refused = true;
            return i;
        }
    }
    return n;
}

void SCX_ACTIVE_SERIAL_PORT::as_transaction(u32 bits_out, const u8* out, u32 bits_in, u8* in)
{
    as_select(true);
    // Bit i = 10 is bit 5 of out[1]; a null out clocks zeros.
    for (u32 i = 0; i < bits_out; ++i)
        as_exchange_bit(out != nullptr && ((out[i / 8] >> (7 - i % 8)) & 1u) != 0);
    if (in != nullptr)
        std::memset(in, 0, (bits_in + 7) / 8);
    for (u32 i = 0; i < bits_in; ++i)
        if (as_exchange_bit(false) && in != nullptr)
            in[i / 8] = static_cast<u8>(in[i / 8] | (0x80u >> (i % 8)));
    as_select(false);
}

u64 SCX_CABLE::now_ns() const
{
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void SCX_CABLE::notify_destroyed()
{
    // Taken out first, so a repeated call finds none to run.
    auto listeners = std::move(m_destroy_listeners);
    m_destroy_listeners.clear();
    for (auto& listener : listeners) listener();
}
