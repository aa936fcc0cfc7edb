#pragma once
// The CPLD algorithm as the per-family drive calls it, over every device.
#include "engine/dorv_family_port.h"

class DORV_CPLD_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::CPLD;

    virtual bool init(u32 dev) = 0;
    virtual bool erase(u32 dev) = 0;
    // The number of devices done.
    virtual u32 exam(u32 dev) = 0;
    virtual u32 blank_check(u32 dev) = 0;
    virtual u32 program(u32 dev) = 0;
    virtual u32 verify(u32 dev) = 0;
    virtual bool unlock_devices(bool close_all) = 0;
    virtual bool end(u32 dev) = 0;
};
