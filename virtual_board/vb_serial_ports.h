#pragma once
// Ports beside the JTAG chain: a passive-serial configuration chain of devices
// (data into the first device until it is configured, then on to the next) and an
// active-serial SPI flash on the cable. Models implement the cable's port interfaces;
// the board holds them.
#include "scan_client/scx_cable.h"

using VB_PASSIVE_SERIAL_PORT = SCX_PASSIVE_SERIAL_PORT;
using VB_ACTIVE_SERIAL_PORT = SCX_ACTIVE_SERIAL_PORT;

// Cable pins driven by scx_direct_pin_control.
class VB_PIN_LISTENER {
public:
    virtual ~VB_PIN_LISTENER() = default;
    virtual void pins_changed(u32 pins, u32 changed_mask) = 0;
};
