#pragma once
// The silicon IDs a VANQ2 configuration device may report, as the five-character
// texts the CPLD algorithm builds from its 32-bit silicon-ID register (bytes 3, 2
// and 1 as characters, byte 0 as two upper-case hexadecimal digits). The first text
// is that of rev C silicon.
#include "prog_fileio/pgm_device.h"

#include <string>
#include <vector>

// The two accepted texts of the device; empty for a device that is not a VANQ2.
std::vector<std::string> pgm_vanq2_silicon_ids(const PGM_DEVICE& device);
