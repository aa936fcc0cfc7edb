#pragma once
// The parallel flash loader as the per-family drive calls it: a counting object lists
// the positions with parallel-flash work; an object made for each position runs the steps.
#include "engine/dorv_family_port.h"

#include <vector>

class DORV_PFL_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::PFL;

    virtual std::vector<u32> positions() = 0;
    virtual bool init(u32 position) = 0;
    // The number of partitions done: the program pass (true) or the erase pass (false).
    virtual u32 program(u32 position, bool program_pass) = 0;
    // 1 on success.
    virtual u32 exam(u32 position) = 0;
    // The number of partitions done: the verify pass (true) or the blank check (false).
    virtual u32 verify(u32 position, bool verify_pass) = 0;
    virtual bool end(u32 position) = 0;
};
