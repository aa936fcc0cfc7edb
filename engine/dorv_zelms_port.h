#pragma once
// The ZELMS algorithm as the per-family drive calls it: the JAM road in JTAG mode, the
// adapter road in in-socket mode.
#include "engine/dorv_family_port.h"

class DORV_ZELMS_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::ZELMS;

    // Mode 2: every ZELMS device through a generated JAM file; the whole ZELMS result.
    virtual bool program_examine_jam() = 0;
    // Mode 1, in this order, each after the previous succeeded.
    virtual bool init() = 0;
    virtual bool erase() = 0;
    // Bit 0x40 of the first byte of the first element's operation record: a blank check
    // is asked before programming.
    virtual bool blank_check_requested() = 0;
    // One pass over the devices: program (true) or examine (false, the blank check).
    virtual bool program_or_examine(bool program) = 0;
    virtual bool program() = 0;
    virtual bool verify() = 0;
    // Reads the device back and hands it to the element as its "Programmer" image.
    virtual bool examine() = 0;
    virtual bool secure() = 0;
    // Whatever the outcome of mode 1: the adapter manager ends, the hardware is released.
    virtual void end_adapter_manager() = 0;
    virtual bool release_hardware() = 0;
};
