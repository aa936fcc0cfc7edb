#pragma once
// The ZELMAE algorithm as the per-family drive calls it: every step takes one chain
// position; the steps after the silicon-ID read answer 1 on success.
#include "engine/dorv_family_port.h"

class DORV_ZELMAE_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::ZELMAE;

    virtual bool set_active_device(u32 dev, u32 op_mask) = 0;
    virtual bool init(u32 position) = 0;
    virtual u32 read_silicon_id(u32 position) = 0;
    virtual u32 erase(u32 position) = 0;  // nonzero on success
    virtual u32 blank_check(u32 position) = 0;
    virtual u32 program(u32 position) = 0;
    virtual u32 exam(u32 position) = 0;
    virtual u32 verify(u32 position) = 0;
    // The verify pass used when the element asks for more than verify and security.
    virtual u32 program_margin_verify(u32 position) = 0;
    virtual u32 secure(u32 position) = 0;
    virtual bool unlock_devices(bool close_all) = 0;
    virtual bool end(u32 dev) = 0;
};
