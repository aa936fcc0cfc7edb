#pragma once
// Partial reconfiguration as the per-family drive registers it: its maker (variant 0
// counts the positions with PR work; variant 1 runs one position) and the device
// families it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_PR_PORT> dorv_make_pr_port(const DORV_DRIVE_CONTEXT& context);
// The configurable FPGA families: the devices that may hold a PR controller.
bool dorv_pr_serves(u32 device_family);
