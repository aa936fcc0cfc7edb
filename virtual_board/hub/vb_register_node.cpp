/*
 * Holds one loop-back register per instruction: an update stores the scanned bits, the next
 * capture returns them, and both are counted. The scan hooks and the read-back accessors look
 * registers up through find, which remembers its last hit. An instruction without a register
 * selects bypass, and its scans change nothing.
 */
#include "virtual_board/hub/vb_register_node.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <stdexcept>

VB_REGISTER_NODE::VB_REGISTER_NODE(VB_REGISTER_NODE_PARAMS params) : m_p(params) {}

void VB_REGISTER_NODE::add_register(u32 instruction, u32 length, std::vector<u8> initial)
{
    if (length == 0) throw std::invalid_argument("a node register has at least one bit");
    REGISTER r;
    r.length = length;
    r.bits = std::move(initial);
    r.bits.resize(vb_bytes_for_bits(length), 0);
    // Setting an instruction again assigns into the same map entry, so a pointer cached in m_found
    // stays valid; the counters restart at 0.
    m_registers[instruction] = std::move(r);
}

VB_REGISTER_NODE::REGISTER* VB_REGISTER_NODE::find(u32 instruction)
{
    if (m_found != nullptr && m_found_instruction == instruction)
        return m_found;
    auto it = m_registers.find(instruction);
    // A miss is not cached, so a register added later under this instruction is found.
    if (it == m_registers.end())
        return nullptr;
    m_found_instruction = instruction;
    m_found = &it->second;
    return m_found;
}

const VB_REGISTER_NODE::REGISTER* VB_REGISTER_NODE::find(u32 instruction) const
{
    return const_cast<VB_REGISTER_NODE*>(this)->find(instruction);
}

const std::vector<u8>& VB_REGISTER_NODE::register_bits(u32 instruction) const
{
    const REGISTER* r = find(instruction);
    if (!r) throw std::out_of_range("no such node register");
    return r->bits;
}

u32 VB_REGISTER_NODE::update_count(u32 instruction) const
{
    const REGISTER* r = find(instruction);
    return r ? r->updates : 0;
}

u32 VB_REGISTER_NODE::capture_count(u32 instruction) const
{
    const REGISTER* r = find(instruction);
    return r ? r->captures : 0;
}

void VB_REGISTER_NODE::update_instruction(u32 instruction)
{
    m_current = instruction;
    m_history.add(instruction);
}

VB_DR_SELECTION VB_REGISTER_NODE::data_register(u32 instruction) const
{
    const REGISTER* r = find(instruction);
    return r ? VB_DR_SELECTION::reg(0, r->length) : VB_DR_SELECTION::bypass();
}

void VB_REGISTER_NODE::capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length)
{
    (void)register_id;
    REGISTER* r = find(instruction);
    if (r == nullptr) return;
    ++r->captures;
    vb_copy_bits(bits, 0, r->bits.data(), 0, std::min(length, r->length));
}

void VB_REGISTER_NODE::update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length)
{
    (void)register_id;
    REGISTER* r = find(instruction);
    if (r == nullptr) return;
    ++r->updates;
    // Cleared first, so a scan shorter than the register leaves zeros above its bits: 5 bits into
    // an 8-bit register clear bits 5..7.
    std::fill(r->bits.begin(), r->bits.end(), 0);
    vb_copy_bits(r->bits.data(), 0, bits, 0, std::min(length, r->length));
}
