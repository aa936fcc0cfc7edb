#pragma once
// The NAND flash loader behind its family port.
#include "engine/dorv_family_drive.h"
#include "engine/dorv_npfl_port.h"

#include <memory>

std::unique_ptr<DORV_NPFL_PORT> dorv_make_npfl_port(const DORV_DRIVE_CONTEXT& context);
// The device families whose elements may carry the NAND loader (FPGAs configured over JTAG).
bool dorv_npfl_serves(u32 device_family);
