/*
 * These tests run time, directory and text helpers against values they control. The time tests
 * make a manual clock, put it in force with a scoped object, and move it by hand, so that results
 * are exact and no real time passes. The order matters: a stopwatch or time reading taken before
 * the scoped object exists would use another clock. The directory test redirects process-wide
 * paths to a directory of its own and undoes that before deleting it.
 */
#include "base_general/gen_clock.h"
#include "base_general/gen_date_time.h"
#include "base_general/gen_directories.h"
#include "base_general/gen_stopwatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unistd.h>

using namespace std::chrono_literals;

TEST(DateTime, TextOfTheClockTime)
{
    // The expected text is in local time, so the zone is pinned to UTC; tzset makes the C library
    // take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    // 2026-12-12 09:20:43 UTC
    GEN_MANUAL_CLOCK clock(std::chrono::system_clock::from_time_t(1797067243));
    GEN_SCOPED_CLOCK use(clock);
    EXPECT_EQ(gen_get_date_time_text(), "Sat Dec 12 09:20:43 2026");
    EXPECT_EQ(gen_get_time_seconds(), 1797067243u);
    clock.advance(2s);
    EXPECT_EQ(gen_get_date_time_text(), "Sat Dec 12 09:20:45 2026");
}

TEST(Stopwatch, MeasuresTheClockThatIsInForce)
{
    GEN_MANUAL_CLOCK clock;
    GEN_SCOPED_CLOCK use(clock);
    GEN_STOPWATCH watch;
    clock.advance(1500ms);
    EXPECT_DOUBLE_EQ(watch.elapsed_seconds(), 1.5);
    // stop freezes the reading at 1500 ms, so the next 10 s do not count. restart begins again
    // from zero and runs on: 250 ms later it gives 0.25, not 1.75.
    watch.stop();
    clock.advance(10s);
    EXPECT_EQ(watch.elapsed(), 1500ms);
    watch.restart();
    clock.advance(250ms);
    EXPECT_DOUBLE_EQ(watch.elapsed_seconds(), 0.25);
}

TEST(ManualClock, StepsOnEveryReadingWhenAsked)
{
    GEN_MANUAL_CLOCK clock;
    GEN_SCOPED_CLOCK use(clock);
    clock.set_step_per_reading(1s);
    // The first reading is kept as the base, so the test does not depend on where the manual clock
    // starts.
    u64 first = gen_get_time_seconds();
    EXPECT_EQ(gen_get_time_seconds(), first + 1);
    EXPECT_EQ(gen_get_time_seconds(), first + 2);
}

TEST(ManualClock, ScopeRestoresTheSystemClock)
{
    GEN_CLOCK* system = &gen_clock();
    {
        GEN_MANUAL_CLOCK clock;
        // Declared after the clock, so it is destroyed first and the clock in force does not
        // outlive its object.
        GEN_SCOPED_CLOCK use(clock);
        EXPECT_EQ(&gen_clock(), &clock);
    }
    EXPECT_EQ(&gen_clock(), system);
}

TEST(Directories, ProfileAndTemporaryDirectoriesCanBeReplaced)
{
    EXPECT_FALSE(gen_get_user_profile_directory().empty());
    EXPECT_FALSE(gen_get_temp_directory().empty());

    // The process id keeps test runs that go on at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("gen_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    gen_set_user_profile_directory(dir.string());
    gen_set_temp_directory(dir.string());
    EXPECT_EQ(gen_get_user_profile_directory(), dir.string());

    std::string a = gen_make_temp_file("JAM", ".jbc");
    std::string b = gen_make_temp_file("JAM", ".jbc");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    for (const auto& path : {a, b}) {
        std::filesystem::path p(path);
        EXPECT_EQ(p.parent_path(), dir);
        EXPECT_EQ(p.extension(), ".jbc");
        // With start position 0, rfind can match only at the beginning, so this checks the prefix.
        EXPECT_EQ(p.filename().string().rfind("JAM", 0), 0u);
        EXPECT_TRUE(std::filesystem::exists(p));
        EXPECT_EQ(std::filesystem::file_size(p), 0u);
    }

    // This subdirectory was never created, so no file can be made in it.
    gen_set_temp_directory((dir / "missing").string());
    EXPECT_EQ(gen_make_temp_file("JAM", ".jbc"), "");

    gen_set_user_profile_directory("");
    gen_set_temp_directory("");
    EXPECT_NE(gen_get_user_profile_directory(), dir.string());
    std::filesystem::remove_all(dir);
}

#include "base_general/gen_string_utils.h"

TEST(StringUtils, ChangeTheCaseOfAsciiLetters)
{
    // The dot passes unchanged here, as do the digits and the hyphen below.
    EXPECT_EQ(gen_to_lower("Design.JAM"), "design.jam");
    EXPECT_EQ(gen_to_upper("zelm10-es"), "ZELM10-ES");
    EXPECT_EQ(gen_to_lower(""), "");
}
