#pragma once
// Ports beside the JTAG chain: a passive-serial configuration chain of devices
// (data into the first device until it is configured, then on to the next) and an
// active-serial SPI flash on the cable. Models implement them; the board holds them.
#include "base_types/base_types.h"

class VB_PASSIVE_SERIAL_PORT {
public:
    virtual ~VB_PASSIVE_SERIAL_PORT() = default;
    // nCONFIG pulse at the start of a download; false when the device does not answer.
    virtual bool ps_reset() { return true; }
    // One data bit; false when the device refuses it (nSTATUS low).
    virtual bool ps_accept_bit(bool bit) = 0;
    // Bulk form: bits [offset, offset + n) of `data`; returns how many were taken
    // before a refusal or before the device finished (CONF_DONE). The default
    // clocks `ps_accept_bit` and stops when `ps_conf_done` turns true.
    virtual u64 ps_accept_bits(const u8* data, u64 offset, u64 n, bool& refused);
    // CONF_DONE: the device is configured and passes further data on.
    virtual bool ps_conf_done() const = 0;
};

class VB_ACTIVE_SERIAL_PORT {
public:
    virtual ~VB_ACTIVE_SERIAL_PORT() = default;
    // Chip select asserted (true) or released.
    virtual void as_select(bool selected) { (void)selected; }
    // One SPI bit each way while selected: `mosi` in, returns MISO.
    virtual bool as_exchange_bit(bool mosi) = 0;
    // One chip-select-low exchange: `bits_out` from `out` (byte 0 first, most significant
    // bit first), then `bits_in` into `in` (same order). The default clocks the bits.
    virtual void as_transaction(u32 bits_out, const u8* out, u32 bits_in, u8* in);
};

// Cable pins driven by scx_direct_pin_control.
class VB_PIN_LISTENER {
public:
    virtual ~VB_PIN_LISTENER() = default;
    virtual void pins_changed(u32 pins, u32 changed_mask) = 0;
};
