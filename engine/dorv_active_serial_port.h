#pragma once
// The active-serial algorithm as the drive calls it: its steps inside the shared block
// of in-socket mode, and the whole active-serial road (mode 3) with the flash facts
// that road needs around its steps.
#include "engine/dorv_family_port.h"

struct SCX_OPEN;

class DORV_ACTIVE_SERIAL_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::ACTIVE_SERIAL;

    // The steps; each true on success.
    virtual bool init(u32 dev) = 0;
    virtual bool erase(u32 dev) = 0;
    virtual bool exam(u32 dev) = 0;
    virtual bool blank_check(u32 dev) = 0;
    virtual bool program(u32 dev) = 0;
    virtual bool verify(u32 dev) = 0;
    virtual bool end(u32 dev) = 0;
    virtual bool unlock_devices(bool close_all) = 0;
    // Where the next step's 0..100 % lands in the run (see DORV_ALGORITHM).
    virtual void set_progress_band(u32 /*first*/, u32 /*last*/) {}

    // The active-serial road, after init: the flash's open handle,
    virtual SCX_OPEN* first_open() const = 0;
    // whether the flash needs 32-bit addresses, and reaches them through its bank register,
    virtual bool four_byte_addressing() = 0;
    virtual bool uses_bank_register() = 0;
    // the flash's register setup,
    virtual bool register_setup() = 0;
    // the flash manager's protection mask, stored in the algorithm's cell and returned,
    virtual u8 store_protection_mask() = 0;
    // and the status value the algorithm expects and writes.
    virtual u8 status_value() = 0;
};
