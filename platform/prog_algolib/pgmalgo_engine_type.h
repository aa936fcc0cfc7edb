#pragma once
// The engine types of our algorithm library: what kind of operation an algorithm
// object does, and their fixed names (the middle part of an operation key).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>

enum PGMALGO_ENGINE_TYPE : u32 {
    PGMALGO_CONFIGURATION = 0,        // configure through the SDM (or a chain change)
    PGMALGO_PARTIAL_RECONFIGURATION = 1,
    PGMALGO_SDM_QSPI = 2,             // flash behind the SDM
    PGMALGO_OPERATION_800 = 3,        // the operation value 0x800
    PGMALGO_VOLATILE_KEY = 4,         // key file, volatile key
    PGMALGO_KEY = 5,                  // key file, fuse key
    PGMALGO_FUSE_VOLATILE = 6,        // fuse file, volatile request
    PGMALGO_FUSE = 7,                 // fuse file
    PGMALGO_SFL = 8,                  // flash behind a classic FPGA's loader node
    PGMALGO_CERT = 9,                 // UID and challenge into a debug certificate
    PGMALGO_SDM_SDMMC = 10,           // SD/MMC card behind the SDM
    PGMALGO_COMPACT_CERT = 11,
    PGMALGO_PUF = 12,
    PGMALGO_WRAPPED_KEY = 13,
    PGMALGO_DEVICE_INFO = 14,
    PGMALGO_ATTESTATION = 15,
    PGMALGO_COMPACT_CERT_DECOMMISSION = 16,
    PGMALGO_SERVICE_ROOT_KEY = 17,
    PGMALGO_OPERATION_1000 = 18,      // the operation value 0x1000
    PGMALGO_CUSTOM = 19,              // custom engine (named commands)
    PGMALGO_TEST_DEVICE = 20,
    PGMALGO_GENERIC_FLASH = 21,
    PGMALGO_ENGINE_TYPE_COUNT = 22,
};

class PGMALGO_STRING {
public:
    // "CONFIGURATION", "QSPI", ...; "" for a number outside 0..21.
    static std::string get_engine_type_name(u32 type);
};
