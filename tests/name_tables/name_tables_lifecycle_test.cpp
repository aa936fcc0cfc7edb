/*
 * Checks who owns the shared tables behind dorv_name_tables(), which is null until something
 * builds them. A loader builds them when absent and releases them when its scope ends. Two tests
 * need that null start, so they skip when the tables already exist.
 */
#include "name_tables/dorv_name_tables.h"
#include "name_tables/name_tables_internal.h"

#include <gtest/gtest.h>

namespace {

TEST(NameTablesLifecycle, LoaderBuildsAndReleasesTheTables)
{
    if (dorv_name_tables())
        GTEST_SKIP() << "the tables were built at load";
    {
        DORV_NAME_TABLES_LOADER loader;
        ASSERT_NE(dorv_name_tables(), nullptr);
        EXPECT_EQ(dorv_name_tables()->families.dev_family_name_table[39].name, "KELVO_CFI");
    }
    EXPECT_EQ(dorv_name_tables(), nullptr);
}

TEST(NameTablesLifecycle, ASecondLoaderLeavesTheTablesToTheFirst)
{
    DORV_NAME_TABLES_LOADER outer;
    const DORV_NAME_TABLES* built = dorv_name_tables();
    ASSERT_NE(built, nullptr);
    {
        // The tables exist by now, so neither this loader's construction nor its destruction may
        // change the pointer.
        DORV_NAME_TABLES_LOADER inner;
        EXPECT_EQ(dorv_name_tables(), built);
    }
    EXPECT_EQ(dorv_name_tables(), built);
}

TEST(NameTablesLifecycle, BuildTwiceAndReleaseTwiceAreHarmless)
{
    if (dorv_name_tables())
        GTEST_SKIP() << "the tables were built at load";
    dorv_build_name_tables();
    const DORV_NAME_TABLES* built = dorv_name_tables();
    dorv_build_name_tables();
    EXPECT_EQ(dorv_name_tables(), built);
    dorv_release_name_tables();
    // The second release finds nothing left to free and must leave the pointer null.
    dorv_release_name_tables();
    EXPECT_EQ(dorv_name_tables(), nullptr);
    // Built again after a release, the tables are whole.
    DORV_NAME_TABLES_LOADER loader;
    EXPECT_EQ(dorv_name_tables()->tokens.sdm_token_names[552], "_MAX__");
}

} // namespace
