#pragma once
// The unified algorithm as the per-family drive calls it: its element lists are made
// again before the first stage, then one stage per unified engine type runs at fixed
// points of the block order.
#include "engine/dorv_family_port.h"

class DORV_UNIFIED_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::UNIFIED;

    // work counts from the elements' operation maps in the working chain, so that it
    // answers also before create_elements.

    // Ends the algorithm, which removes any elements it holds.
    virtual bool end(u32 dev) = 0;
    virtual void clear_element_lists() = 0;
    // Builds the element lists from the working chain; false skips the rest of the first block.
    virtual bool create_elements() = 0;
    // One stage over every element: the operations of the unified engine type. When
    // chain_changed is given it says whether devices appeared in or left the chain (the
    // drive then makes its JTAG chain object again).
    virtual bool program(u32 engine_type, bool* chain_changed) = 0;
    // The outcome removes the unified elements, whatever the result.
    virtual void remove_elements() = 0;
};
