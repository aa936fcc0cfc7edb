/*
 * Checks how a client finds cable hardware by id, reads the devices on its chain, and what a chain
 * handle answers once its hardware is gone. Finding fills a record whose chain pointer the other
 * calls take. Reading the chain uses one count both ways: it goes in as the capacity of the array
 * and comes back as the number of devices. The list comes from a table filled by a scan, so
 * unscanned chains, devices without an ID code and a stuck TDO are covered too.
 */
#include "scx_test_board.h"

#include <cstring>
#include <string>

TEST(ScxHardware, FindFillsTheRecordAndUnknownIdsAreRefused)
{
    SCX_TEST_BOARD t("EthernetVextor [10.0.0.7]", SCX_FEATURE_SOCKET_PROGRAMMER | SCX_FEATURE_KEEP_DEVICES_OPEN);
    t.board.add_basic_device("A", 4, 0x10000EFFu);
    SCX_CHAIN* chain = t.chain();
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(t.record.persistent_id, t.id());
    EXPECT_STREQ(t.record.name, "EthernetVextor [10.0.0.7]");
    EXPECT_EQ(t.record.features, 0x404u);
    // The fields the engine reads by offset.
    const auto* raw = reinterpret_cast<const u8*>(&t.record);
    SCX_CHAIN* at0;
    u32 at8, at56;
    // The offsets are fixed: chain at 0, id at 8, features at 56. Copying eight bytes for the
    // chain assumes 64-bit pointers.
    std::memcpy(&at0, raw, 8);
    std::memcpy(&at8, raw + 8, 4);
    std::memcpy(&at56, raw + 56, 4);
    EXPECT_EQ(at0, chain);
    EXPECT_EQ(at8, t.id());
    EXPECT_EQ(at56, 0x404u);

    SCX_HARDWARE other{};
    EXPECT_EQ(scx_find_hardware(999999, &other, 10000), SCX_ERR_UNKNOWN_HARDWARE);
    EXPECT_EQ(other.chain, nullptr);
}

TEST(ScxHardware, PrintedNameIsTruncatedToTheBuffer)
{
    SCX_TEST_BOARD t("EthernetVextor II [lab-3]");
    char big[128], small[9];
    ASSERT_EQ(scx_print_hardware_name(t.chain(), big, sizeof big), SCX_OK);
    EXPECT_STREQ(big, "EthernetVextor II [lab-3]");
    ASSERT_EQ(scx_print_hardware_name(t.chain(), small, sizeof small), SCX_OK);
    // Nine bytes hold eight characters and the terminator; a size of zero leaves no room even for
    // that and is refused.
    EXPECT_STREQ(small, "Ethernet");
    EXPECT_EQ(scx_print_hardware_name(t.chain(), small, 0), SCX_ERR_INVALID_ARGUMENT);
}

TEST(ScxHardware, ChainHandlesOfUnregisteredHardwareAnswerUnavailable)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x10000EFFu);
    SCX_HARDWARE rec{};
    {
        // The registration ends with this block while the board lives on, so rec.chain outlives
        // the entry it came from.
        SCX_HARDWARE_REGISTRATION reg(77, "USB-Vextor [USB-1]", board);
        ASSERT_EQ(scx_find_hardware(77, &rec, 0), SCX_OK);
    }
    u32 count = 0;
    EXPECT_EQ(scx_read_device_chain(rec.chain, &count, nullptr, true), SCX_ERR_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(scx_lock_chain(rec.chain, 10), SCX_ERR_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(scx_find_hardware(77, &rec, 0), SCX_ERR_UNKNOWN_HARDWARE);
}

TEST(ScxChainRead, CountThenArrayLeavesOutDummyPositions)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("MVX100", 10, 0x020A1FFFu);
    // Placed between the two others to show that the list closes up: MVX200/ES comes back at index
    // 1.
    t.board.add_hidden_basic_device("DUMMY", 2, std::nullopt);
    t.board.add_basic_device("MVX200/ES", 8, 0x020A2FFFu);
    u32 count = 0;
    ASSERT_EQ(scx_read_device_chain(t.chain(), &count, nullptr, true), SCX_ERR_BUFFER_NEEDED);
    ASSERT_EQ(count, 2u);
    SCX_DEVICE one[1];
    u32 capacity = 1;
    EXPECT_EQ(scx_read_device_chain(t.chain(), &capacity, one, true), SCX_ERR_BUFFER_NEEDED);
    EXPECT_EQ(capacity, 2u);
    SCX_DEVICE devices[2];
    // count still holds the 2 from the first call and now serves as the capacity.
    ASSERT_EQ(scx_read_device_chain(t.chain(), &count, devices, true), SCX_OK);
    EXPECT_EQ(devices[0].id, 0x020A1FFFu);
    EXPECT_EQ(devices[0].ir_length, 10u);
    EXPECT_STREQ(devices[0].name, "MVX100");
    EXPECT_EQ(devices[1].id, 0x020A2FFFu);
    EXPECT_EQ(devices[1].ir_length, 8u);
    EXPECT_STREQ(devices[1].name, "MVX200/ES");
    EXPECT_EQ(t.board.counters().tck_cycles, 0u);  // the server answers from its table
}

TEST(ScxChainRead, EmptyChainAnswersZeroDevices)
{
    SCX_TEST_BOARD t;
    // Starts at 5 so that the zero must come from the call. With nothing to store, the null array
    // is no error.
    u32 count = 5;
    EXPECT_EQ(scx_read_device_chain(t.chain(), &count, nullptr, true), SCX_OK);
    EXPECT_EQ(count, 0u);
}

TEST(ScxChainRead, DevicesWithoutIdCodeHaveNoIrLengthUntilDefined)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 10, 0x020A1FFFu);
    t.board.add_basic_device("NOID", 6, std::nullopt);
    SCX_DEVICE d[2];
    u32 count = 2;
    ASSERT_EQ(scx_read_device_chain(t.chain(), &count, d, false), SCX_OK);
    EXPECT_EQ(d[1].id, 0u);
    EXPECT_EQ(d[1].ir_length, 0u);

    // Supplies the IR length of 6 that the table lacks for a device without an ID code. Position 0
    // has one, so the same definition is refused there, yet both calls are logged.
    SCX_DEVICE def{0, 0, 6, 0, "EPC_NOID"};
    EXPECT_EQ(scx_define_device(t.chain(), 0, &def), SCX_ERR_INVALID_ARGUMENT);  // has an ID code
    ASSERT_EQ(scx_define_device(t.chain(), 1, &def), SCX_OK);
    ASSERT_EQ(scx_read_device_chain(t.chain(), &count, d, false), SCX_OK);
    EXPECT_EQ(d[1].ir_length, 6u);
    EXPECT_STREQ(d[1].name, "EPC_NOID");
    EXPECT_EQ(t.board.log().count("scx_define_device"), 2u);
}

TEST(ScxChainRead, UnscannedChainNeedsAScanFirst)
{
    SCX_TEST_BOARD t;
    t.board.add_basic_device("A", 10, 0x020A1FFFu);
    t.board.add_basic_device("B", 4, std::nullopt);
    t.board.faults().set_chain_unscanned(true);
    u32 count = 0;
    // The last argument lets the read scan an unscanned chain by itself. With false it fails until
    // scx_scan_device_chain has run; with true, as at the end of this test, no separate scan is
    // needed.
    EXPECT_EQ(scx_read_device_chain(t.chain(), &count, nullptr, false), SCX_ERR_NOT_AVAILABLE);
    ASSERT_EQ(scx_scan_device_chain(t.chain()), SCX_OK);
    EXPECT_EQ(scx_read_device_chain(t.chain(), &count, nullptr, false), SCX_ERR_BUFFER_NEEDED);
    EXPECT_EQ(count, 2u);
    EXPECT_GT(t.board.counters().tck_cycles, 32u);  // the scan went through the TAPs

    t.board.faults().set_chain_unscanned(true);
    EXPECT_EQ(scx_read_device_chain(t.chain(), &count, nullptr, true), SCX_ERR_BUFFER_NEEDED);
}

TEST(ScxChainRead, ADeviceThatStopsAnsweringFailsTheScan)
{
    // A tap of -1 names neither device. In these cases the level decides the answer: stuck high
    // gives not responding, stuck low a bad chain.
    struct CASE {
        i32 tap;
        bool level;
        SCX_ERROR expected;
    };
    for (const CASE c : {CASE{-1, true, SCX_ERR_NOT_RESPONDING}, CASE{-1, false, SCX_ERR_BAD_CHAIN},
                         CASE{0, false, SCX_ERR_BAD_CHAIN}, CASE{1, true, SCX_ERR_NOT_RESPONDING}}) {
        SCX_TEST_BOARD t;
        t.board.add_basic_device("A", 10, 0x020A1FFFu);
        t.board.add_basic_device("B", 8, 0x020A2FFFu);
        t.board.faults().stick_tdo(c.tap, c.level);
        u32 count = 0;
        EXPECT_EQ(scx_scan_device_chain(t.chain()), c.expected) << c.tap << " " << c.level;
        // The read reports the same error as the failed scan and does not fall back on an older
        // list.
        EXPECT_EQ(scx_read_device_chain(t.chain(), &count, nullptr, true), c.expected);
        EXPECT_STRNE(scx_get_error_info(), "");
        t.board.faults().unstick_tdo();
        EXPECT_EQ(scx_scan_device_chain(t.chain()), SCX_OK);
    }
}

TEST(ScxHardware, ABoardDestroyedWhileRegisteredLeavesHandlesThatAnswerUnavailable)
{
    SCX_HARDWARE rec{};
    {
        VB_BOARD board;
        board.add_basic_device("A", 4, 0x10000EFFu);
        // Registered without a registration object, so the destruction of the board itself has to
        // end the entry, and rec.chain must not reach the dead board.
        ASSERT_EQ(scx_register_hardware(78, "USB-Vextor [USB-2]", &board), SCX_OK);
        ASSERT_EQ(scx_find_hardware(78, &rec, 0), SCX_OK);
    }
    EXPECT_EQ(scx_lock_chain(rec.chain, 10), SCX_ERR_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(scx_find_hardware(78, &rec, 0), SCX_ERR_UNKNOWN_HARDWARE);
}
