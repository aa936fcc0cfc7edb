#include "virtual_board/vb_record.h"

#include "base_types/base_types.h"

// The records the board's headers hold, made here for a host's code: the models'
// instructions (u64, u32) and the TAP's.
template class VB_RECORD<u64>;
template class VB_RECORD<u32>;
template class VB_RECORD<u64, 4096>;
