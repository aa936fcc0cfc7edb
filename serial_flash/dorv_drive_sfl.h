#pragma once
// The serial flash loader as the per-family drive sees it.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_sfl_drive_family(const DORV_DRIVE_CONTEXT& context);
// The device families the loader takes: the serial configuration devices behind FPGAs.
bool dorv_sfl_serves(u32 device_family);
