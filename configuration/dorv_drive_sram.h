#pragma once
// The JTAG SRAM algorithm as the per-family drive registers it: its maker and the
// device families it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_SRAM_PORT> dorv_make_sram_port(const DORV_DRIVE_CONTEXT& context);
// Every device family with a JTAG configuration time, as the algorithm's own family mask.
bool dorv_sram_serves(u32 device_family);
