#pragma once
// Partial reconfiguration as the per-family drive calls it: a counting object lists the
// positions with PR work; an object made for each position runs the steps.
#include "engine/dorv_family_port.h"

#include <vector>

class DORV_PR_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::PR;

    virtual std::vector<u32> positions() = 0;
    virtual bool init(u32 position) = 0;
    virtual bool program(u32 position) = 0;
    // Loads IR 9 into the debug-hub node unless it holds it, unlocks and closes the node
    // and its hub; false when the load or the unlock failed (reported).
    virtual bool release_node(u32 position) = 0;
};
