#include "name_tables/dorv_name_tables.h"

#include "name_tables/name_tables_internal.h"

namespace {

// A plain pointer is constant-initialised, so the tables do not depend on the order
// in which the library's static objects are built.
constinit DORV_NAME_TABLES* g_name_tables = nullptr;

} // namespace

const DORV_NAME_TABLES* dorv_name_tables()
{
    return g_name_tables;
}

void dorv_build_name_tables()
{
    if (!g_name_tables)
        g_name_tables = new DORV_NAME_TABLES();
}

void dorv_release_name_tables()
{
    delete g_name_tables;
    g_name_tables = nullptr;
}

DORV_NAME_TABLES_LOADER::DORV_NAME_TABLES_LOADER()
{
    if (!dorv_name_tables()) {
        dorv_build_name_tables();
        m_built_here = true;
    }
}

DORV_NAME_TABLES_LOADER::~DORV_NAME_TABLES_LOADER()
{
    if (m_built_here)
        dorv_release_name_tables();
}
