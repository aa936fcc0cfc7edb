// Instructions loaded by symbol and the JTAG ID-code check, against a board.
#include "framework_test_support.h"

using namespace framework_test;

namespace {

// Exercises load_ir and read_idcode of the test algorithm on a virtual board with three devices.
// RIG ties the parts together: it puts the devices on the board, describes the same devices to the
// programmer and builds the algorithm over a chain that notes its paddings. Devices have to be
// opened with lock_all before an instruction can be loaded. The outcome is read from the tap
// instructions, the client log and the posted messages, so tests that count calls clear the log of
// the opening first.
const DEVICE_SPEC SPEC_10{"FW-K10", 10, 0x03A10EFFu};
// The mask leaves out the top four bits: 0x73B08EFF on the board still matches, since both give
// 0x03B08EFF under it, while 0x03B09EFF does not.
const DEVICE_SPEC SPEC_8{"FW-K08", 8, 0x03B08EFFu, TEST_FAMILY, 0x0FFFFFFFu};
const DEVICE_SPEC SPEC_6{"FW-K06", 6, 0x03C06EFFu};

// Remembers the paddings in force when the instruction scan runs.
class PADDING_WITNESS_CHAIN : public DORV_JTAG_CHAIN {
public:
    using DORV_JTAG_CHAIN::DORV_JTAG_CHAIN;
    using DORV_JTAG_CHAIN::load_ir;
    // Stands between the algorithm and the real scan. The paddings must be noted here, because by
    // the time the algorithm's own load_ir returns they hold their old values again.
    bool load_ir(const std::vector<const PGM_BIT_ARRAY*>& irs, u32 unused, SCX_OPEN** opens, u32 rti,
                 u32* captured) override
    {
        u32 a = 0, b = 0, c = 0, d = 0;
        get_padding(a, b, c, d);
        paddings_during_scan = {a, b, c, d};
        return DORV_JTAG_CHAIN::load_ir(irs, unused, opens, rti, captured);
    }
    std::vector<u32> paddings_during_scan;
};

// Three described devices on a board (the board's ID codes may differ), the test family
// over them with every element asking for program.
struct RIG {
    // Members are destroyed from the bottom up, so the algorithm goes before the chain and
    // programmer it points to, and the board goes last.
    VB_BOARD board;
    SCX_HARDWARE_REGISTRATION hw{11, "USB-Vextor [USB-2]", board};
    DESCRIBED_DEVICE d10{SPEC_10}, d8{SPEC_8}, d6{SPEC_6};
    DORV_PROGRAMMER programmer;
    TEST_CHAIN chain;
    std::unique_ptr<PADDING_WITNESS_CHAIN> jc;
    std::unique_ptr<TEST_JTAG_ALGORITHM> algorithm;

    // IDs are given by position and a shorter list leaves the rest as described: two entries set
    // positions 0 and 1, and position 2 keeps 0x03C06EFF.
    explicit RIG(std::vector<std::optional<u32>> board_ids = {})
    {
        const std::vector<DEVICE_SPEC> specs = {SPEC_10, SPEC_8, SPEC_6};
        for (size_t i = 0; i < specs.size(); ++i) {
            DEVICE_SPEC on_board = specs[i];
            if (i < board_ids.size())
                on_board.idcode = board_ids[i];
            put_on_board(board, on_board);
        }
        chain.add(d10.get(), PGM_OP_PROGRAM);
        chain.add(d8.get(), PGM_OP_PROGRAM);
        chain.add(d6.get(), PGM_OP_PROGRAM);
        // Has to come before get_chain_id below, which hands the algorithm the chain of this
        // hardware.
        EXPECT_TRUE(programmer.set_hardware(11));
        jc = std::make_unique<PADDING_WITNESS_CHAIN>(chain.elements());
        algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(&programmer, jc.get(), programmer.get_chain_id());
    }
    ~RIG()
    {
        if (algorithm)
            algorithm->unlock_devices(true);
    }
    // Opens every device. unchecked: a position the chain check passes over (no
    // operations while the devices are opened), so that a board device may differ.
    bool lock_all(std::optional<u32> unchecked = std::nullopt)
    {
        // Done while every operation mask is still set: set_active_device passes over an element
        // whose mask is 0, so zeroing first would leave the unchecked device unmarked.
        algorithm->set_active_device(DORV_ALGORITHM::ALL_DEVICES, DORV_ALGORITHM::ALL_OPERATIONS);
        if (unchecked)
            chain[*unchecked]->set_operation_mask(0);
        const u32 codes[] = {IDCODE_CODE, DATA_CODE};
        const bool ok = algorithm->lock_devices(codes, 2);
        // Put back so that later selections through set_active_device include this element again.
        if (unchecked)
            chain[*unchecked]->set_operation_mask(PGM_OP_PROGRAM);
        return ok;
    }
};

std::string display(u32 device, const char* id)
{
    return "Device " + std::to_string(device) + " contains JTAG ID code 0x" + id;
}

}  // namespace

TEST(JtagAlgorithm, InstructionBySymbolGoesToTheActiveDeviceOnly)
{
    for (u32 mode : {1u, 0u}) {
        SCOPED_TRACE(mode);
        MESSAGE_RECORDER recorder;
        RIG rig;
        ASSERT_TRUE(rig.lock_all());
        rig.algorithm->activate({1});
        // Gives paddings other than 0, without which neither the zeroing nor the restoring could
        // be seen.
        rig.jc->set_padding(1);
        rig.board.log().clear();

        ASSERT_TRUE(rig.algorithm->load_ir(DATA_SYMBOL, mode));

        // One IR scan: BYPASS, the instruction, BYPASS.
        const auto scans = rig.board.log().calls("scx_access_ir_multiple");
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(scans[0]->args, (std::vector<u64>{1, DATA_CODE}));
        EXPECT_EQ(rig.board.tap(0).instruction(), bypass_code(10));
        EXPECT_EQ(rig.board.tap(1).instruction(), DATA_CODE);
        EXPECT_EQ(rig.board.tap(2).instruction(), bypass_code(6));
        const auto idle = rig.board.log().calls("scx_run_test_idle");
        if (mode == 1) {
            ASSERT_EQ(idle.size(), 1u);
            EXPECT_EQ(idle[0]->args.at(0), 16u);
        } else {
            EXPECT_TRUE(idle.empty());
        }
        // Paddings are 0 during the scan and hold their old values afterwards.
        EXPECT_EQ(rig.jc->paddings_during_scan, (std::vector<u32>{0, 0, 0, 0}));
        u32 a = 0, b = 0, c = 0, d = 0;
        rig.jc->get_padding(a, b, c, d);
        // Position 1 has one device after it with a 6-bit instruction register and one before it
        // with 10 bits.
        EXPECT_EQ((std::vector<u32>{a, b, c, d}), (std::vector<u32>{1, 6, 1, 10}));
        EXPECT_TRUE(recorder.records().empty());
    }
}

TEST(JtagAlgorithm, InstructionOfADeviceThatWasNotOpenedIsABrokenInvariant)
{
    MESSAGE_RECORDER recorder;
    RIG rig;
    rig.algorithm->activate({0});  // nothing opened
    try {
        rig.algorithm->load_ir(DATA_SYMBOL, 1);
        ADD_FAILURE() << "loaded without an open device";
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "Illegal tap position");
        EXPECT_EQ(e.file, "dorv_algorithm");
    }
}

TEST(JtagAlgorithm, IdcodeCheck)
{
    struct CASE {
        const char* what;
        std::vector<std::optional<u32>> board_ids;
        // Counted from 0, unlike the number in the messages: index 2 is reported as device 3.
        u32 device_index;
        bool display;
        // A mismatch gives 0 even when earlier devices matched, as in the fourth row.
        u32 count;
        std::vector<POSTED> messages;
    };
    const std::vector<CASE> cases = {
        {"all match, displayed in chain order",
         {},
         DORV_ALGORITHM::ALL_DEVICES,
         true,
         3,
         {{209017, MSG_POST_INFO, display(1, "03A10EFF")},
          {209017, MSG_POST_INFO, display(2, "03B08EFF")},
          {209017, MSG_POST_INFO, display(3, "03C06EFF")}}},
        {"all match, not displayed", {}, DORV_ALGORITHM::ALL_DEVICES, false, 3, {}},
        {"version bits outside the mask match",
         {0x03A10EFFu, 0x73B08EFFu},
         DORV_ALGORITHM::ALL_DEVICES,
         true,
         3,
         {{209017, MSG_POST_INFO, display(1, "03A10EFF")},
          {209017, MSG_POST_INFO, display(2, "73B08EFF")},
          {209017, MSG_POST_INFO, display(3, "03C06EFF")}}},
        {"first mismatch stops the check",
         {0x03A10EFFu, 0x03B09EFFu},
         DORV_ALGORITHM::ALL_DEVICES,
         true,
         0,
         {{209017, MSG_POST_INFO, display(1, "03A10EFF")},
          {209015, MSG_POST_ERROR,
           "Can't configure device. Expected JTAG ID code 0x03B08EFF for device 2, but found JTAG ID code 0x03B09EFF. "
           "Make sure the location of the target device on the circuit board matches the device's location in the "
           "device chain in the Chain Description File (.cdf)."}}},
        {"one device", {}, 2, true, 1, {{209017, MSG_POST_INFO, display(3, "03C06EFF")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MESSAGE_RECORDER recorder;
        RIG rig(c.board_ids);
        // Rows with two board IDs have position 1 passed over while opening, so that a differing
        // code is met by read_idcode and not already by lock_devices.
        ASSERT_TRUE(rig.lock_all(c.board_ids.size() > 1 ? std::optional<u32>(1) : std::nullopt));
        recorder.clear();
        rig.board.log().clear();
        EXPECT_EQ(rig.algorithm->read_idcode(c.device_index, c.display, true), c.count);
        EXPECT_EQ(posted(recorder), c.messages);
        // One IDCODE instruction scan and one flush.
        EXPECT_EQ(rig.board.log().count("scx_flush"), 1u);
    }
}

TEST(JtagAlgorithm, IdcodeCheckFailsOnAClientError)
{
    for (const char* function : {"scx_flush", "scx_access_dr_multiple", "scx_access_ir_multiple"}) {
        SCOPED_TRACE(function);
        MESSAGE_RECORDER recorder;
        RIG rig;
        ASSERT_TRUE(rig.lock_all());
        // Set after lock_all, so the failure hits the ID-code read and not the opening.
        rig.board.faults().fail_call(function, 87);
        EXPECT_EQ(rig.algorithm->read_idcode(DORV_ALGORITHM::ALL_DEVICES, true, true), 0u);
        EXPECT_EQ(recorder.ids(), (std::vector<u32>{209040}));
    }
}

TEST(JtagAlgorithm, SuppressedDisplayStillCounts)
{
    MESSAGE_RECORDER recorder;
    MSG_INDEX::get_default_index().set_suppressed(209017);
    RIG rig;
    ASSERT_TRUE(rig.lock_all());
    // The count tells of matched devices, not of messages shown, so it stays 3.
    EXPECT_EQ(rig.algorithm->read_idcode(DORV_ALGORITHM::ALL_DEVICES, true, true), 3u);
    EXPECT_TRUE(recorder.records().empty());
}
