#pragma once
// Key programming as the per-family drive registers it: its maker and the device
// families it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_EKP_PORT> dorv_make_ekp_port(const DORV_DRIVE_CONTEXT& context);
// The fourteen device families with a key-programming algorithm family.
bool dorv_ekp_serves(u32 device_family);
