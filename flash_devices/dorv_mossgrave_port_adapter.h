#pragma once
// The ZELM 10 algorithm as the per-family drive registers it: its maker (variant 1
// builds the key-programming instance) and the device family it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_MOSSGRAVE_PORT> dorv_make_mossgrave_port(const DORV_DRIVE_CONTEXT& context);
// Family 75, as the algorithm's own family mask.
bool dorv_mossgrave_serves(u32 device_family);
