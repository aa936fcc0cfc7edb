#include "base_mainglob/main_glob.h"

#include <gtest/gtest.h>

namespace {
int g_installed = 0;
void count_install()
{
    ++g_installed;
}
}  // namespace

// One test: the switch and the guard are process-wide.
TEST(MainGlob, SwitchGuardAndInstallers)
{
    EXPECT_FALSE(main_eh_enabled());
    EXPECT_EQ(main_seh_callback.load(), nullptr);
    EXPECT_EQ(main_terminator_callback.load(), nullptr);

    main_register_eh_installer(&count_install);
    EXPECT_EQ(g_installed, 0);
    main_set_eh_enabled(true);
    EXPECT_TRUE(main_eh_enabled());
    EXPECT_EQ(g_installed, 1);
    main_set_eh_enabled(true);
    EXPECT_EQ(g_installed, 1);  // each installer runs once
    main_register_eh_installer(&count_install);
    EXPECT_EQ(g_installed, 2);  // registered while on: runs at once
    main_set_eh_enabled(false);
    main_register_eh_installer(&count_install);
    EXPECT_EQ(g_installed, 2);

    EXPECT_FALSE(main_terminate_called(false));
    EXPECT_FALSE(main_terminate_called(true));  // first request
    EXPECT_TRUE(main_terminate_called(false));
    EXPECT_TRUE(main_terminate_called(true));   // already requested
    main_reset_terminate_called();
    EXPECT_FALSE(main_terminate_called(false));
}
