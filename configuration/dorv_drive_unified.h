#pragma once
// The unified algorithm as the per-family drive registers it: its maker and the
// device families our algorithm library serves.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_UNIFIED_PORT> dorv_make_unified_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_unified_serves(u32 device_family);
