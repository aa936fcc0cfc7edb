#include "virtual_board/hub/vb_hub_node.h"

#include "virtual_board/hub/vb_debug_hub.h"
#include "virtual_board/vb_bits.h"

void VB_HUB_NODE::stream_read(u32 instruction, u32 register_id, u8* tdo, u64 offset, u64 n)
{
    (void)instruction, (void)register_id;
    vb_fill_bits(tdo, offset, n, false);
}

u64 VB_HUB_NODE::now_ns() const { return m_hub && m_hub->host() ? m_hub->host()->now_ns() : 0; }
