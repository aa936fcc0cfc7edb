// A scan list's relock step against the call it stands for (scx_unlock_then_lock) among the
// same scans made as calls: the same answers and error texts, the same steps done, the same
// ledger after every list, the same TAP traffic and virtual time (the time-outs of refused
// locks included), the same bits read, the same log entries and calls heard. Run quiet (the
// log off, nobody listening), logged and listened.
#include "scx_lock_script.h"
#include "scx_steps_as_calls.h"

#include "scan_client/scx_lock_wait.h"
#include "virtual_board/vb_basic_device.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct OUTCOME : LOCK_OUTCOME {
    std::vector<std::tuple<SCX_ERROR, std::string, u32>> answers;  // each list's, with its text and steps done
    std::vector<u8> read;                                           // every read's bits, in order
};

constexpr u64 LOOP = LOCK_SCRIPT_LOOP;

SCX_SCAN_STEP relock(u32 timeout_ms, u32 pack_style)
{
    SCX_SCAN_STEP s;
    s.kind = SCX_SCAN_STEP::RELOCK;
    s.value = timeout_ms;
    s.flags = pack_style;
    return s;
}

SCX_SCAN_STEP ir(u64 instruction)
{
    SCX_SCAN_STEP s;
    s.kind = SCX_SCAN_STEP::IR;
    s.value = static_cast<u32>(instruction);
    return s;
}

SCX_SCAN_STEP write16(const u8* bits)
{
    SCX_SCAN_STEP s;
    s.kind = SCX_SCAN_STEP::DR;
    s.value = 16;
    s.write_bits = 16;
    s.write_data = bits;
    return s;
}

SCX_SCAN_STEP read16(u8* bits, u32 flags = 0)
{
    SCX_SCAN_STEP s;
    s.kind = SCX_SCAN_STEP::DR;
    s.value = 16;
    s.flags = flags;
    s.read_bits = 16;
    s.read_data = bits;
    return s;
}

SCX_SCAN_STEP simple(SCX_SCAN_STEP::KIND kind, u32 value)
{
    SCX_SCAN_STEP s;
    s.kind = kind;
    s.value = value;
    return s;
}

OUTCOME run(BOARD_WATCH how, bool as_list)
{
    OUTCOME o;
    LOCK_SCRIPT_BOARD script(how, o);
    SCX_TEST_BOARD& t = script.t;
    const SCX_HANDLE_CLOSER& a = script.a;
    const SCX_HANDLE_CLOSER& b = script.b;
    const u8 words[][2] = {{0xC3, 0xA5}, {0x5A, 0x3C}, {0x01, 0x80}, {0xFF, 0x00}};
    u8 reads[4][2] = {};

    auto send = [&](SCX_OPEN* h, const std::vector<SCX_SCAN_STEP>& steps, bool flush = false) {
        u32 done = 0;
        SCX_ERROR e = as_list ? scx_access_scans(h, steps.data(), static_cast<u32>(steps.size()), &done)
                              : scx_steps_as_calls(h, steps, &done);
        std::string text = e == SCX_OK ? "" : scx_get_error_info();
        if (flush && e == SCX_OK) e = scx_flush(h);
        o.answers.emplace_back(e, text, done);
        o.records.push_back(lock_records_of(t.board.sessions()));
    };

    // Held once, word after word: each word relocked, written, clocked and waited for; the
    // pack style changes; one word read back at once, one deferred to the flush.
    EXPECT_EQ(scx_lock(a.h, 1000, 2), SCX_OK);
    send(a.h, {relock(1000, 2), ir(LOOP), write16(words[0]), simple(SCX_SCAN_STEP::IDLE, 3),
               simple(SCX_SCAN_STEP::DELAY, 10), relock(1000, 1), read16(reads[0]), simple(SCX_SCAN_STEP::IDLE, 2),
               relock(1000, 2), write16(words[1]), relock(1000, 2), relock(1000, 2),
               read16(reads[1], SCX_DR_DEFERRED_READ), write16(words[2]), relock(1000, 2)},
         true);
    // Held twice (re-entrant): the count stays two.
    EXPECT_EQ(scx_lock(a.h, 1000, 1), SCX_OK);
    send(a.h, {write16(words[3]), relock(1000, 0), read16(reads[2]), simple(SCX_SCAN_STEP::DELAY, 5)});
    EXPECT_EQ(scx_unlock(a.h), SCX_OK);
    EXPECT_EQ(scx_unlock(a.h), SCX_OK);
    // Not held: an unbalanced unlock, then the lock.
    send(a.h, {relock(1000, 0), write16(words[0])});
    EXPECT_EQ(scx_unlock(a.h), SCX_OK);
    // Another client of this thread holds B: the lock is refused once the time-out has passed.
    script.lock_theirs();
    send(b.h, {relock(700, 0), simple(SCX_SCAN_STEP::IDLE, 4)});
    script.unlock_theirs();
    // Another application holds the device, then the chain, while A is locked.
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().hold_device_lock(0, "Kestrom Signal Probe");
    send(a.h, {relock(300, 0), write16(words[2])});
    t.board.faults().release_holds();
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().hold_chain_lock("Kestrom Chain Probe");
    send(a.h, {relock(400, 0), read16(reads[3])});
    t.board.faults().release_holds();
    // Armed errors: on the unlock (nothing is locked again), then on the lock.
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().fail_call("scx_unlock", SCX_ERR_NOT_RESPONDING, 1, "no answer to the unlock");
    send(a.h, {write16(words[3]), relock(1000, 0), write16(words[0])});
    EXPECT_EQ(scx_lock(a.h, 1000, 0), SCX_OK);
    t.board.faults().fail_call("scx_lock", SCX_ERR_DEVICE_IN_USE, 1, "armed lock refusal");
    send(a.h, {relock(1000, 0), write16(words[0])});
    t.board.faults().clear_call_errors();

    for (const auto& r : reads)
        o.read.insert(o.read.end(), r, r + 2);
    script.finish(o);
    return o;
}

class ScxRelockStep : public testing::TestWithParam<BOARD_WATCH> {};

}  // namespace

TEST_P(ScxRelockStep, AListRelocksAsTheCallsDo)
{
    const OUTCOME calls = run(GetParam(), false);
    const OUTCOME list = run(GetParam(), true);
    EXPECT_EQ(list.answers, calls.answers);
    EXPECT_EQ(list.read, calls.read);
    expect_same_lock_outcome(list, calls);
}

INSTANTIATE_TEST_SUITE_P(Runs, ScxRelockStep, testing::Values(BOARD_WATCH::QUIET, BOARD_WATCH::LOGGED,
                                                              BOARD_WATCH::LISTENED),
                         watch_test_name);

// What the comparison relies on: the words went through the register and came back, the
// refused locks and armed errors stopped their lists at the relock with the holders' names
// and the armed texts, and the time-outs passed.
TEST(ScxRelockStepScript, TheListsStopWhereTheirLocksAreRefused)
{
    const OUTCOME list = run(BOARD_WATCH::QUIET, true);
    ASSERT_EQ(list.answers.size(), 8u);
    using ANSWER = std::tuple<SCX_ERROR, std::string, u32>;
    EXPECT_EQ(list.answers[0], (ANSWER{SCX_OK, "", 15}));
    EXPECT_EQ(list.answers[1], (ANSWER{SCX_OK, "", 4}));
    EXPECT_EQ(list.answers[2], (ANSWER{SCX_OK, "", 2}));
    EXPECT_EQ(list.answers[3], (ANSWER{SCX_ERR_DEVICE_IN_USE, "Kestrom Monitor", 0}));
    EXPECT_EQ(list.answers[4], (ANSWER{SCX_ERR_DEVICE_IN_USE, "Kestrom Signal Probe", 0}));
    EXPECT_EQ(list.answers[5], (ANSWER{SCX_ERR_CHAIN_IN_USE, "Kestrom Chain Probe", 0}));
    EXPECT_EQ(list.answers[6], (ANSWER{SCX_ERR_NOT_RESPONDING, "no answer to the unlock", 1}));
    EXPECT_EQ(list.answers[7], (ANSWER{SCX_ERR_DEVICE_IN_USE, "armed lock refusal", 0}));
    // Read back at once, deferred to the flush, and after the write of the re-entrant list.
    const std::vector<u8> expected = {0xC3, 0xA5, 0x5A, 0x3C, 0xFF, 0x00, 0x00, 0x00};
    EXPECT_EQ(list.read, expected);
    // The re-entrant lock stays held twice through its list; every refused lock leaves A released.
    EXPECT_EQ(std::get<1>(list.records[1][0]), 2u);
    EXPECT_EQ(std::get<3>(list.records[0][0]), 2u);
    for (size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(std::get<1>(list.records[i][0]), 0u) << i;
        EXPECT_TRUE(std::get<2>(list.records[i][0])) << i;
    }
    // The unlocks of A not held and of B.
    EXPECT_EQ(list.unbalanced_unlocks, 2u);
    EXPECT_GE(list.now_ns, (700u + 300u + 400u) * 1'000'000u);
    EXPECT_LT(list.now_ns, (700u + 300u + 400u + 1u) * 1'000'000u);
}

// A relock step whose lock must wait for a client of another thread: the list lets go of
// the cable while it waits, so that the other thread can finish and give its lock back, as
// between two calls. The list's handle starts unlocked (its unlock is an unbalanced one).
TEST(ScxRelockStepWaiter, ALockHeldByAnotherThreadIsWaitedForInTheMiddleOfAList)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu).add_register(LOOP, 16);
    t.board.log().set_enabled(false);
    t.board.expect_lock_misuse();
    SCX_HANDLE_CLOSER mine{t.open(0)};
    std::atomic<bool> held{false};
    std::thread other([&] {
        SCX_CLIENT_SCOPE client(2, "Other Host");
        SCX_OPEN* theirs = nullptr;
        ASSERT_EQ(scx_open_device(t.chain(), 0, &theirs, nullptr, 0, "Other Host"), SCX_OK);
        EXPECT_EQ(scx_lock(theirs, 10000, 0), SCX_OK);
        held = true;
        // Long enough for the list to reach its relock and wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const u8 theirs_word[2] = {0x34, 0x12};
        EXPECT_EQ(scx_access_ir(theirs, LOOP, nullptr, 0), SCX_OK);
        EXPECT_EQ(scx_access_dr(theirs, 16, 0, 0, 16, theirs_word, 0, 0, nullptr), SCX_OK);
        EXPECT_EQ(scx_unlock(theirs), SCX_OK);
        EXPECT_EQ(scx_close_device(theirs), SCX_OK);
    });
    while (!held)
        std::this_thread::yield();
    u8 after[2] = {};
    const std::vector<SCX_SCAN_STEP> steps = {relock(10000, 2), ir(LOOP), read16(after)};
    u32 done = 0;
    EXPECT_EQ(scx_access_scans(mine.h, steps.data(), static_cast<u32>(steps.size()), &done), SCX_OK)
        << scx_get_error_info();
    EXPECT_EQ(done, steps.size());
    EXPECT_EQ(scx_unlock(mine.h), SCX_OK);
    other.join();
    // The other host's word, written before it gave its lock back.
    EXPECT_EQ(after[0], 0x34);
    EXPECT_EQ(after[1], 0x12);
}
