/*
 * Places an array core behind a debug hub as its node, so the TAP reaches the core through the hub
 * rather than by direct instructions. The device model passes the hub the registers it owns and
 * leaves other instructions to the base class. The node serves its own ID code and hands remaining
 * registers to the core.
 */
#include "virtual_board/models/vanqe_model.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

namespace {

constexpr u32 IDCODE_BITS = 32;

// Forces the flag on, whatever the caller's parameters say.
VB_ASHCOMBE_PARAMS vanqe_core(VB_ASHCOMBE_PARAMS params)
{
    params.vanqe = true;
    return params;
}

}  // namespace

VB_VANQE_NODE::VB_VANQE_NODE(VB_ASHCOMBE_PARAMS params, const VB_DEVICE_MODEL& host, u32 node_id)
    : m_core(vanqe_core(std::move(params)), host), m_node_id(node_id)
{
}

VB_DR_SELECTION VB_VANQE_NODE::data_register(u32 instruction) const
{
    // Checked before the core, so the ID code wins if both would claim the instruction.
    if (instruction == m_core.params().ins_idcode)
        return VB_DR_SELECTION::reg(IDCODE_REGISTER, IDCODE_BITS);
    if (const std::optional<VB_DR_SELECTION> own = m_core.decode(instruction))
        return *own;
    return VB_DR_SELECTION::bypass();
}

void VB_VANQE_NODE::capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length)
{
    (void)instruction;
    if (register_id == IDCODE_REGISTER) {
        vb_set_bits(bits, 0, std::min(length, IDCODE_BITS), m_core.params().idcode);
        return;
    }
    m_core.capture_dr(register_id, bits, length);
}

void VB_VANQE_NODE::update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length)
{
    (void)instruction;
    // The ID code is read-only: bits shifted into it are dropped.
    if (register_id != IDCODE_REGISTER)
        m_core.update_dr(register_id, bits, length);
}

// The hub and node initialisers read m_p, so it must be declared before both.
VB_VANQE_MODEL::VB_VANQE_MODEL(VB_VANQE_PARAMS params)
    : m_p(std::move(params)), m_hub(m_p.ins_hub_data, m_p.ins_hub_select), m_node(m_p.core, *this, m_p.node_id)
{
    m_hub.attach_host(this);
    m_hub.add_node(m_node);
    m_hub.set_enumerate_on_ones(true);
}

VB_DR_SELECTION VB_VANQE_MODEL::decode(u64 instruction) const
{
    if (const std::optional<VB_DR_SELECTION> hub = m_hub.decode(instruction))
        return *hub;
    return VB_DEVICE_MODEL::decode(instruction);
}

void VB_VANQE_MODEL::update_ir(u64 instruction)
{
    m_history.add(instruction);
    // Any instruction load, whatever its code, discards the core's latched word.
    m_node.core().drop_latched_word();
}

void VB_VANQE_MODEL::capture_dr(u32 register_id, u8* bits, u32 length)
{
    if (VB_DEBUG_HUB::owns(register_id))
        m_hub.capture_dr(register_id, bits, length);
}

void VB_VANQE_MODEL::update_dr(u32 register_id, const u8* bits, u32 length)
{
    if (VB_DEBUG_HUB::owns(register_id))
        m_hub.update_dr(register_id, bits, length);
}
