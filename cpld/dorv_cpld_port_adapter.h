#pragma once
// The CPLD algorithm as the per-family drive registers it: its maker and the device
// families it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_CPLD_PORT> dorv_make_cpld_port(const DORV_DRIVE_CONTEXT& context);
// The VANQ2 configuration devices, as the algorithm's own family mask.
bool dorv_cpld_serves(u32 device_family);
