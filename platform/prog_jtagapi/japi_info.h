#pragma once
// One TAP of a scanned chain as manual chain access reports it (48 bytes).
#include "base_types/base_types.h"

#include <cstddef>

struct JAPI_INFO {
    u32 idcode;           // 0 for a TAP without ID code
    u32 ir_length;
    const char* name;     // valid while the hardware stays registered
    u32 tap_index;        // position in the chain, dummy positions included
    u32 device_position;  // position among the real devices; ~0 for a dummy
    u8 reserved0[16];
    u8 dummy;             // byte 40: 1 for a dummy JTAG position
    u8 reserved1[7];
};
static_assert(sizeof(JAPI_INFO) == 48);
static_assert(offsetof(JAPI_INFO, dummy) == 40);
