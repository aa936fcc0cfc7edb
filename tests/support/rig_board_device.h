#pragma once
// A device of the chain that only answers as a basic TAP (its IR length and IDCODE
// from the device list), and whether the board has every client resource back.
#include "debughub_api/sld_api.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "virtual_board/vb_board.h"

#include <stdexcept>
#include <string>

inline void rig_add_basic_device(VB_BOARD& board, const std::string& device_name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_name);
    if (device == nullptr)
        throw std::runtime_error("unknown device " + device_name);
    board.add_basic_device(device_name, device->ir_length(), device->jtag_info().first_idcode());
}

// No client handle open, the chain unlocked, no hub or node left open.
inline bool rig_board_released(const VB_BOARD& board)
{
    const SLD_HANDLE_COUNTS hub = sld_get_handle_counts();
    return board.sessions().open_handle_count() == 0 && board.sessions().chain_lock_client() == 0 && hub.hubs == 0 &&
           hub.nodes == 0;
}
