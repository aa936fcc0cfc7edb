#pragma once
// The ZELMAE algorithm as the per-family drive registers it: its maker and the device
// families it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_ZELMAE_PORT> dorv_make_zelmae_port(const DORV_DRIVE_CONTEXT& context);
// Families 44, 46 and 47, as the algorithm's own family mask.
bool dorv_zelmae_serves(u32 device_family);
