/*
 * Builds the unified port on the working chain, and accepts a device family as soon as one engine
 * type of the algorithm library serves it.
 */
#include "configuration/dorv_drive_unified.h"

#include "configuration/dorv_unified_algorithm.h"
#include "prog_algolib/pgmalgo.h"

std::unique_ptr<DORV_UNIFIED_PORT> dorv_make_unified_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_UNIFIED_ALGORITHM>(context.programmer, context.working_chain, context.chain_handle);
}

bool dorv_unified_serves(u32 device_family)
{
    for (u32 type = 0; type < PGMALGO_ENGINE_TYPE_COUNT; ++type)
        if (PGMALGO::serves(device_family, type))
            return true;
    return false;
}
