#pragma once
// A board as hardware of the JTAG client, in one call: the board is a cable of the
// client, registered under `id` and `name` (any name but the "remote_bitbang HOST:PORT"
// form, which names the client's own cable). The board must outlive the registration;
// a board destroyed first leaves the id unregistered. 0 on success.
#include "scan_client/scan_client.h"

class VB_BOARD;

SCX_ERROR vb_register_board(u32 id, const char* name, VB_BOARD& board, u32 features = 0);
