#pragma once
// The ASHCOMBE algorithm as the per-family drive registers it: its maker and the device
// family it takes.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_ASHCOMBE_PORT> dorv_make_ashcombe_port(const DORV_DRIVE_CONTEXT& context);
// Family 72, as the algorithm's own family mask.
bool dorv_ashcombe_serves(u32 device_family);
// Cables that write the configuration devices word by word with a fixed wait:
// hardware feature 0x400, or a name beginning "USB-Vextor".
bool dorv_ashcombe_word_by_word_cable(const DORV_DRIVE_CONTEXT& context);
