#pragma once
// The GRENDAL ASHCOMBE algorithm as the per-family drive registers it: its maker and
// the device family it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_GRD_ASHCOMBE_PORT> dorv_make_grd_ashcombe_port(const DORV_DRIVE_CONTEXT& context);
// Family 72, as the algorithm's own family mask.
bool dorv_grd_ashcombe_serves(u32 device_family);
