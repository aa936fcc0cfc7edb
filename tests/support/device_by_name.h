#pragma once
// A device of the device data by name; a test that names an unknown one stops.
#include "prog_fileio/pgm_device_index.h"

#include <stdexcept>
#include <string>

inline const PGM_DEVICE& device_by_name(const std::string& name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    if (device == nullptr)
        throw std::runtime_error("unknown device " + name);
    return *device;
}
