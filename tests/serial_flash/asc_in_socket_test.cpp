// A serial configuration device on a socket programmer in mode 1: the socket
// programmer's hardware request sets the adapter up before the active-serial steps;
// a set-up that fails ends the run before any pin is taken or any byte written.
#include "asc_rig.h"
#include "support/adapter_data_file.h"

#include "virtual_board/models/socket_adapter_model.h"

#include <gmock/gmock.h>

#include <functional>

namespace {

// Both tests run the same path: adapter data is supplied, a rig with the socket programmer feature
// gets an adapter model on its board, a file is set and `engage(PGM_IN_SOCKET)` is called. The
// first test seats the device and follows the run through messages, flash contents and adapter
// settings. The second disturbs one condition per case and expects the run to stop during set-up.
// The adapter model has to be arranged before `engage`, which is when the socket is examined.
constexpr u64 MBIT = 1024 * 1024 / 8;

// The last number on a `pin` line reappears as the high byte of the adapter settings: NWP with 2
// gives `j=0x201` and `i=0x200`, NHOLD with 3 gives `j=0x301` and `i=0x300`, and NCS with 0 gives
// `j=1` and `i=1`.
const char* const DATA = R"(adapter 6 ASC-8
groups 8
pin NCS 1 0
pin DATA 2 1
pin NWP 3 2
pin NHOLD 7 3
pin DCLK 6 4
device 1180
p2c 1180 VCC=8 GND=4 ASDI=5
end
)";

// The device's leads on the socket.
const std::vector<u32> LEADS = {1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

using ::testing::ElementsAre;

TEST_F(ASC_TEST, OnASocketProgrammerTheAdapterIsSetUpBeforeTheFlashIsProgrammed)
{
    ADAPTER_DATA_FILE data(DATA);
    ASC_RIG rig("VANQS16", "ASC-S16", SCX_FEATURE_SOCKET_PROGRAMMER);
    // The 6 has to agree with `adapter 6` in DATA; the unknown adapter case below uses 60, which
    // DATA does not list.
    VB_SOCKET_ADAPTER adapter(rig.board, 6, 16);
    adapter.seat(LEADS);
    const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 3000, 8);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S16", PGM_OP_PROGRAM | PGM_OP_VERIFY, image)));

    EXPECT_TRUE(rig.engage(PGM_IN_SOCKET));
    EXPECT_THAT(rig.texts(), ElementsAre("Device 1 silicon ID is 0x14", "Erasing ASP configuration device(s)",
                                         "Programming device 1", "Performing verification on device 1",
                                         "Device 1 silicon ID is 0x14", "Successfully performed operation(s)"));
    // The whole image is compared, so the 0xFF bytes after the 3000 used ones must have stayed
    // erased too.
    EXPECT_EQ(rig.read_back(image.size()), image);
    // The serial configuration set-up: NWP and NHOLD driven high then released, NCS high.
    const auto settings = adapter.settings();
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.front(), "E=0xFF");
    EXPECT_EQ(std::vector<std::string>(settings.end() - 7, settings.end()),
              (std::vector<std::string>{"j=0x201", "i=0x200", "j=0x301", "i=0x300", "j=1", "i=1", "y=0x2710"}));
    EXPECT_TRUE(rig.cable_released());
    // Equal counts mean that each taking of the pins was matched by a release.
    EXPECT_EQ(rig.port->takes(), rig.port->releases());
}

TEST_F(ASC_TEST, OnASocketProgrammerAFailedSetUpFailsCleanly)
{
    struct CASE {
        const char* name;
        // Called once the adapter is on the board and before the file is set. Seating is left to
        // each case, so doing nothing is enough to get an empty socket.
        std::function<void(ASC_RIG&, VB_SOCKET_ADAPTER&)> arrange;
        std::vector<std::string> expected;
    };
    const std::vector<CASE> cases = {
        {"empty socket", [](ASC_RIG&, VB_SOCKET_ADAPTER&) {}, {"Socket must contain device", "Operation failed"}},
        {"an open lead", [](ASC_RIG&, VB_SOCKET_ADAPTER& a) { a.seat(LEADS); a.open_pin(5); },
         {"Device has pin continuity failure", "Operation failed"}},
        {"unknown adapter", [](ASC_RIG&, VB_SOCKET_ADAPTER& a) { a.seat(LEADS); a.set_adapter_id(60); },
         {"Adapter not recognized", "Operation failed"}},
        {"client error at a pin level",
         [](ASC_RIG& r, VB_SOCKET_ADAPTER& a) {
             // The device is seated properly here, so the run gets as far as setting pin levels
             // through `j`. A client error there adds no message of its own, only the closing
             // "Operation failed".
             a.seat(LEADS);
             r.board.faults().fail_call("scx_set_parameter", 86, 2, {}, -1, "j");
         },
         {"Operation failed"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ADAPTER_DATA_FILE data(DATA);
        ASC_RIG rig("VANQS16", "ASC-S16", SCX_FEATURE_SOCKET_PROGRAMMER);
        VB_SOCKET_ADAPTER adapter(rig.board, 6, 16);
        c.arrange(rig, adapter);
        const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 3000, 9);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S16", PGM_OP_PROGRAM | PGM_OP_VERIFY, image)));
        EXPECT_FALSE(rig.engage(PGM_IN_SOCKET));
        EXPECT_EQ(rig.texts(), c.expected);
        // Success of the release check alone would not prove an early stop, because it also holds
        // after a completed run. Zero page programs and zero takes show that the flash was not
        // programmed and the port's pins were not taken.
        EXPECT_EQ(rig.flash->counters().page_programs, 0u);
        EXPECT_EQ(rig.port->takes(), 0u);
        EXPECT_TRUE(rig.cable_released());
    }
}
