#pragma once
// Which active elements hold their pins during programming (their boundary-scan
// description, or the IPS file the host gave, asks for it), and the registers a
// sample of the chain reads into; then the preload made from that sample.
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_jtag_bsr.h"

#include <functional>
#include <vector>

struct DORV_ISP_CLAMP_PLAN {
    std::vector<PGM_CHAIN_ELEMENT*> clamped;
    std::vector<PGM_JTAG_BSR> descriptions;    // one per clamped element
    std::vector<PGM_BIT_ARRAY*> registers;     // each position's capture register, sized for the sample
};

// False, with the message posted, when an IPS file is not valid.
bool dorv_plan_isp_clamp(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const std::function<bool(u32)>& active,
                         DORV_ISP_CLAMP_PLAN& plan);
// After the sample: each clamped element's preload from its sampled pins, the others'
// sampled registers as they are.
std::vector<const PGM_BIT_ARRAY*> dorv_isp_clamp_preload(DORV_ISP_CLAMP_PLAN& plan);
