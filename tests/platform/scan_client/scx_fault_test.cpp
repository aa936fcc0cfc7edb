/*
 * Arms errors on a simulated board and checks how the client interface hands them to its caller. A
 * table of small calls is run with a fresh board for each entry: the armed error must come back
 * once, with its text, and the repeat must succeed with nothing left open or locked. Other tests
 * cover closes and unlocks that let go although they report an error, faults that wait for the nth
 * call or a matching position or parameter, and null handles. Arm a fault after the setup calls,
 * since it hits the next matching call whoever makes it.
 */
#include "scx_test_board.h"

#include "virtual_board/vb_bits.h"

#include <functional>
#include <string>

namespace {
// Pairs the name under which a fault is armed and looked up in the log with a call of that
// function. If the two disagreed, the fault would not be hit.
struct CALL_CASE {
    const char* function;
    std::function<SCX_ERROR(SCX_CHAIN*, SCX_OPEN*)> call;
};

// Each entry runs twice on one board, first failing and then succeeding, so it gives back the lock
// or handle it obtained and returns the result of the named function, not of the clean-up.
std::vector<CALL_CASE> calls()
{
    // Static, so the lambdas can use them without a capture and they outlive this function's
    // return.
    static u8 buf[64];
    static u32 value;
    // The chain read without an array answers SCX_ERR_BUFFER_NEEDED when there are devices; that
    // counts as success here, while an injected code passes through. A failed open leaves its
    // handle null, and closing null does nothing. The scx_close_device entry opens a handle of its
    // own, because the one passed in must survive both runs.
    return {
        {"scx_lock_chain", [](SCX_CHAIN* c, SCX_OPEN*) { const SCX_ERROR e = scx_lock_chain(c, 10); if (e == SCX_OK) scx_unlock_chain(c); return e; }},
        {"scx_unlock_chain", [](SCX_CHAIN* c, SCX_OPEN*) { return scx_unlock_chain(c); }},
        {"scx_read_device_chain", [](SCX_CHAIN* c, SCX_OPEN*) { u32 n = 0; const SCX_ERROR e = scx_read_device_chain(c, &n, nullptr, true); return e == SCX_ERR_BUFFER_NEEDED ? SCX_OK : e; }},
        {"scx_scan_device_chain", [](SCX_CHAIN* c, SCX_OPEN*) { return scx_scan_device_chain(c); }},
        {"scx_print_hardware_name", [](SCX_CHAIN* c, SCX_OPEN*) { char s[8]; return scx_print_hardware_name(c, s, 8); }},
        {"scx_get_parameter", [](SCX_CHAIN* c, SCX_OPEN*) { return scx_get_parameter(c, "JtagClock", &value); }},
        {"scx_set_parameter", [](SCX_CHAIN* c, SCX_OPEN*) { return scx_set_parameter(c, "JtagClock", 24000000); }},
        {"scx_open_device", [](SCX_CHAIN* c, SCX_OPEN*) { SCX_OPEN* h = nullptr; SCX_ERROR e = scx_open_device(c, 0, &h, nullptr, 0, "x"); scx_close_device(h); return e; }},
        {"scx_open_entire_device_chain", [](SCX_CHAIN* c, SCX_OPEN*) { SCX_OPEN* h = nullptr; SCX_ERROR e = scx_open_entire_device_chain(c, &h, 1, "x"); scx_close_device(h); return e; }},
        {"scx_lock", [](SCX_CHAIN*, SCX_OPEN* o) { SCX_ERROR e = scx_lock(o, 10, 0); if (e == SCX_OK) scx_unlock(o); return e; }},
        {"scx_unlock", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_unlock(o); }},
        {"scx_access_ir", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_access_ir(o, 0x6, &value, 0); }},
        {"scx_access_dr", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_access_dr(o, 32, 0, 0, 0, nullptr, 0, 32, buf); }},
        {"scx_access_dr_multiple", [](SCX_CHAIN*, SCX_OPEN* o) { SCX_OPEN* os[1] = {o}; const u32 l[1] = {32}; u8* const r[1] = {buf}; return scx_access_dr_multiple(1, 0, os, l, nullptr, nullptr, nullptr, nullptr, nullptr, r); }},
        {"scx_access_ir_multiple", [](SCX_CHAIN*, SCX_OPEN* o) { SCX_OPEN* os[1] = {o}; const u32 v[1] = {6}; return scx_access_ir_multiple(1, os, v, nullptr); }},
        {"scx_run_test_idle", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_run_test_idle(o, 5); }},
        {"scx_test_logic_reset", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_test_logic_reset(o); }},
        {"scx_delay", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_delay(o, 5); }},
        {"scx_flush", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_flush(o); }},
        {"scx_any_sequence", [](SCX_CHAIN*, SCX_OPEN* o) { const u8 tms = 0x1F; return scx_any_sequence(o, 5, nullptr, &tms, nullptr); }},
        {"scx_direct_pin_control", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_direct_pin_control(o, 8, 8, &value); }},
        {"scx_register_progress_callback", [](SCX_CHAIN*, SCX_OPEN* o) { return scx_register_progress_callback(o, nullptr, nullptr); }},
        {"scx_close_device", [](SCX_CHAIN* c, SCX_OPEN*) { SCX_OPEN* h = nullptr; scx_open_device(c, 0, &h, nullptr, 0, "x"); return scx_close_device(h); }},
    };
}
}  // namespace

TEST(ScxFaults, AnInjectedErrorComesBackFromTheCallItWasInjectedInto)
{
    for (const auto& c : calls()) {
        SCX_TEST_BOARD t;
        t.board.add_basic_device("A", 4, 0x0A000EFFu);
        // Opened before the fault is armed; otherwise the scx_open_device fault would be spent on
        // this setup call.
        SCX_OPEN* h = t.open(0);
        t.board.faults().fail_call(c.function, SCX_ERR_OUT_OF_MEMORY, 1, "server low on memory");
        EXPECT_EQ(c.call(t.chain(), h), SCX_ERR_OUT_OF_MEMORY) << c.function;
        // In the open entries a close of null has run in between, so that close must leave the
        // error text alone.
        EXPECT_STREQ(scx_get_error_info(), "server low on memory") << c.function;
        EXPECT_EQ(c.call(t.chain(), h), SCX_OK) << c.function << " fails only once";
        EXPECT_EQ(t.board.faults().pending(), 0u);
        const auto logged = t.board.log().calls(c.function);
        ASSERT_FALSE(logged.empty()) << c.function;
        // The fault is spent by now, so in the scx_close_device case this close is not the one
        // that fails.
        scx_close_device(h);
        EXPECT_TRUE(t.board.sessions().idle()) << c.function << ": " << t.board.sessions().describe();
    }
}

// The caller has no second chance at a close: whatever the server answers, the handle
// and its locks are gone.
TEST(ScxFaults, ACloseThatFailsStillLetsTheHandleAndItsLockGo)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    SCX_OPEN* h = t.open(0);
    ASSERT_EQ(scx_lock(h, 10, 0), SCX_OK);
    t.board.faults().fail_call("scx_close_device", SCX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(scx_close_device(h), SCX_ERR_INVALID_ARGUMENT);
    // The lock was not released by an unlock, so an idle ledger means the failed close dropped
    // both it and the handle.
    EXPECT_TRUE(t.board.sessions().idle()) << t.board.sessions().describe();
    EXPECT_EQ(t.board.log().calls("scx_close_device").size(), 1u);
}

TEST(ScxFaults, AnUnlockThatFailsStillUnlocks)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    // Declared after the board and so destroyed before it: the handle is closed while the board
    // still exists.
    SCX_HANDLE_CLOSER h{t.open(0)};
    ASSERT_EQ(scx_lock_chain(t.chain(), 10), SCX_OK);
    ASSERT_EQ(scx_lock(h.h, 10, 0), SCX_OK);
    t.board.faults().fail_call("scx_unlock_chain", SCX_ERR_OUT_OF_MEMORY);
    t.board.faults().fail_call("scx_unlock", SCX_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(scx_unlock(h.h), SCX_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(scx_unlock_chain(t.chain()), SCX_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(t.board.sessions().held_lock_count(), 0u) << t.board.sessions().describe();
    // Each failed unlock still counts as the partner of its lock, not as one too many.
    EXPECT_EQ(t.board.sessions().unbalanced_unlocks(), 0u);
}

TEST(ScxFaults, TheNthCallOfAFunctionFailsAndFiltersNarrowIt)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    t.board.add_basic_device("B", 4, 0x0B000EFFu);
    SCX_HANDLE_CLOSER h{t.open(0)};
    // Counted from the arming: calls one and two pass, the third returns 50 and uses the fault up,
    // so the fourth passes again.
    t.board.faults().fail_call("scx_flush", 50, 3);
    EXPECT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(scx_flush(h.h), SCX_OK);
    EXPECT_EQ(scx_flush(h.h), 50);
    EXPECT_EQ(scx_flush(h.h), SCX_OK);

    // This waits for the first open at position 1. The open at position 0 does not match and does
    // not use up the count.
    t.board.faults().fail_call("scx_open_device", SCX_ERR_NOT_AVAILABLE, 1, "", /*position*/ 1);
    SCX_OPEN* a = nullptr;
    SCX_OPEN* b = nullptr;
    EXPECT_EQ(scx_open_device(t.chain(), 0, &a, nullptr, 0, "x"), SCX_OK);
    EXPECT_EQ(scx_open_device(t.chain(), 1, &b, nullptr, 0, "x"), SCX_ERR_NOT_AVAILABLE);
    EXPECT_EQ(b, nullptr);
    scx_close_device(a);

    // Unlike fail_call, this stays armed until it is cleared, so both reads of MaxShiftLen fail
    // while JtagClock is untouched.
    t.board.faults().fail_every_call("scx_get_parameter", 86, "", -1, "MaxShiftLen");
    // With a value in place, the last read shows that 86 came from the fault and not from a
    // missing parameter.
    t.board.parameters().set("MaxShiftLen", 4096);
    u32 v = 0;
    EXPECT_EQ(scx_get_parameter(t.chain(), "JtagClock", &v), SCX_OK);
    EXPECT_EQ(scx_get_parameter(t.chain(), "MaxShiftLen", &v), 86);
    EXPECT_EQ(scx_get_parameter(t.chain(), "MaxShiftLen", &v), 86);
    t.board.faults().clear_call_errors();
    EXPECT_EQ(scx_get_parameter(t.chain(), "MaxShiftLen", &v), SCX_OK);
    EXPECT_EQ(v, 4096u);
}

TEST(ScxFaults, NullHandlesAreRefusedWithoutACrash)
{
    u8 buf[8] = {};
    u32 v = 0;
    SCX_OPEN* h = nullptr;
    SCX_DEVICE dev{};
    EXPECT_EQ(scx_close_device(nullptr), SCX_OK) << "closing nothing is a no-op";
    // The calls run while the list is built, in the order written. h serves twice: the open calls
    // get its address and must leave it null, and the multiple scans then take it as an array of
    // one null handle.
    const std::vector<std::pair<const char*, SCX_ERROR>> results = {
        {"lock_chain", scx_lock_chain(nullptr, 1)},
        {"unlock_chain", scx_unlock_chain(nullptr)},
        {"read_device_chain", scx_read_device_chain(nullptr, &v, nullptr, true)},
        {"scan_device_chain", scx_scan_device_chain(nullptr)},
        {"define_device", scx_define_device(nullptr, 0, &dev)},
        {"print_hardware_name", scx_print_hardware_name(nullptr, reinterpret_cast<char*>(buf), 8)},
        {"open_device", scx_open_device(nullptr, 0, &h, nullptr, 0, "x")},
        {"open_entire", scx_open_entire_device_chain(nullptr, &h, 1, "x")},
        {"lock", scx_lock(nullptr, 1, 0)},
        {"unlock", scx_unlock(nullptr)},
        {"access_ir", scx_access_ir(nullptr, 1u, nullptr, 0)},
        {"access_ir bits", scx_access_ir(nullptr, 4u, buf, buf, 0)},
        {"access_dr", scx_access_dr(nullptr, 8, 0, 0, 8, buf, 0, 8, buf)},
        {"access_ir_multiple", scx_access_ir_multiple(1, &h, &v, nullptr)},
        {"access_dr_multiple", scx_access_dr_multiple(1, 0, &h, &v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
        {"any_sequence", scx_any_sequence(nullptr, 8, buf, buf, buf)},
        {"run_test_idle", scx_run_test_idle(nullptr, 8)},
        {"test_logic_reset", scx_test_logic_reset(nullptr)},
        {"delay", scx_delay(nullptr, 8)},
        {"flush", scx_flush(nullptr)},
        {"pins", scx_direct_pin_control(nullptr, 1, 1, &v)},
        {"get_parameter", scx_get_parameter(nullptr, "JtagClock", &v)},
        {"set_parameter", scx_set_parameter(nullptr, "JtagClock", 1)},
        {"progress", scx_register_progress_callback(nullptr, nullptr, nullptr)},
        {"ps", scx_passive_serial_download(nullptr, buf, 8, &v)},
        {"as", scx_active_serial_command(nullptr, 8, buf, 8, buf)},
        {"as repeat", scx_active_serial_command_repeat(nullptr, 8, buf, 8, buf, 1, 0, 0, 0, 5)},
    };
    for (const auto& [name, code] : results) EXPECT_EQ(code, SCX_ERR_INVALID_ARGUMENT) << name;
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(scx_get_error_info(), nullptr);
    // The missing record does not matter here: the unknown id decides the answer.
    EXPECT_EQ(scx_find_hardware(123456, nullptr, 0), SCX_ERR_UNKNOWN_HARDWARE);
}

TEST(ScxFaults, ErrorInfoIsNeverNull)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 4, 0x0A000EFFu);
    // Armed without a text, so the message must be an empty string and not null.
    t.board.faults().fail_call("scx_lock_chain", 88);
    EXPECT_EQ(scx_lock_chain(t.chain(), 1), 88);
    ASSERT_NE(scx_get_error_info(), nullptr);
    EXPECT_STREQ(scx_get_error_info(), "");
}
