#pragma once
// The active-serial algorithm as the drive and the active-serial road reach it (its
// family port).
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_ACTIVE_SERIAL_PORT> dorv_make_asc_port(const DORV_DRIVE_CONTEXT& context);
// The serial configuration devices on the cable's active-serial pins (family 10).
bool dorv_asc_serves(u32 device_family);
