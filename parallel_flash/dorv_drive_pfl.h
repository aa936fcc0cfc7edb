#pragma once
// The parallel flash loader behind its family port.
#include "engine/dorv_family_drive.h"
#include "engine/dorv_pfl_port.h"

#include <functional>
#include <memory>
#include <vector>

class PGM_CHAIN_ELEMENT;

std::unique_ptr<DORV_PFL_PORT> dorv_make_pfl_port(const DORV_DRIVE_CONTEXT& context);
// The device families whose elements may carry the loader (FPGAs configured over JTAG).
bool dorv_pfl_serves(u32 device_family);
// The chain positions of the elements for which work(position) is not 0, in chain order.
std::vector<u32> dorv_positions_with_work(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                          const std::function<u32(u32)>& work);
