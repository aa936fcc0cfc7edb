/*
 * Checks the thread helpers: a mutex that its holder may lock again, a sleep that goes through the
 * clock in force, and loading of shared libraries at run time. The sleep test uses a manual clock
 * and so does not wait.
 */
#include "base_general/gen_clock.h"
#include "base_threads/thr_drl.h"
#include "base_threads/thr_mutex.h"
#include "base_threads/thr_sleep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

TEST(ThreadMutex, GuardsSharedDataAcrossThreads)
{
    THR_MUTEX* mutex = thr_mutex_create();
    ASSERT_NE(mutex, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads add 10000 each. Without the lock, increments could overlap and get
            // lost, and the sum would fall short of 40000.
            for (int i = 0; i < 10000; ++i) {
                THR_MUTEX_LOCK lock(mutex);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    thr_mutex_destroy(mutex);
    thr_mutex_destroy(nullptr);
}

TEST(ThreadMutex, HolderMayLockAgain)
{
    THR_MUTEX* mutex = thr_mutex_create();
    // Each lock needs its own unlock. If one were still held, the other thread would block and the
    // join below would not return.
    thr_mutex_lock(mutex);
    thr_mutex_lock(mutex);
    thr_mutex_unlock(mutex);
    thr_mutex_unlock(mutex);
    bool other_got_it = false;
    std::thread([&] {
        THR_MUTEX_LOCK lock(mutex);
        other_got_it = true;
    }).join();
    EXPECT_TRUE(other_got_it);
    thr_mutex_destroy(mutex);
}

TEST(ThreadSleep, GoesThroughTheTestClock)
{
    GEN_MANUAL_CLOCK clock;
    GEN_SCOPED_CLOCK use(clock);
    u64 before = gen_get_time_seconds();
    thr_sleep(500);
    thr_sleep(1000);
    thr_sleep(2);
    // 500 + 1000 + 2 ms. In whole seconds that shows as one more.
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(1502));
    EXPECT_EQ(gen_get_time_seconds(), before + 1);
}

TEST(RuntimeLibrary, LoadsALibraryAndFindsItsFunctions)
{
    EXPECT_EQ(thr_drl_is_loadable("libm.so.6"), 1);
    THR_DRL_HANDLE handle = thr_drl_load("libm.so.6");
    ASSERT_NE(handle, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(thr_drl_find_function(handle, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    // A missing function gives null and leaves an error text; the library stays loaded.
    EXPECT_EQ(thr_drl_find_function(handle, "bkp_provision"), nullptr);
    EXPECT_STRNE(thr_drl_get_error(), "");
}

TEST(RuntimeLibrary, ReportsLibrariesThatCannotBeLoaded)
{
    // The last path exists but is plain text, not a library, so existence alone must not count as
    // loadable.
    for (const char* path : {"/nonexistent/plugin.so", "", "/proc/self/status"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(thr_drl_is_loadable(path), 0);
        EXPECT_EQ(thr_drl_load(path), nullptr);
        EXPECT_STRNE(thr_drl_get_error(), "");
    }
    EXPECT_EQ(thr_drl_is_loadable(nullptr), 0);
    EXPECT_EQ(thr_drl_find_function(nullptr, "cos"), nullptr);
}
