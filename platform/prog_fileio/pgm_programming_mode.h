#pragma once
// Enumerations of the programming-file library that the engine's interfaces carry.
#include "base_types/base_types.h"

// How the chain is reached.
enum PGM_PROGRAMMING_MODE : i32 {
    PGM_PASSIVE_SERIAL = 0,
    PGM_IN_SOCKET = 1,  // through a programming adapter
    PGM_JTAG = 2,
    PGM_ACTIVE_SERIAL = 3,
};

// Which indirect-flash image an operation is about; 0 = none. As the answer of the
// flash-loader query: the node id of the loader node on the device's debug hub (4, 5
// serial flash loader; 11, 12 quad-SPI loader; 6, 7 older loaders, only with the
// setting "pgm_enable_old_pfl_node_id").
enum PGM_JIC_ID : u32 {
    PGM_JIC_NONE = 0,
};

// Answer of a host's device-update callback while a chain-description file is read.
enum PGM_UPDATE_DEVICE_CODE : i32 {
    PGM_UPDATE_DEVICE_KEEP = 0,
};
