#include "virtual_board/vb_serial_ports.h"

#include "virtual_board/vb_bits.h"

u64 VB_PASSIVE_SERIAL_PORT::ps_accept_bits(const u8* data, u64 offset, u64 n, bool& refused)
{
    refused = false;
    for (u64 i = 0; i < n; ++i) {
        if (ps_conf_done()) return i;
        if (!ps_accept_bit(vb_get_bit(data, offset + i))) {
            refused = true;
            return i;
        }
    }
    return n;
}
