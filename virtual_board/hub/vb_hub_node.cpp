/*
 * Supplies a hub node's default output, zeros, and its idle-clock count.
 */
#include "virtual_board/hub/vb_hub_node.h"

#include "virtual_board/hub/vb_debug_hub.h"
#include "virtual_board/vb_bits.h"

void VB_HUB_NODE::stream_read(u32 instruction, u32 register_id, u8* tdo, u64 offset, u64 n)
{
    (void)instruction, (void)register_id;
    vb_fill_bits(tdo, offset, n, false);
}

u64 VB_HUB_NODE::idle_clocks() const
{
    // Subtracting the base hides clocks from before the node was added: 500 - 300 + 0 gives 200.
    return (m_hub != nullptr ? m_hub->idle_clocks() - m_idle_base : 0) + m_counted_idle;
}
