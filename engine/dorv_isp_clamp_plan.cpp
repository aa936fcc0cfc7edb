/*
 * Sizes the capture registers for one sample of the chain, notes which active elements clamp their
 * pins, and turns the sampled pins into preload data. The plan points at bit arrays owned by the
 * chain elements, so those must outlive it. dorv_plan_isp_clamp runs first, then the caller's
 * sample, then dorv_isp_clamp_preload.
 */
#include "engine/dorv_isp_clamp_plan.h"

#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"

#include <string>

namespace {
constexpr u32 BSR_BITS_PER_CELL = 3;
}  // namespace

bool dorv_plan_isp_clamp(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const std::function<bool(u32)>& active,
                         DORV_ISP_CLAMP_PLAN& plan)
{
    plan = DORV_ISP_CLAMP_PLAN{};
    plan.registers.assign(chain.size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : chain) {
        if (element == nullptr || element->get_chain_position() >= plan.registers.size())
            continue;
        const u32 at = element->get_chain_position();
        plan.registers[at] = &element->capture_ba();
        // One bit is what a device in bypass shifts; inactive elements and those without a device
        // keep this size.
        element->capture_ba().resize(1);
        if (!active(at) || element->get_device() == nullptr)
            continue;
        PGM_JTAG_BSR bsr(0, false);
        const bool has = pgm_get_jtag_bsr(*element->get_device(), bsr);
        if (!element->get_ips_path().empty()) {
            std::string reason = has ? "" : "the device has no boundary-scan description";
            if (!has || !bsr.read_ips_file(element->get_ips_path(), *element->get_device(), reason)) {
                const std::string text = dorv_format_to_string("IPS file %s is not valid: %s",
                                                               element->get_ips_path().text().c_str(), reason.c_str());
                dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
                return false;
            }
        }
        // A clamping device with 100 cells gets 300 bits, one that has a description but does not
        // clamp gets 3, and one without a description 1.
        element->capture_ba().resize(has ? (bsr.uses_isp_clamp() ? BSR_BITS_PER_CELL * bsr.cell_count() : 3) : 1);
        if (has && bsr.uses_isp_clamp()) {
            plan.clamped.push_back(element);
            plan.descriptions.push_back(bsr);
        }
    }
    return true;
}

std::vector<const PGM_BIT_ARRAY*> dorv_isp_clamp_preload(DORV_ISP_CLAMP_PLAN& plan)
{
    std::vector<const PGM_BIT_ARRAY*> preload(plan.registers.begin(), plan.registers.end());
    for (size_t i = 0; i < plan.clamped.size(); ++i) {
        PGM_CHAIN_ELEMENT& element = *plan.clamped[i];
        // The preload takes the capture's size before its bits are handed out to be filled.
        element.pdata_ba().resize(element.capture_ba().n_bits());
        plan.descriptions[i].make_bsr_vector(element.capture_ba().bits(), element.pdata_ba().bits());
        preload[element.get_chain_position()] = &element.pdata_ba();
    }
    return preload;
}
