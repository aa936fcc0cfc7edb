#pragma once
// The VANQ1 algorithm as the per-family drive calls it, with its VANQ2 probe.
#include "engine/dorv_family_port.h"

class DORV_VANQ1_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::VANQ1;

    virtual bool set_active_device(u32 dev, u32 op_mask) = 0;
    // Runs the probe: a one-element "VANQ2" chain (create_cascade_element) whose CPLD
    // init is tried, then closed and deleted. True when a VANQ2 answered on the board.
    virtual bool probe_answers_vanq2() = 0;
    // The first flag of the algorithm's state.
    virtual bool state_flag() = 0;
    // Takes the hardware for the active position.
    virtual bool request_hardware() = 0;
    virtual u32 read_silicon_id(u32 dev) = 0;  // 1 on success
    // The number of devices done.
    virtual u32 exam(u32 dev) = 0;
    virtual u32 blank_check(u32 dev) = 0;
    virtual u32 program(u32 dev) = 0;
    virtual u32 verify(u32 dev) = 0;
    // Gives back the hardware of the active position.
    virtual bool release_hardware() = 0;
    virtual bool unlock_devices(bool close_all) = 0;
};
