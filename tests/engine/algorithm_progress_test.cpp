// Progress in work units, the JTAG client's running progress and the stop flag, as
// the host sees them through its progress function and meter.
#include "framework_test_support.h"

#include <atomic>
#include <thread>

using namespace framework_test;

namespace {

// The progress function is a plain function pointer without a context argument, so what it
// receives has to be kept in a global. The HOST constructor empties it for each test.
std::vector<unsigned> g_percents;
void record(unsigned percent)
{
    g_percents.push_back(percent);
}

struct HOST {
    // Declared first so that it is built before the programmer and the progress functions are
    // connected. The last reported percentage is shared by the whole process and would otherwise
    // carry over between tests.
    PROCESS_STATE_RESET reset;
    DORV_PROGRAMMER programmer;
    unsigned meter = 0;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    HOST()
    {
        g_percents.clear();
        programmer.set_progress_func(&record);
        programmer.set_external_progress_meter(&meter);
    }
    std::unique_ptr<DORV_ALGORITHM> algorithm(const char* name = "TEST")
    {
        // The algorithm is given the addresses of the programmer and of the empty chain, so the
        // host has to outlive it. Progress needs neither devices nor a JTAG chain.
        return std::make_unique<DORV_ALGORITHM>(&programmer, &chain, nullptr, name, "d", "1.0", 0);
    }
};

}  // namespace

TEST(AlgorithmProgress, WorkUnitsBecomePercentagesReportedOnce)
{
    HOST host;
    auto algorithm = host.algorithm();
    algorithm->set_total_work(200);
    algorithm->progress_step(0);
    for (int i = 0; i < 4; ++i)
        algorithm->progress_step(50);
    // Each step adds 50 of 200 units, which is 25 percent. The opening progress_step(0) restarts
    // the counter and reports nothing itself.
    EXPECT_EQ(g_percents, (std::vector<unsigned>{25, 50, 75, 100}));
    EXPECT_EQ(host.meter, 100u);

    // A new step starts from 0 again; a counter past the total still reads 100.
    g_percents.clear();
    algorithm->progress_step(0);
    algorithm->progress_step(1);    // 0 %, new after the 100 of the last step
    algorithm->progress_step(300);
    // One unit of 200 rounds down to 0 percent, and the next step brings the counter to 301 of
    // 200, which is capped at 100.
    EXPECT_EQ(g_percents, (std::vector<unsigned>{0, 100}));
}

TEST(AlgorithmProgress, RepeatedPercentageIsNotReportedAcrossAlgorithms)
{
    HOST host;
    auto first = host.algorithm("A");
    auto second = host.algorithm("B");
    first->set_total_work(10);
    first->progress_step(0);
    first->progress_step(5);
    // The first algorithm has just reported 5 of 10, so 50 is the last percentage for this one too
    // and is dropped.
    second->set_percent_complete(50u);
    second->set_percent_complete(60u);
    EXPECT_EQ(g_percents, (std::vector<unsigned>{50, 60}));
}

TEST(AlgorithmProgress, DoneOfTotalUsesWideArithmetic)
{
    HOST host;
    auto algorithm = host.algorithm();
    const std::vector<std::tuple<u64, u64, std::vector<unsigned>>> cases = {
        {3000000000ull, 6000000000ull, {50}},   // ×100 overflows 32 bits
        {7, 0, {}},                            // no total: nothing
        {9000000000ull, 6000000000ull, {100}},  // past the total
    };
    for (const auto& [done, total, expected] : cases) {
        // Without the reset, a percentage equal to the last one reported in the previous case
        // would be left out.
        dorv_progress_reset_for_tests();
        g_percents.clear();
        algorithm->set_percent_complete(done, total);
        EXPECT_EQ(g_percents, expected) << done << "/" << total;
    }
}

TEST(AlgorithmProgress, ClientRunningValuesBecomeIncrements)
{
    HOST host;
    auto algorithm = host.algorithm();
    algorithm->set_total_work(100);
    DORV_ALGORITHM::CLIENT_PROGRESS_CONTEXT context{algorithm.get()};
    algorithm->reset_client_progress();

    std::vector<u64> increments;
    // The client passes running values, not steps. From 10 to 30 is an increment of 20, while the
    // fall to 5 is taken as a new run and counts in full. The work done is 10, 30 and then 35 of
    // 100.
    for (u32 value : {10u, 30u, 5u}) {
        DORV_ALGORITHM::client_progress_callback(&context, value);
        increments.push_back(dorv_client_progress_increment());
    }
    EXPECT_EQ(increments, (std::vector<u64>{10, 20, 5}));
    EXPECT_EQ(g_percents, (std::vector<unsigned>{10, 30, 35}));

    // Without an algorithm in the context the values are only kept.
    DORV_ALGORITHM::CLIENT_PROGRESS_CONTEXT empty{};
    DORV_ALGORITHM::client_progress_callback(&empty, 40);
    // The last value kept was 5, so 40 gives an increment of 35.
    EXPECT_EQ(dorv_client_progress_increment(), 35u);
    EXPECT_EQ(g_percents.size(), 3u);
}

TEST(AlgorithmProgress, AlgorithmWithoutOwnerOrTotalReportsNothing)
{
    PROCESS_STATE_RESET reset;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    DORV_ALGORITHM orphan(nullptr, &chain, nullptr, "TEST", "d", "1.0", 0);
    orphan.set_total_work(10);
    orphan.progress_step(5);
    orphan.set_percent_complete(70u);
    EXPECT_EQ(dorv_last_percent(), 0u);
    EXPECT_FALSE(orphan.get_user_stop());

    HOST host;
    auto no_total = host.algorithm();
    no_total->progress_step(5);
    EXPECT_TRUE(g_percents.empty());
}

TEST(AlgorithmProgress, StopFlagOfTheOwnerIsSeenFromAnotherThread)
{
    HOST host;
    auto algorithm = host.algorithm();
    EXPECT_FALSE(algorithm->get_user_stop());
    std::atomic<bool> stopped{false};
    std::thread poller([&] {
        while (!algorithm->get_user_stop())
            std::this_thread::yield();
        stopped = true;
    });
    host.programmer.set_user_stop(true);
    // The join returns only if the poller sees the flag set by this thread. If it did not, the
    // test would hang here instead of failing an expectation.
    poller.join();
    EXPECT_TRUE(stopped.load());
}
