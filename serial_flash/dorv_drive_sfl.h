#pragma once
// The serial flash loader as the per-family drive reaches it (its family port).
#include "engine/dorv_family_drive.h"

#include <memory>
#include <vector>

class PGM_CHAIN_ELEMENT;

std::unique_ptr<DORV_SFL_PORT> dorv_make_sfl_port(const DORV_DRIVE_CONTEXT& context);
// The device families that carry the loader: FPGAs configured over JTAG.
bool dorv_sfl_serves(u32 device_family);
// Every loader element names a flash device the device database knows; the first one
// that does not is reported (18591 without a name, 20647 with one).
bool dorv_sfl_check_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain);
