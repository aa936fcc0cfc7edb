// The hardware request with its chain check, and the opening and closing of the
// devices an algorithm works on, against boards that match the description or not.
#include "framework_test_support.h"
#include "scan_client/scx_scoped_lock.h"

using namespace framework_test;

namespace {

const DEVICE_SPEC SPEC_A{"FW-A10", 10, 0x01A10EFFu};
// The mask drops the top four bits of the ID code before the comparison: 0x71B08EFF & 0x0FFFFFFF
// gives 0x01B08EFF, so a board device that differs from this description in those bits alone still
// matches.
const DEVICE_SPEC SPEC_B{"FW-B08", 8, 0x01B08EFFu, TEST_FAMILY, 0x0FFFFFFFu};
const DEVICE_SPEC SPEC_C{"FW-C06", 6, 0x01C06EFFu};
// Without an ID code there is nothing to compare, so the tests with this device turn on its place
// in the chain and on its instruction register length of 4, which the engine has to hand to the
// server.
const DEVICE_SPEC SPEC_NOID{"FW-N04", 4, std::nullopt, TEST_FAMILY, 0xFFFFFFFFu, /*not required*/ true};

// A board registered as hardware, a programmer on it and the test family over a chain.
struct RIG {
    // The order of the members matters. The registration takes the board and the algorithm takes
    // the programmer and the chain, and since members are destroyed in reverse order, each user
    // goes before what it uses.
    VB_BOARD board;
    SCX_HARDWARE_REGISTRATION hw{5, "USB-Vextor [USB-0]", board};
    DORV_PROGRAMMER programmer;
    TEST_CHAIN chain;
    std::unique_ptr<DORV_JTAG_CHAIN> jtag_chain;
    std::unique_ptr<TEST_JTAG_ALGORITHM> algorithm;

    // The tests call this once the described chain and the board are filled. The hardware number 5
    // is the one registered above, and set_hardware has to come first because the chain id given
    // to the algorithm is read from the programmer afterwards.
    void build(const char* name = "TEST", u8 quiet = 0)
    {
        EXPECT_TRUE(programmer.set_hardware(5));
        jtag_chain = std::make_unique<DORV_JTAG_CHAIN>(chain.elements());
        algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(&programmer, jtag_chain.get(), programmer.get_chain_id(),
                                                          name, quiet);
    }
    // A described element asking for program, and what the board holds at its place.
    void place(const DESCRIBED_DEVICE& described, const DEVICE_SPEC& on_board)
    {
        // The described device and the board device are passed separately so that a test can make
        // them disagree. Mask 1 is the operation that the tests later activate through
        // set_active_device.
        chain.add(described.get(), 1);
        put_on_board(board, on_board);
    }
    // Another client can take the chain lock, so the engine left it free.
    bool chain_free()
    {
        // The lock is tried under a second client because the question is whether somebody else
        // could get the chain. The probe is declared after the client scope and so is destroyed
        // before it, which gives the lock back while client 2 is still the current one.
        SCX_CLIENT_SCOPE other(2, "Other App");
        SCX_SCOPED_LOCK probe;  // gives back only a lock it got
        return probe.lock_chain(hw.chain(), 0) == SCX_OK;
    }
};

// Both ID codes arrive as finished hex text without the 0x prefix, so the caller has to write the
// leading zero, as in "01A10EFF". The device number counts from 1: the second element is device 2.
std::string idcode_error(u32 device, const char* expected, const char* found)
{
    return std::string("Can't configure device. Expected JTAG ID code 0x") + expected + " for device " +
           std::to_string(device) + ", but found JTAG ID code 0x" + found +
           ". Make sure the location of the target device on the circuit board matches the device's location in the "
           "device chain in the Chain Description File (.cdf).";
}

std::string length_mismatch(u32 expected, u32 found)
{
    return "Device chain in Chain Description File does not match physical device chain -- expected " +
           std::to_string(expected) + " device(s) but found " + std::to_string(found) + " device(s).";
}

}  // namespace

TEST(DeviceAccess, ChainCheckAgainstTheBoard)
{
    // A row holds the chain as described, the chain as built on the board, and what the request
    // must return and post. The messages are compared as a whole, so an extra message fails a row
    // just as a missing one does.
    struct CASE {
        const char* what;
        std::vector<std::pair<DEVICE_SPEC, u32>> described;  // device, operation mask
        std::vector<DEVICE_SPEC> on_board;
        bool result;
        std::vector<POSTED> messages;
    };
    // Only the ID code is changed. Name and instruction register length stay those of SPEC_A, so
    // the device count still agrees and the ID comparison is the one check left that can fail.
    DEVICE_SPEC a_as_other = SPEC_A;
    a_as_other.idcode = 0x0EEEEEFFu;
    DEVICE_SPEC b_new_version = SPEC_B;
    b_new_version.idcode = 0x71B08EFFu;  // differs only in the version bits the mask ignores
    // The description and the board device agree on a length of 2. The description also carries
    // the flag that an ID code is not required, which lets the engine define the device from the
    // described length instead of rejecting it.
    const DEVICE_SPEC no_idcode{"FW-U02", 2, std::nullopt, TEST_FAMILY, 0xFFFFFFFFu, /*not required*/ true};
    const DEVICE_SPEC no_idcode_on_board{"FW-U02", 2, std::nullopt};

    // A wrong device count is tested in both directions and must give the length message alone,
    // with no ID code message after it. In the row with mask 0 the count still agrees at two
    // devices, and the wrong ID code at position 2 goes unreported because nothing is to be done
    // with that element.
    const std::vector<CASE> cases = {
        {"matching chain", {{SPEC_A, 1}, {SPEC_B, 1}, {SPEC_C, 1}}, {SPEC_A, SPEC_B, SPEC_C}, true, {}},
        {"one device more described", {{SPEC_A, 1}, {SPEC_B, 1}, {SPEC_C, 1}}, {SPEC_A, SPEC_B}, false,
         {{209031, MSG_POST_ERROR, length_mismatch(3, 2)}}},
        {"one device less described", {{SPEC_A, 1}}, {SPEC_A, SPEC_B}, false,
         {{209031, MSG_POST_ERROR, length_mismatch(1, 2)}}},
        {"wrong device at position 2", {{SPEC_B, 1}, {SPEC_A, 1}}, {SPEC_B, a_as_other}, false,
         {{209015, MSG_POST_ERROR, idcode_error(2, "01A10EFF", "0EEEEEFF")}}},
        {"element without operations is not checked", {{SPEC_B, 1}, {SPEC_A, 0}}, {SPEC_B, a_as_other}, true, {}},
        {"version bits outside the mask", {{SPEC_B, 1}}, {b_new_version}, true, {}},
        {"device without ID code is defined and matches", {{SPEC_A, 1}, {no_idcode, 1}},
         {SPEC_A, no_idcode_on_board}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MESSAGE_RECORDER recorder;
        RIG rig;
        // The chain is given the address of each described device. Holding the devices through
        // unique_ptr keeps those addresses valid when the vector grows during the loop.
        std::vector<std::unique_ptr<DESCRIBED_DEVICE>> devices;
        for (const auto& [spec, mask] : c.described) {
            devices.push_back(std::make_unique<DESCRIBED_DEVICE>(spec));
            rig.chain.add(devices.back()->get(), mask);
        }
        for (const auto& spec : c.on_board)
            put_on_board(rig.board, spec);
        rig.build();

        EXPECT_EQ(rig.algorithm->request_hardware(), c.result);
        EXPECT_EQ(posted(recorder), c.messages);
        if (c.result) {
            // The chain stays locked until the caller releases the hardware.
            EXPECT_FALSE(rig.chain_free());
            EXPECT_TRUE(rig.algorithm->release_hardware());
        }
        // This is reached on both paths. After a failed request nobody calls release_hardware, so
        // the check proves that the request itself gave back the chain lock it had taken.
        EXPECT_TRUE(rig.chain_free());
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(DeviceAccess, DeviceWithUnknownInstructionLengthIsReported)
{
    // A board device without ID code whose described IR length (1) cannot be defined.
    const DEVICE_SPEC tiny{"FW-T01", 1, std::nullopt, TEST_FAMILY, 0xFFFFFFFFu, true};
    const DEVICE_SPEC board_tiny{"FW-T01", 2, std::nullopt};
    MESSAGE_RECORDER recorder;
    RIG rig;
    DESCRIBED_DEVICE a(SPEC_A), t(tiny);
    rig.place(a, SPEC_A);
    rig.place(t, board_tiny);
    rig.build();

    EXPECT_FALSE(rig.algorithm->request_hardware());
    // The first device matches, so the request gets as far as the second one, and index 1 is
    // reported as position 2. The message is 209066 for an unusable length, not 209065, which
    // stands for a definition the client refused.
    EXPECT_EQ(posted(recorder),
              (std::vector<POSTED>{{209066, MSG_POST_ERROR,
                                    "The instruction register length for the FW-T01 device at position 2 in the JTAG "
                                    "chain is unknown"}}));
    EXPECT_TRUE(rig.chain_free());
}

TEST(DeviceAccess, DummyPositionsAndDeviceWithoutIdcodeAreCheckedAtTheirBoardIndex)
{
    // Described: A, dummy, ID-less N, B. Board: A, hidden TAP, N, B; the server numbers A 0, N 1, B 2.
    MESSAGE_RECORDER recorder;
    RIG rig;
    DESCRIBED_DEVICE a(SPEC_A), n(SPEC_NOID), b(SPEC_B);
    const PGM_DEVICE* dummy = PGM_DEVICE_INDEX::lookup_device(PGM_DUMMY_PART_NAME);
    ASSERT_NE(dummy, nullptr);
    rig.chain.add(a.get(), 1);
    // The dummy takes a place in the description but gets no index from the server. N is therefore
    // the third element and must be checked at server index 1, and B is the fourth and must be
    // checked at index 2. Using the element's own place would look up B at index 3, past the three
    // devices the server lists.
    rig.chain.add(dummy, 0);
    rig.chain.add(n.get(), 1);
    rig.chain.add(b.get(), 1);
    put_on_board(rig.board, SPEC_A);
    put_on_board(rig.board, {"HIDDEN", 2, std::nullopt}, /*hidden=*/true);
    put_on_board(rig.board, {"FW-N04", 4, std::nullopt});
    put_on_board(rig.board, SPEC_B);
    rig.build();

    ASSERT_TRUE(rig.algorithm->request_hardware()) << rig.board.log().to_string();
    EXPECT_TRUE(recorder.records().empty());
    rig.algorithm->release_hardware();

    // The server now knows the IR length of the ID-less device at its own index 1.
    u32 count = 3;
    SCX_DEVICE devices[3] = {};
    ASSERT_EQ(scx_read_device_chain(rig.hw.chain(), &count, devices, false), SCX_OK);
    EXPECT_EQ(devices[1].ir_length, 4u);
    // N is the one listed device without an ID code, so a single definition is enough. A and B are
    // recognised by their ID codes, and the hidden TAP must not cause a definition of its own.
    EXPECT_EQ(rig.board.log().count("scx_define_device"), 1u);
    EXPECT_TRUE(rig.chain_free());
}

TEST(DeviceAccess, DeviceThatCannotBeDefinedIsReported)
{
    MESSAGE_RECORDER recorder;
    RIG rig;
    DESCRIBED_DEVICE a(SPEC_A), n(SPEC_NOID);
    rig.place(a, SPEC_A);
    rig.place(n, {"FW-N04", 4, std::nullopt});
    rig.build();
    // The fault is set after the chain is built, so it hits the definition made inside
    // request_hardware. The client's code 89 does not appear in the message, which names the
    // device, its position and the length that was tried.
    rig.board.faults().fail_call("scx_define_device", 89);

    EXPECT_FALSE(rig.algorithm->request_hardware());
    EXPECT_EQ(posted(recorder), (std::vector<POSTED>{{209065, MSG_POST_ERROR,
                                                      "The FW-N04 device at position 2 with instruction register "
                                                      "length = 4 in the JTAG chain couldn't be automatically defined"}}));
    EXPECT_TRUE(rig.chain_free());
}

TEST(DeviceAccess, AshcombeDeviceMayAnswerWithTheZelmiiIdcode)
{
    const DEVICE_SPEC ash{"FW-ASH", 10, 0x0D999EFFu, DEV_FAMILY_ASHCOMBE, 0x0FFFFFFFu};
    const PGM_DEVICE* zelmii = PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER{1147});
    ASSERT_NE(zelmii, nullptr);
    // The board device keeps the described length of 10 and answers with the first ID code of
    // another device. The ID code is then the only thing that can decide the result.
    const DEVICE_SPEC board_answer{"FW-ASH", 10, zelmii->jtag_info().first_idcode()};

    for (bool revert : {false, true}) {
        SCOPED_TRACE(revert ? "DORV_REVERT_ASHCOMBE_ALGO on" : "off");
        // The scope sits inside the loop so that the setting made in one pass is undone at its
        // end. With the setting on, the exception for this family is gone and the answer counts as
        // an ordinary ID code mismatch, 209015.
        CFG_SCOPED_RESET settings;
        if (revert)
            cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        MESSAGE_RECORDER recorder;
        RIG rig;
        DESCRIBED_DEVICE d(ash);
        rig.place(d, board_answer);
        rig.build();

        const bool ok = rig.algorithm->request_hardware();
        EXPECT_EQ(ok, !revert);
        if (ok) {
            EXPECT_TRUE(recorder.records().empty());
            rig.algorithm->release_hardware();
        } else {
            EXPECT_EQ(recorder.ids(), (std::vector<u32>{209015}));
        }
        EXPECT_TRUE(rig.chain_free());
    }
}

TEST(DeviceAccess, SerialConfigurationDeviceChainIsLockedButNotRead)
{
    MESSAGE_RECORDER recorder;
    RIG rig;
    const PGM_DEVICE* asc = PGM_DEVICE_INDEX::lookup_device("ASC-S64");
    ASSERT_NE(asc, nullptr);
    rig.chain.add(asc, 1);
    put_on_board(rig.board, SPEC_A);  // whatever is on the board is not looked at
    rig.build();

    EXPECT_TRUE(rig.algorithm->request_hardware());
    // The calls are counted before chain_free() runs, because its probe asks for the same chain
    // lock and could add to the count.
    EXPECT_EQ(rig.board.log().count("scx_lock_chain"), 1u);
    EXPECT_EQ(rig.board.log().count("scx_read_device_chain"), 0u);
    EXPECT_FALSE(rig.chain_free());
    rig.algorithm->release_hardware();
    EXPECT_TRUE(rig.chain_free());
    EXPECT_TRUE(recorder.records().empty());
}

TEST(DeviceAccess, ClientErrorsOfTheRequestAreReportedAndTheChainLeftFree)
{
    struct CASE {
        const char* what;
        const char* function;
        SCX_ERROR code;
        std::vector<u32> ids;
    };
    // The two failures strike at different stages. When the lock fails there is nothing to give
    // back, but when the read fails the chain is already locked, so the request has to release it
    // before it returns.
    const std::vector<CASE> cases = {
        {"chain held by another client", "scx_lock_chain", 36, {209035}},
        {"chain cannot be read", "scx_read_device_chain", 87, {209040}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MESSAGE_RECORDER recorder;
        RIG rig;
        DESCRIBED_DEVICE a(SPEC_A);
        rig.place(a, SPEC_A);
        rig.build();
        rig.board.faults().fail_call(c.function, c.code);

        EXPECT_FALSE(rig.algorithm->request_hardware());
        EXPECT_EQ(recorder.ids(), c.ids);
        EXPECT_TRUE(rig.chain_free());
    }
}

TEST(DeviceAccess, LockDevicesStopsAtTheFirstDeviceThatCannotBeOpened)
{
    for (u8 quiet : {0, 1}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        MESSAGE_RECORDER recorder;
        RIG rig;
        DESCRIBED_DEVICE a(SPEC_A), b(SPEC_B), c(SPEC_C);
        rig.chain.add(a.get(), 1);
        rig.chain.add(b.get(), 1);
        rig.chain.add(c.get(), 1);
        for (const auto& spec : {SPEC_A, SPEC_B, SPEC_C})
            put_on_board(rig.board, spec);
        rig.build("TEST", quiet);
        rig.algorithm->set_active_device(DORV_ALGORITHM::ALL_DEVICES, 1);
        // The fault is tied to position 1, counted from 0. The open of the first device succeeds,
        // the second one fails, and the third would succeed if the engine went on to it.
        rig.board.faults().fail_call("scx_open_device", SCX_ERR_NOT_AVAILABLE, 1, {}, /*position=*/1);

        const u32 codes[] = {IDCODE_CODE, DATA_CODE};
        EXPECT_FALSE(rig.algorithm->lock_devices(codes, 2));
        // The third device is never opened.
        const auto opens = rig.board.log().calls("scx_open_device");
        // The failed attempt is logged as well, so two calls are expected although just one handle
        // results.
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(opens[0]->args.at(0), 0u);
        EXPECT_EQ(opens[1]->args.at(0), 1u);
        // Claims of kind 0 with the instruction codes, for the engine's client name.
        EXPECT_EQ(opens[0]->text, "Morvane Programmer");
        // lock_devices does not close what it opened before the failure. The handle of the first
        // device stays open, and the caller must call unlock_devices(true) even after a false
        // result.
        EXPECT_EQ(rig.board.sessions().open_handle_count(), 1u);
        EXPECT_EQ(recorder.ids(), quiet ? std::vector<u32>{} : std::vector<u32>{209053});

        EXPECT_TRUE(rig.algorithm->unlock_devices(true));
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        EXPECT_TRUE(rig.chain_free());
    }
}

TEST(DeviceAccess, LockAndUnlockAllActiveDevices)
{
    MESSAGE_RECORDER recorder;
    RIG rig;
    DESCRIBED_DEVICE a(SPEC_A), b(SPEC_B), c(SPEC_C);
    rig.chain.add(a.get(), 1);
    rig.chain.add(b.get(), 2);  // not asked for program
    rig.chain.add(c.get(), 1);
    for (const auto& spec : {SPEC_A, SPEC_B, SPEC_C})
        put_on_board(rig.board, spec);
    rig.build();
    // A value other than 0 is set here so that the return to 0 can be seen once this element has
    // been unlocked.
    rig.chain[2]->set_adapter_mapping_index(1);

    rig.algorithm->set_active_device(DORV_ALGORITHM::ALL_DEVICES, 1);
    const u32 codes[] = {DATA_CODE};
    ASSERT_TRUE(rig.algorithm->lock_devices(codes, 1));
    EXPECT_EQ(rig.board.sessions().open_handle_count(), 2u);
    // Slots are counted over the opened devices, not over the chain. B at position 1 was not asked
    // for operation 1 and is skipped, so position 0 gets slot 0 and position 2 gets slot 1.
    EXPECT_EQ(rig.algorithm->get_index_of_tap_position(0), 0u);
    EXPECT_EQ(rig.algorithm->get_index_of_tap_position(2), 1u);
    // The devices were opened with the chain locked for each open only.
    EXPECT_TRUE(rig.chain_free());
    const auto opens = rig.board.log().calls("scx_open_device");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1]->args, (std::vector<u64>{2, 1, DATA_CODE}));

    // Only the last device is active now: unlocking the active ones closes its handle only.
    rig.algorithm->activate({2});
    EXPECT_TRUE(rig.algorithm->unlock_devices(false));
    EXPECT_EQ(rig.board.sessions().open_handle_count(), 1u);
    EXPECT_EQ(rig.chain[2]->get_adapter_mapping_index(), 0u);
    const auto& left = rig.board.sessions().handles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->second.position, 0);

    // The device at position 0 is open but no longer active, so unlock_devices(false) passed over
    // it. Only the call with true reaches handles outside the active set.
    EXPECT_TRUE(rig.algorithm->unlock_devices(true));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    EXPECT_TRUE(recorder.records().empty());
}

TEST(DeviceAccess, TwoElementsOnOneTapMapItToTheFirstSlot)
{
    RIG rig;
    DESCRIBED_DEVICE a(SPEC_A);
    rig.chain.add(a.get(), 1);
    rig.chain.add(a.get(), 1);
    // The second element is moved onto the TAP of the first. Activating position 0 then opens
    // both, which gives an open count of 2, while the map keeps the single entry from TAP 0 to
    // slot 0 and is not overwritten with slot 1.
    rig.chain[1]->m_chain_position = 0;
    put_on_board(rig.board, SPEC_A);
    put_on_board(rig.board, SPEC_A);
    rig.build();
    rig.algorithm->activate({0});

    const u32 codes[] = {DATA_CODE};
    ASSERT_TRUE(rig.algorithm->lock_devices(codes, 1));
    EXPECT_EQ(rig.algorithm->get_open_count(), 2u);
    EXPECT_EQ(rig.algorithm->tap_map(), (std::map<u32, u32>{{0, 0}}));
    EXPECT_TRUE(rig.algorithm->unlock_devices(true));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(DeviceAccess, LockDeviceTakesTheDeviceLock)
{
    MESSAGE_RECORDER recorder;
    RIG rig;
    DESCRIBED_DEVICE a(SPEC_A);
    rig.place(a, SPEC_A);
    rig.build();
    rig.algorithm->set_active_device(DORV_ALGORITHM::ALL_DEVICES, 1);
    const u32 codes[] = {DATA_CODE};
    ASSERT_TRUE(rig.algorithm->lock_devices(codes, 1));

    SCX_SCOPED_LOCK lock;
    EXPECT_TRUE(rig.algorithm->lock_device(rig.algorithm->first_open(), lock));
    const auto locks = rig.board.log().calls("scx_lock");
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0]->args, (std::vector<u64>{10000, 0}));
    // The same lock object is used for the second attempt, so it has to be empty before that.
    // Otherwise the later check that it is not held would say nothing about the failed call.
    EXPECT_EQ(lock.release(), SCX_OK);

    rig.board.faults().fail_call("scx_lock", 43, 1, "Other App");
    EXPECT_FALSE(rig.algorithm->lock_device(rig.algorithm->first_open(), lock));
    EXPECT_FALSE(lock.held());
    // The recorder has been running since the start of the test, so this also shows that opening
    // the devices and the first, successful lock posted nothing.
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Application Other App is using the target device"}));
    rig.algorithm->unlock_devices(true);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}
