#pragma once
// The ZELMII algorithm as the per-family drive registers it: its maker and the device
// families it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_ZELMII_PORT> dorv_make_zelmii_port(const DORV_DRIVE_CONTEXT& context);
// Families 71 (GRENDAL) and 50 (ZELMV), as the algorithm's own family mask.
bool dorv_zelmii_serves(u32 device_family);
