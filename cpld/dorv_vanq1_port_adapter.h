#pragma once
// The VANQ1 algorithm as the per-family drive registers it: its maker and the device
// family it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_VANQ1_PORT> dorv_make_vanq1_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_vanq1_serves(u32 device_family);
