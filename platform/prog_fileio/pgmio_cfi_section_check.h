#pragma once
// What a flash section for a CFI flash device must be before a loader may use it:
// the whole image of its device, in whole bytes, inside the flash.
#include "base_types/base_types.h"

#include <string>

class PGM_DEVICE;

// True for a section the parallel flash loader can take (and for any device that is
// not one of its CFI density records); else false with the reason.
bool pgmio_check_cfi_section(const PGM_DEVICE& flash, u64 n_bits, u64 start_address, std::string& reason);
