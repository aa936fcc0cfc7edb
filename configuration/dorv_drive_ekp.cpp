/*
 * Builds the key-programming port from a drive context, and lets the algorithm's own family table
 * decide which device families it takes.
 */
#include "configuration/dorv_drive_ekp.h"

#include "configuration/dorv_ekp_algorithm.h"

std::unique_ptr<DORV_EKP_PORT> dorv_make_ekp_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_JTAG_EKP_ALGORITHM>(context.programmer, context.jtag_chain, context.chain_handle);
}

bool dorv_ekp_serves(u32 device_family)
{
    u32 algorithm_family = 0;
    return DORV_JTAG_EKP_ALGORITHM::algorithm_family_of(device_family, algorithm_family);
}
