#include "virtual_board/vb_device_model.h"

#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

VB_DR_SELECTION VB_DEVICE_MODEL::decode(u64 instruction) const
{
    // All ones is BYPASS on every device, even one whose IDCODE code would collide.
    if (instruction == vb_ones(ir_length())) return VB_DR_SELECTION::bypass();
    if (idcode().has_value() && instruction == idcode_instruction()) return VB_DR_SELECTION::idcode();
    return VB_DR_SELECTION::bypass();
}

void VB_DEVICE_MODEL::stream_read(u32 register_id, u8* tdo, u64 offset, u64 n)
{
    (void)register_id;
    vb_fill_bits(tdo, offset, n, false);
}

void VB_DEVICE_MODEL::attach(const VB_BOARD* board)
{
    m_board = board;
    m_time_ps = board ? &board->time_ps() : nullptr;
}
