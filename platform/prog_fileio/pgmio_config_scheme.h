#pragma once
// Configuration schemes a programming file can be meant for.
#include "base_types/base_types.h"

enum PGMIO_CONFIG_SCHEME : u32 {
    PGMIO_CONFIG_SCHEME_DEFAULT = 0,  // whatever the device configures with over JTAG
    PGMIO_SLST_X8 = 20,               // byte-wide slave transfer
};
