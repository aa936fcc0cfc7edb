#pragma once
// The rows of the per-family device-information table.
#include "base_types/base_types.h"
#include "prog_devices/pgmdev_device_info.h"

#include <array>

using PGMDEV_FAMILY_RECORDS = std::array<PGMDEV_DEVICE_INFO, 84>;

// Row f holds family f for f below 77; the later rows are spare (family 0).
const PGMDEV_FAMILY_RECORDS& pgmdev_family_records();
