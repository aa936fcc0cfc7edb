/*
 * Runs the chain-listing and device-opening calls against a simulated chain of a real device, a
 * hidden one and another real one. Each test builds its own board, registers it as hardware and
 * reaches it through the chain number that the lookup puts in rec. The board's session counters
 * then show which handles and locks are held during a call and that none remain afterwards.
 * Failures are injected through the board's fault controls.
 */
#include "prog_jtagapi/japi.h"
#include "prog_jtagapi/japi_manual.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

namespace {
struct REAL_HIDDEN_REAL {
    // Members are destroyed in reverse order, so the registration, which was made from this board,
    // goes before the board does.
    VB_BOARD board;
    SCX_HARDWARE rec{};
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> reg;
    REAL_HIDDEN_REAL()
    {
        board.add_basic_device("MVX100", 10, 0x020A1FFFu);
        board.add_hidden_basic_device("PGM_DUMMY_PART", 1, std::nullopt);
        board.add_basic_device("MVX200", 8, 0x020A2FFFu);
        reg = std::make_unique<SCX_HARDWARE_REGISTRATION>(31, "USB-Vextor [USB-0]", board);
        EXPECT_EQ(scx_find_hardware(31, &rec, 0), SCX_OK);
    }
};
}  // namespace

TEST(JapiManual, ListsEveryTapWithTheDummyFlagged)
{
    REAL_HIDDEN_REAL r;
    u32 count = 0;
    ASSERT_EQ(scx_read_device_chain(r.rec.chain, &count, nullptr, true), SCX_ERR_BUFFER_NEEDED);
    // The plain device count leaves out the hidden device, while the manual listing below reports
    // three taps.
    EXPECT_EQ(count, 2u);

    JAPI_MANUAL manual("SFL Japi Engine", r.rec.chain);
    ASSERT_TRUE(manual.open_chain());
    EXPECT_EQ(r.board.sessions().open_handle_count(), 1u);
    EXPECT_EQ(r.board.sessions().chain_lock_depth(), 0u);  // locked only while opening
    u32 taps = 0, real = 0;
    JAPI_INFO* info = manual.get_chain_info(&taps, &real);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(taps, 3u);
    EXPECT_EQ(real, 2u);
    const auto* raw = reinterpret_cast<const u8*>(info);
    // Read as raw bytes to pin the layout: entries are 48 bytes apart with the dummy flag at
    // offset 40, so the middle entry's flag is byte 88.
    EXPECT_EQ(raw[40], 0);
    EXPECT_EQ(raw[48 + 40], 1);
    EXPECT_EQ(raw[96 + 40], 0);
    EXPECT_EQ(info[0].idcode, 0x020A1FFFu);
    EXPECT_EQ(info[2].idcode, 0x020A2FFFu);
    EXPECT_EQ(info[1].ir_length, 1u);
    // Device positions skip the dummy, so the tap at index 2 is device 1.
    EXPECT_EQ(info[2].device_position, 1u);
    EXPECT_STREQ(info[2].name, "MVX200");
    JAPI_MANUAL::free_chain_info(info);
    manual.close_chain();
    EXPECT_TRUE(r.board.sessions().idle()) << r.board.sessions().describe();
}

TEST(JapiManual, OpenFailsWhenAnotherApplicationHoldsTheChain)
{
    REAL_HIDDEN_REAL r;
    r.board.faults().hold_chain_lock("Other App");
    JAPI_MANUAL manual("SFL Japi Engine", r.rec.chain);
    EXPECT_FALSE(manual.open_chain());
    EXPECT_EQ(manual.last_error(), SCX_ERR_CHAIN_IN_USE);
    // Starting from 7 shows that the failed call itself writes the 0.
    u32 taps = 7, real = 7;
    EXPECT_EQ(manual.get_chain_info(&taps, &real), nullptr);
    EXPECT_EQ(taps, 0u);
    // The hold is lifted first, so the second failure comes from the open call and its code 85
    // replaces the earlier error.
    r.board.faults().release_holds();
    r.board.faults().fail_call("scx_open_entire_device_chain", 85);
    EXPECT_FALSE(manual.open_chain());
    EXPECT_EQ(manual.last_error(), 85);
    EXPECT_TRUE(r.board.sessions().idle()) << r.board.sessions().describe();
}

TEST(Japi, OpenScxDeviceOpensAndLocksPrivately)
{
    REAL_HIDDEN_REAL r;
    const SCX_CLAIM claim{SCX_CLAIM_INSTRUCTION, 0x1EE};
    SCX_ERROR err = -1;
    SCX_SCOPED_LOCK lock;
    SCX_OPEN* h = JAPI::open_scx_device(r.rec.chain, 1, &claim, 1, "Morvane Programmer bypass INTOSC", lock, 1, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err, SCX_OK);
    // The device stays locked, but the chain lock is already released when the call returns.
    EXPECT_EQ(r.board.sessions().locked_handle_count(), 1u);
    EXPECT_EQ(r.board.sessions().chain_lock_depth(), 0u);
    ASSERT_EQ(scx_access_ir(h, 0x1EE, nullptr, 0), SCX_OK);
    // Tap indexes count the dummy, so device 1 is tap 2. Its register keeps the low 8 bits of the
    // value: 0x1EE becomes 0xEE.
    EXPECT_EQ(r.board.tap(2).instruction(), 0xEEu);  // 8-bit IR of the second real device
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock.release(), SCX_OK);
    EXPECT_EQ(scx_close_device(h), SCX_OK);

    // The overload without a lock object opens the device and leaves it unlocked.
    SCX_OPEN* unlocked = JAPI::open_scx_device(r.rec.chain, 0, nullptr, 0, "probe");
    ASSERT_NE(unlocked, nullptr);
    EXPECT_EQ(r.board.sessions().locked_handle_count(), 0u);
    scx_close_device(unlocked);
    EXPECT_TRUE(r.board.sessions().idle());
}

TEST(Japi, OpenScxDeviceFailuresLeaveNothingHeld)
{
    REAL_HIDDEN_REAL r;
    struct CASE {
        const char* function;
        SCX_ERROR code;
    };
    // Each round fails a different library call. Whichever it is, the caller gets null and that
    // call's own code, with no handle or lock left over.
    for (const CASE c : {CASE{"scx_lock_chain", SCX_ERR_CHAIN_IN_USE}, CASE{"scx_open_device", SCX_ERR_NOT_AVAILABLE},
                         CASE{"scx_lock", SCX_ERR_DEVICE_IN_USE}}) {
        r.board.faults().fail_call(c.function, c.code);
        SCX_ERROR err = 0;
        SCX_SCOPED_LOCK lock;
        EXPECT_EQ(JAPI::open_scx_device(r.rec.chain, 0, nullptr, 0, "probe", lock, 0, &err), nullptr) << c.function;
        EXPECT_FALSE(lock.held()) << c.function;
        EXPECT_EQ(err, c.code);
        EXPECT_TRUE(r.board.sessions().idle()) << c.function << ": " << r.board.sessions().describe();
    }
    SCX_ERROR err = 0;
    SCX_SCOPED_LOCK lock;
    // Position 5 is out of range on a chain with two real devices.
    EXPECT_EQ(JAPI::open_scx_device(r.rec.chain, 5, nullptr, 0, "probe", lock, 0, &err), nullptr);
    EXPECT_EQ(err, SCX_ERR_INVALID_ARGUMENT);
}
