#pragma once
// The MOSSGRAVE algorithm as the per-family drive calls it: a key-programming instance
// and a normal one. Steps take dev, a position or DORV_DRIVE_ALL.
#include "engine/dorv_family_port.h"

// The verify pass of the normal instance.
enum class DORV_MOSSGRAVE_VERIFY_PASS : u32 {
    NORMAL = 15,
};

class DORV_MOSSGRAVE_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::MOSSGRAVE;
    // What exam answers when it fails.
    static constexpr u32 NO_DEVICE = ~0u;

    virtual bool init(u32 dev) = 0;
    // Key-programming instance only.
    virtual bool program_ekp_activation(u32 dev) = 0;
    virtual void check_icb_backup() = 0;
    // A speed-mode image must be loaded first; loading it is then the whole block.
    virtual bool check_pof_speedmode() = 0;
    virtual bool load_speedmode_image(u32 dev) = 0;
    // Some active device (of dev) has one of op_bits in rows first_row..last_row of its row table.
    virtual bool check_active_device_op(u32 op_bits, u32 dev, u32 first_row, u32 last_row) = 0;
    virtual bool erase(u32 dev) = 0;
    virtual bool blank_check(u32 dev) = 0;
    virtual bool program_block(u32 dev, u32 first_block, u32 last_block) = 0;
    virtual bool verify(u32 dev, DORV_MOSSGRAVE_VERIFY_PASS pass) = 0;
    // The position examined, or NO_DEVICE.
    virtual u32 exam(u32 dev) = 0;
    virtual bool select_active_devices(u32 position) = 0;
    // The per-element finish: done words after a successful program, then leave ISP.
    virtual bool step_elements(bool ok, u32 dev) = 0;
    // Closes its devices.
    virtual bool end(u32 dev) = 0;
};
