#pragma once
// The CPLD algorithm as the per-family drive reaches it.
#include "engine/dorv_family_drive.h"

#include <memory>

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_cpld_drive_family(const DORV_DRIVE_CONTEXT& context);
