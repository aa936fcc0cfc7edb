/*
 * Builds the device around its core and resolves IR instructions, asking the core first and the
 * base class otherwise.
 */
#include "virtual_board/models/ashcombe_model.h"

VB_ASHCOMBE_MODEL::VB_ASHCOMBE_MODEL(VB_ASHCOMBE_PARAMS params)
    : m_core(std::move(params), *this)
{
}

VB_DR_SELECTION VB_ASHCOMBE_MODEL::decode(u64 instruction) const
{
    if (const std::optional<VB_DR_SELECTION> own = m_core.decode(instruction))
        return *own;
    return VB_DEVICE_MODEL::decode(instruction);
}
