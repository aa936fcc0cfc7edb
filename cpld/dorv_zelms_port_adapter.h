#pragma once
// The ZELMS algorithm as the per-family drive registers it: its maker and the device
// families it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_ZELMS_PORT> dorv_make_zelms_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_zelms_serves(u32 device_family);
