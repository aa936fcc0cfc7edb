/*
 * Passes the board's address, not a copy, to the client's hardware registration.
 */
#include "virtual_board/vb_register_board.h"

#include "virtual_board/vb_board.h"

SCX_ERROR vb_register_board(u32 id, const char* name, VB_BOARD& board, u32 features)
{
    return scx_register_hardware(id, name, &board, features);
}
