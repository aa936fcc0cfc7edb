// dorv_check_for_p1_device against boards whose devices answer the probe's pattern.
#include "engine/dorv_entry_functions.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr u32 PROBE_REGISTER_BITS = 1317;
constexpr u32 HARDWARE_ID = 7401;
constexpr u32 PRODUCTION_IDCODE = 0x0A740EFFu;

// The production device of type 1159 and its early silicon, from the device table.
struct PROBE_DEVICES {
    // The two records are found by different keys, one by type code and one by part name. The
    // tests compare these pointers with the chain's, so a relabelled element must hold the very
    // record from the table and not an equal copy.
    const PGM_DEVICE* production = PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER{DORV_P1_DEVICE_TYPE_CODE});
    const PGM_DEVICE* early = PGM_DEVICE_INDEX::lookup_device(DORV_P1_EARLY_PART_NAME);
};

// One position of a test board.
struct POSITION {
    bool type_1159;            // the element's device is of the probed type
    u32 register_bits;         // length of the register instruction 5 selects (0: BYPASS)
};

}  // namespace

// Builds the board and the chain from the same list of positions, runs the probe once, then checks
// each element's record and name and the DR scans in the board's log.
TEST(EntryProbe, MatchingDevicesGetTheEarlyRecordOthersStayAsTheyAre)
{
    PROBE_DEVICES devices;
    ASSERT_NE(devices.production, nullptr);
    ASSERT_NE(devices.early, nullptr);
    struct CASE {
        const char* name;
        std::vector<POSITION> positions;
        std::vector<bool> relabelled;
    };
    // The register length must match exactly: 1316 and 1318 bits both leave the record alone. In
    // the last case the middle device has 1309 bits, so it is scanned but stays as it is, while
    // its neighbours change.
    const CASE cases[] = {
        {"one device", {{true, PROBE_REGISTER_BITS}}, {true}},
        {"one device, other length", {{true, PROBE_REGISTER_BITS - 1}}, {false}},
        {"one device, longer register", {{true, PROBE_REGISTER_BITS + 1}}, {false}},
        {"another type with the register is not probed", {{false, PROBE_REGISTER_BITS}}, {false}},
        {"middle of three", {{false, 0}, {true, PROBE_REGISTER_BITS}, {false, 0}}, {false, true, false}},
        {"first and last of three",
         {{true, PROBE_REGISTER_BITS}, {true, PROBE_REGISTER_BITS - 8}, {true, PROBE_REGISTER_BITS}},
         {true, false, true}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        VB_BOARD board;
        PGM_CHAIN chain;
        for (const POSITION& p : c.positions) {
            // Board device and chain element are added in the same pass, so index i means the same
            // position in both. The probed type has a 10-bit instruction register, the other one 8
            // bits.
            auto& device = board.add_basic_device(p.type_1159 ? "ZLV-V40" : "GEN-X8", p.type_1159 ? 10 : 8,
                                                  p.type_1159 ? PRODUCTION_IDCODE : 0x0E008EFFu);
            if (p.register_bits != 0)
                device.add_register(5, p.register_bits);
            chain.add(p.type_1159 ? devices.production : PGM_DEVICE_INDEX::lookup_device("GEN-X8"));
        }
        SCX_HARDWARE_REGISTRATION hw(HARDWARE_ID, "USB-Vextor [USB-0]", board);
        MESSAGE_RECORDER recorder;
        EXPECT_TRUE(dorv_check_for_p1_device(hw.chain(), chain.get()));
        // The probe reports through its return value and the changed records; it posts no message,
        // whether or not a device matches.
        EXPECT_TRUE(recorder.records().empty());
        for (u32 i = 0; i < chain.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.relabelled[i]) {
                EXPECT_EQ(chain[i]->get_device(), devices.early);
                // The new record comes with a display name. An empty name in the other branch
                // shows that the element was left alone.
                EXPECT_EQ(chain[i]->get_user_display_name(), "ZLV-V40E-ES");
            } else {
                EXPECT_NE(chain[i]->get_device(), devices.early);
                EXPECT_EQ(chain[i]->get_user_display_name(), "");
            }
        }
        // Every probed device saw instruction 5 and one scan of 4791 bits plus the devices behind it.
        const auto scans = board.log().calls("scx_access_dr");
        // Counts the probed positions seen so far, which is also the index of their scan in the
        // log, since scans are made in chain order.
        u32 probed = 0;
        for (u32 i = 0; i < chain.size(); ++i)
            if (c.positions[i].type_1159) {
                // Stops the test before a missing scan would be read past the end of the list.
                ASSERT_LT(probed, scans.size());
                // Each device behind the probed one adds one BYPASS bit. With three probed devices
                // the scans are 4791 + 2 = 4793, then 4792, then 4791 bits; for the middle of
                // three alone it is 4792.
                EXPECT_EQ(scans[probed]->args.at(0), 4791u + (chain.size() - i - 1));
                ++probed;
            }
        // Equal counts mean that devices of another type were not scanned, even the one that has
        // the register.
        EXPECT_EQ(scans.size(), probed);
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

// Each case puts one fault on a board with two matching devices, then checks the result, how far
// the relabelling got, and that no session stays open.
TEST(EntryProbe, ClientErrorsGiveFalseAndReleaseEverything)
{
    PROBE_DEVICES devices;
    struct CASE {
        const char* name;
        std::function<void(VB_BOARD&)> fault;
        bool first_relabelled;
    };
    // The last argument of fail_call picks which call fails, so 2 lets the first device through. A
    // failed second open leaves the first record unchanged, so both opens come before any
    // relabelling. A failed second lock or scan comes after the first device was relabelled, and
    // that change is kept although the call gives false.
    const CASE cases[] = {
        {"chain lock held elsewhere", [](VB_BOARD& b) { b.faults().hold_chain_lock("Other App"); }, false},
        {"open of the second device fails", [](VB_BOARD& b) { b.faults().fail_call("scx_open_device", 38, 2); }, false},
        {"device lock of the second fails", [](VB_BOARD& b) { b.faults().fail_call("scx_lock", 43, 2); }, true},
        {"second DR scan fails", [](VB_BOARD& b) { b.faults().fail_call("scx_access_dr", 89, 2); }, true},
        {"chain not scanned yet is scanned first", [](VB_BOARD& b) { b.faults().set_chain_unscanned(true); }, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        VB_BOARD board;
        PGM_CHAIN chain;
        for (int i = 0; i < 2; ++i) {
            board.add_basic_device("ZLV-V40", 10, PRODUCTION_IDCODE).add_register(5, PROBE_REGISTER_BITS);
            chain.add(devices.production);
        }
        SCX_HARDWARE_REGISTRATION hw(HARDWARE_ID, "USB-Vextor [USB-0]", board);
        c.fault(board);
        MESSAGE_RECORDER recorder;
        // The expected result is taken from the case's name: the last name contains "not scanned"
        // and is the one expected to succeed. Rewording that name changes the expectation.
        const bool expect_ok = std::string(c.name).find("not scanned") != std::string::npos;
        EXPECT_EQ(dorv_check_for_p1_device(hw.chain(), chain.get()), expect_ok);
        EXPECT_TRUE(recorder.records().empty());
        // Compares two booleans, so one line covers both the cases that relabel the first device
        // and those that do not.
        EXPECT_EQ(chain[0]->get_device() == devices.early, c.first_relabelled);
        // The lock held for the other application is a session of its own, so it is dropped before
        // the board is checked for leftovers.
        board.faults().release_holds();
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
    // A chain position outside the chain is refused without a scan.
    VB_BOARD board;
    board.add_basic_device("ZLV-V40", 10, PRODUCTION_IDCODE).add_register(5, PROBE_REGISTER_BITS);
    PGM_CHAIN chain;
    // The board has one device, so position 3 points past its end. Apart from that the device
    // would match, which leaves the position as the reason for the refusal.
    chain.add(devices.production)->m_chain_position = 3;
    SCX_HARDWARE_REGISTRATION hw(HARDWARE_ID, "USB-Vextor [USB-0]", board);
    EXPECT_FALSE(dorv_check_for_p1_device(hw.chain(), chain.get()));
    EXPECT_EQ(board.log().count("scx_access_dr"), 0u);
    // A null chain is refused with false as well.
    EXPECT_FALSE(dorv_check_for_p1_device(hw.chain(), nullptr));
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}
