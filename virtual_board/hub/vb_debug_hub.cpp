/*
 * Routes the host's two hub instructions to whichever node is addressed, and answers the
 * enumeration window itself. An update of the instruction register stores an address and an
 * instruction; `decode` turns that pair into a register selection, and later captures and updates
 * of the selected register go to the node under the same stored instruction. So a host must write
 * the instruction register before scanning node data. Nodes are appended once and found by slot,
 * which is their index plus one.
 */
#include "virtual_board/hub/vb_debug_hub.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

// The hub's record of its instruction register, made here for a host's code (vb_record.h).
template class VB_RECORD<VB_HUB_INSTRUCTION_UPDATE>;

// Slot 3 with node register 2 gives 0xB5030002; slot 0 is left to the hub's own registers.
u32 VB_DEBUG_HUB::node_register_id(u32 slot, u32 node_register) { return REGISTER_TAG | (slot << NODE_SLOT_SHIFT) | node_register; }

VB_DEBUG_HUB::VB_DEBUG_HUB(u64 data_instruction, u64 node_instruction_instruction, u32 version)
    : m_data_instruction(data_instruction),
      m_node_instruction_instruction(node_instruction_instruction),
      m_version(version & 0x1F)
{
}

u32 VB_DEBUG_HUB::add_node(VB_HUB_NODE& node)
{
    if (m_nodes.size() >= MAX_NODES) throw std::length_error("a debug hub holds at most 255 nodes");
    node.m_hub = this;
    node.m_host = m_host;
    node.m_idle_base = m_idle_clocks;
    m_nodes.push_back(&node);
    m_slots[m_nodes.size()] = &node;
    if (node.takes_idle()) {
        // From here batches must pass through the hub, so `keep_tally` has to withdraw the count
        // pointer from the host; otherwise idle time would be counted without reaching this node.
        m_idle_nodes.push_back(&node);
        m_idle_quiet = false;
        keep_tally();
    }
    // Adding a node can lengthen the instruction register in both fields: a fourth node takes the
    // address from 2 bits to 3.
    m_instruction_width = std::max(m_instruction_width, node.instruction_width());
    return static_cast<u32>(m_nodes.size() - 1);
}

void VB_DEBUG_HUB::attach_host(const VB_DEVICE_MODEL* host)
{
    m_host = host;
    for (VB_HUB_NODE* n : m_nodes)
        n->m_host = host;
}

u32 VB_DEBUG_HUB::instruction_width() const { return std::min<u32>(m_instruction_width, 0xFF); }

namespace {

bool all_ones(const u8* bits, u32 length)
{
    for (u32 i = 0; i < length; ++i)
        if (!vb_get_bit(bits, i)) return false;
    return true;
}

}  // namespace

// With one node of 5-bit instructions and hub version 1 this is 0x08086E05.
u32 VB_DEBUG_HUB::info_word() const
{
    return (instruction_width() & 0xFF) | (HUB_MAKER_ID << 8) | (node_count() << 19) | (m_version << 27);
}

u32 VB_DEBUG_HUB::node_word(u32 index) const
{
    const VB_HUB_NODE& n = *m_nodes.at(index);
    return (n.instance() & 0xFF) | ((n.maker_id() & 0x7FF) << 8) | ((n.node_id() & 0xFF) << 19) |
           ((n.version() & 0x1F) << 27);
}

u32 VB_DEBUG_HUB::word(u32 index) const { return index == 0 ? info_word() : node_word(index - 1); }

std::optional<VB_DR_SELECTION> VB_DEBUG_HUB::decode(u64 instruction) const
{
    if (!m_present) return std::nullopt;
    if (instruction == m_node_instruction_instruction)
        return VB_DR_SELECTION::reg(INSTRUCTION_REGISTER_ID, instruction_register_length());
    if (instruction != m_data_instruction) return std::nullopt;

    if (m_address == 0)
        return m_instruction == 0 ? VB_DR_SELECTION::reg(INFO_REGISTER_ID, INFO_WINDOW_BITS) : VB_DR_SELECTION::bypass();
    // The address field can exceed the count: two nodes need 2 address bits, so address 3 can be
    // written and selects no node.
    if (m_address > node_count()) return VB_DR_SELECTION::bypass();

    VB_DR_SELECTION s = m_nodes[m_address - 1]->data_register(m_instruction);
    if (s.kind != VB_DR_SELECTION::REGISTER && s.kind != VB_DR_SELECTION::STREAM) return VB_DR_SELECTION::bypass();
    // A wider id would spill into the slot bits and reach another node.
    if (s.register_id > VB_HUB_NODE::MAX_REGISTER_ID) throw std::out_of_range("node register ids must fit in 16 bits");
    if (s.kind == VB_DR_SELECTION::REGISTER) {
        // The node's hooks are the hub's own for this register, so the TAP may call them straight.
        s.holder = m_nodes[m_address - 1];
        // A pointer, not a copy, so the holder sees the instruction current at the time of the
        // scan.
        s.holder_instruction = &m_instruction;
        s.holder_register = s.register_id;
    }
    s.register_id = node_register_id(m_address, s.register_id);
    return s;
}

// Capturing the information window has a side effect: it advances the nibble index. Index 9 reads
// word 1 shifted right by 4, and with two nodes the index wraps after 24 nibbles.
void VB_DEBUG_HUB::capture_own(u32 register_id, u8* bits, u32 length)
{
    const u32 width = instruction_width();
    if (register_id == INSTRUCTION_REGISTER_ID) {
        u64 status = 0;
        if (m_address >= 1 && m_address <= node_count()) status = m_nodes[m_address - 1]->status_word();
        // The register comes zeroed, as to every capture hook.
        vb_set_bits(bits, 0, std::min<u32>(width, 64), status & vb_ones(width));
        if (length > width) vb_set_bits(bits, width, std::min<u32>(length - width, 32), m_address);
        return;
    }
    if (register_id == INFO_REGISTER_ID) {
        const u32 n_nibbles = 8 * (node_count() + 1);
        const u32 w = word(m_info_index / 8);
        vb_set_bits(bits, 0, std::min<u32>(length, INFO_WINDOW_BITS), (w >> (4 * (m_info_index % 8))) & 0xF);
        m_info_index = (m_info_index + 1) % n_nibbles;
        ++m_info_reads;
    }
}

void VB_DEBUG_HUB::update_own(u32 register_id, const u8* bits, u32 length)
{
    if (register_id == INSTRUCTION_REGISTER_ID) {
        const u32 width = instruction_width();
        const u32 instruction = static_cast<u32>(vb_get_bits(bits, 0, std::min<u32>(width, 32)));
        // A scan no longer than the instruction field carries no address bits and so addresses the
        // hub itself.
        u32 address = length > width ? static_cast<u32>(vb_get_bits(bits, width, std::min<u32>(length - width, 32))) : 0;
        u32 instruction_written = instruction;
        if (m_enumerate_on_ones && all_ones(bits, length)) address = instruction_written = 0;
        m_address = address;
        m_instruction = instruction_written;
        m_info_index = 0;
        m_updates.add({address, instruction_written});
        // Called after the new state is stored; an address past the last node is kept, but no node
        // hears of it.
        if (address >= 1 && address <= node_count()) m_nodes[address - 1]->update_instruction(instruction_written);
    }
}

void VB_DEBUG_HUB::stream_read(u32 register_id, u8* tdo, u64 offset, u64 n)
{
    if (VB_HUB_NODE* node = node_of(register_id))
        node->stream_read(m_instruction, register_id & 0xFFFF, tdo, offset, n);
    else
        vb_fill_bits(tdo, offset, n, false);
}

void VB_DEBUG_HUB::feed_idle(u64 clocks)
{
    for (VB_HUB_NODE* n : m_idle_nodes)
        n->run_test_idle(clocks);
}

// Resets every node, not just the addressed one, while the idle count and the recorded updates
// carry on.
void VB_DEBUG_HUB::test_logic_reset()
{
    m_address = 0;
    m_instruction = 0;
    m_info_index = 0;
    for (VB_HUB_NODE* n : m_nodes) n->test_logic_reset();
}
