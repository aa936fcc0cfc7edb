#pragma once
// The quad-SPI flash loader as the per-family drive calls it, one device index at a time.
#include "engine/dorv_family_port.h"

class DORV_QPFL_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::QPFL;

    // Selects dev for op_mask in the default state; false when dev has none of that work.
    virtual bool set_active_device(u32 dev, u32 op_mask) = 0;
    // The number of devices now selected.
    virtual u32 get_total_active() = 0;
    virtual bool init(u32 dev) = 0;
    // Nonzero on success, except exam, which answers 1.
    virtual u32 erase(u32 dev) = 0;
    virtual u32 exam(u32 dev) = 0;
    // The user's on-chip verify choice, set before the blank check.
    virtual void set_on_chip_verify(bool on) = 0;
    virtual u32 blank_check(u32 dev) = 0;
    virtual u32 program(u32 dev) = 0;
    virtual u32 verify(u32 dev) = 0;
    // When the loader node of dev is open: its IR is reset (and loaded with 0 when the
    // element asks to initiate configuration), the node is unlocked and closed, its hub closed.
    virtual void release_node(u32 dev) = 0;
};
