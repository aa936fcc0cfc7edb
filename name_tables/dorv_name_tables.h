#pragma once
// Building and tearing down the name tables. The start-up translation unit holds one
// DORV_NAME_TABLES_LOADER among its static objects, so the tables exist from load to
// unload.

// Builds every table; does nothing when they are already built.
void dorv_build_name_tables();
// Destroys every table; does nothing when none is built.
void dorv_release_name_tables();

// Builds the tables on construction when they are not built yet, and releases them on
// destruction only when this loader built them.
class DORV_NAME_TABLES_LOADER {
public:
    DORV_NAME_TABLES_LOADER();
    ~DORV_NAME_TABLES_LOADER();
    DORV_NAME_TABLES_LOADER(const DORV_NAME_TABLES_LOADER&) = delete;
    DORV_NAME_TABLES_LOADER& operator=(const DORV_NAME_TABLES_LOADER&) = delete;

private:
    bool m_built_here = false;
};
