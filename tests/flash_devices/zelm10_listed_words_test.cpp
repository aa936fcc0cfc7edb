// A ZELM 10 alone: its flash words and reads go to the client as runs of steps. A
// client error at a step in the middle of a run is kept for the flush while the run
// goes on, as the calls one by one did: the same calls follow (the failed scan's idle
// clocks left out), then the error's message and a false result, the device let out
// of ISP.
#include "zelm10_rig.h"
#include "support/posted_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
// A word inside a run of steps, neither its first nor its last.
constexpr u32 FAILING_WORD = 100;

std::vector<std::string> run_calls(u32 fail_nth, std::vector<SCX_LOG_ENTRY>* entries, bool* result, TEXTS* texts)
{
    ZELM10_RIG rig;
    const VB_ZELM10_MODEL& device = rig.add_zelm10("ZL10-M08");
    rig.write_file(0, 3, PROGRAM_VERIFY);
    rig.attach();
    rig.board.log().set_enabled(true);
    if (fail_nth != 0)
        rig.board.faults().fail_call("scx_access_dr", SCX_ERR_NOT_RESPONDING, fail_nth);
    *result = rig.engage();
    *texts = rig.texts_between();
    EXPECT_FALSE(device.in_isp());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    std::vector<std::string> calls;
    for (const SCX_LOG_ENTRY& e : rig.board.log().entries()) {
        calls.push_back(e.function);
        if (entries != nullptr)
            entries->push_back(e);
    }
    return calls;
}

TEST(Zelm10ListedWords, AClientErrorInsideARunIsKeptWhileTheRunGoesOn)
{
    std::vector<SCX_LOG_ENTRY> good;
    bool result = false;
    TEXTS texts;
    const std::vector<std::string> good_calls = run_calls(0, &good, &result, &texts);
    ASSERT_TRUE(result);
    // The word writes (32 bits written) and the word reads (32 bits captured), in order.
    std::vector<size_t> writes, reads;
    u32 dr = 0;
    std::vector<u32> nth(good.size(), 0);
    for (size_t i = 0; i < good.size(); ++i) {
        if (good[i].function != "scx_access_dr")
            continue;
        nth[i] = ++dr;
        if (good[i].args.size() >= 6 && good[i].args[0] == 32 && good[i].args[3] == 32)
            writes.push_back(i);
        if (good[i].args.size() >= 6 && good[i].args[0] == 32 && good[i].args[5] == 32)
            reads.push_back(i);
    }
    ASSERT_GT(writes.size(), FAILING_WORD);
    ASSERT_GT(reads.size(), FAILING_WORD);
    for (const size_t failing : {writes[FAILING_WORD], reads[FAILING_WORD]}) {
        SCOPED_TRACE(failing == writes[FAILING_WORD] ? "a word write" : "a word read");
        ASSERT_EQ(good_calls[failing + 1], "scx_run_test_idle");
        bool failed_result = true;
        TEXTS failed_texts;
        const std::vector<std::string> calls = run_calls(nth[failing], nullptr, &failed_result, &failed_texts);
        EXPECT_FALSE(failed_result);
        EXPECT_TRUE(contains(failed_texts, "Device not responding")) << ::testing::PrintToString(failed_texts);
        // Up to the flush that reports it: the good run's calls without the failed scan's idle clocks.
        size_t flush = failing + 2;
        while (flush < good_calls.size() && good_calls[flush] != "scx_flush")
            ++flush;
        ASSERT_LT(flush, good_calls.size());
        std::vector<std::string> expected(good_calls.begin(), good_calls.begin() + static_cast<long>(failing) + 1);
        expected.insert(expected.end(), good_calls.begin() + static_cast<long>(failing) + 2,
                        good_calls.begin() + static_cast<long>(flush) + 1);
        ASSERT_GE(calls.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(expected.size())), expected);
    }
}

}  // namespace
