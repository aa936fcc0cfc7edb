#pragma once
// The NAND flash loader as the per-family drive calls it: a counting object lists the
// positions with NAND work; an object made for one position (or the counting object,
// when there is one position) runs the steps.
#include "engine/dorv_family_port.h"

#include <vector>

class DORV_NPFL_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::NPFL;

    // The positions with NAND work, as the counting recorded them.
    virtual std::vector<u32> positions() = 0;
    // Steps over dev (a position or DORV_DRIVE_ALL), each true on success.
    virtual bool init(u32 dev) = 0;
    virtual bool erase(u32 dev, bool program_also) = 0;
    // verify true: verify; else examine true: examine; else the blank check.
    virtual bool verify_nand(u32 dev, bool verify, bool examine) = 0;
    virtual bool program(u32 dev) = 0;
    virtual bool end(u32 dev) = 0;
};
