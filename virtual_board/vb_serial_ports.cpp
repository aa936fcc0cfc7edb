/*
 * Builds multi-bit transfers for both serial ports from their single-bit calls.
 */
#include "virtual_board/vb_serial_ports.h"

#include "virtual_board/vb_bits.h"

#include <cstring>

u64 VB_PASSIVE_SERIAL_PORT::ps_accept_bits(const u8* data, u64 offset, u64 n, bool& refused)
{
    refused = false;
    for (u64 i = 0; i < n; ++i) {
        // Checked before each bit, so the count returned leaves out bits that were not offered.
        if (ps_conf_done()) return i;
        if (!ps_accept_bit(vb_get_bit(data, offset + i))) {
            refused = true;
            return i;
        }
    }
    return n;
}

void VB_ACTIVE_SERIAL_PORT::as_transaction(u32 bits_out, const u8* out, u32 bits_in, u8* in)
{
    as_select(true);
    // Most significant bit first: i = 0 is bit 7 of byte 0. A null `out` sends zeros.
    for (u32 i = 0; i < bits_out; ++i)
        as_exchange_bit(out != nullptr && ((out[i / 8] >> (7 - i % 8)) & 1u) != 0);
    if (in != nullptr)
        std::memset(in, 0, (bits_in + 7) / 8);
    for (u32 i = 0; i < bits_in; ++i)
        if (as_exchange_bit(false) && in != nullptr)
            in[i / 8] = static_cast<u8>(in[i / 8] | (0x80u >> (i % 8)));
    as_select(false);
}
