#pragma once
// The size rule of the configuration images of the JTAG CPLD families (see
// pgmio_cpld_image_format.md): the kind-0 section of a programming file for such a
// device holds exactly the bits of its memory.
#include "base_types/base_types.h"
#include "prog_fileio/pgm_device.h"

#include <string>

// Bits of a VANQ2 image: 26,496 words of 64 bits.
inline constexpr u64 PGMIO_VANQ2_IMAGE_BITS = 26496ull * 64ull;

// True when n_bits fit the device; a device of another family, or one without a
// memory description, always fits. A bit
// count that does not fit gives false and the reason.
bool pgmio_cpld_image_fits(const PGM_DEVICE& device, u64 n_bits, std::string& reason);
