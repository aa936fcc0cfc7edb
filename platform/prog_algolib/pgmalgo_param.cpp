/*
 * Creates parameters on the heap; a bool is stored as 1 or 0 in the dword's field.
 */
#include "prog_algolib/pgmalgo_param.h"

PGMALGO_PARAM* PGMALGO_PARAM::alloc_dword(PGMALGO*, u32 value, bool flag, const std::string& name)
{
    return new PGMALGO_PARAM(false, value, flag, name);
}

PGMALGO_PARAM* PGMALGO_PARAM::alloc_bool(PGMALGO*, bool value, bool flag, const std::string& name)
{
    return new PGMALGO_PARAM(true, value ? 1u : 0u, flag, name);
}
