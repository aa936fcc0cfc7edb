#pragma once
// The GRENDAL ASHCOMBE algorithm as the per-family drive calls it: a probe of the whole
// chain, then two passes. Steps over dev answer the number of devices done unless
// they say otherwise.
#include "engine/dorv_family_port.h"

enum class DORV_GRD_ASHCOMBE_PASS : u32 {
    FIRST = 1,
    SECOND = 2,
};

class DORV_GRD_ASHCOMBE_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::GRD_ASHCOMBE;

    // Selects dev for op_mask; the number of devices with that work.
    virtual u32 set_active_device(u32 dev, u32 op_mask, bool keep_all) = 0;
    // Locks the chain, opens it whole as "JTAG Chain Probe", unlocks it, locks the open
    // device and clocks 5 TMS bits; a client error is reported and answers false.
    virtual bool open_chain_probe() = 0;
    // Unlocks and closes what open_chain_probe opened.
    virtual void close_chain_probe() = 0;
    virtual u32 read_idcode_sld(u32 dev) = 0;
    virtual bool check_pof_device_match(u32 dev) = 0;
    virtual u32 read_silicon_id(u32 dev) = 0;
    virtual void set_pass(DORV_GRD_ASHCOMBE_PASS pass) = 0;
    virtual bool erase(u32 dev) = 0;
    virtual u32 blank_check(u32 dev) = 0;
    virtual u32 program(u32 dev) = 0;
    virtual u32 exam(u32 dev) = 0;
    virtual u32 verify(u32 dev) = 0;
    virtual bool end(u32 dev) = 0;
};
