#pragma once
// The quad-SPI flash loader as the per-family drive reaches it (its family port).
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_QPFL_PORT> dorv_make_qpfl_port(const DORV_DRIVE_CONTEXT& context);
// The device families that carry the loader: FPGAs configured over JTAG.
bool dorv_qpfl_serves(u32 device_family);
