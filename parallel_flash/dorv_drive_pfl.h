#pragma once
// The parallel flash loader behind its family port.
#include "engine/dorv_family_drive.h"
#include "engine/dorv_pfl_port.h"

#include <memory>

std::unique_ptr<DORV_PFL_PORT> dorv_make_pfl_port(const DORV_DRIVE_CONTEXT& context);
// The device families whose elements may carry the loader (FPGAs configured over JTAG).
bool dorv_pfl_serves(u32 device_family);
