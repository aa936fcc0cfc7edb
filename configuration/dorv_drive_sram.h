#pragma once
// The JTAG SRAM algorithm as the per-family drive sees it.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_sram_drive_family(const DORV_DRIVE_CONTEXT& context);
