/*
 * Looks up the fixed name of an engine type number in a static table.
 */
#include "prog_algolib/pgmalgo_engine_type.h"

std::string PGMALGO_STRING::get_engine_type_name(u32 type)
{
    // Indexed by the enum's values, so order matters: PGMALGO_SFL is 8 and finds "SFL" at index 8.
    static const char* const NAMES[PGMALGO_ENGINE_TYPE_COUNT] = {
        "CONFIGURATION", "PR",          "QSPI",         "OPERATION_800", "VOLATILE_KEY",     "KEY",
        "FUSE_VOLATILE", "FUSE",        "SFL",          "CERT",          "SDMMC",            "CCERT",
        "PUF",           "WKEY",        "DEVICE_INFO",  "ATTESTATION",   "CCERT_DECOMMISSION", "SERVICE_ROOT_KEY",
        "OPERATION_1000", "CUSTOM",     "TEST_DEVICE",  "FLASH",
    };
    return type < PGMALGO_ENGINE_TYPE_COUNT ? NAMES[type] : "";
}
