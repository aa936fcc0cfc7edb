#pragma once
// The parallel flash loader as the per-family drive sees it.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_pfl_drive_family(const DORV_DRIVE_CONTEXT& context);
// The device families the loader takes (CFI flash).
bool dorv_pfl_takes(u32 device_family);
