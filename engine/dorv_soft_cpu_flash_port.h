#pragma once
// The soft-processor flash step as the per-family drive calls it, for each element
// with a soft-processor flash child.
#include "engine/dorv_family_port.h"

class PGM_CHAIN_ELEMENT;

class DORV_SOFT_CPU_FLASH_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::SOFT_CPU_FLASH;

    // go_ahead: the previous element's result (true for the first).
    virtual bool do_ufp(PGM_CHAIN_ELEMENT* element, bool go_ahead) = 0;
};
