#pragma once
// The JTAG SRAM configuration algorithm as the per-family drive calls it.
#include "engine/dorv_family_port.h"

struct SCX_OPEN;

class DORV_SRAM_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::SRAM;

    // Opens and locks the devices of the active elements; a failure has closed what it opened.
    virtual bool init_lock_devices() = 0;
    // Selects dev for op_mask; true when the element there takes part.
    virtual bool set_active_device(u32 dev, u32 op_mask) = 0;
    // The first device the algorithm holds open (null without one).
    virtual SCX_OPEN* first_open() const = 0;
    // Closes the open devices (close_all: every one of them).
    virtual bool unlock_devices(bool close_all) = 0;
    virtual bool intosc_bypass(bool on) = 0;
    // engage's flag: configure in two passes.
    virtual void set_two_pass(bool on) = 0;
    // The configuration pass over the devices asking for op_mask; the number of devices
    // configured (0 when any failed). status, when given, receives the host's status word.
    virtual i32 program(u32 op_mask, u32* status) = 0;
    // Start-up of the configured devices and their closing.
    virtual bool end(u32 dev) = 0;
};
