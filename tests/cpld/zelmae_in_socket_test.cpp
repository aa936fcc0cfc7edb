// A ZELMAE CPLD seated in a programming adapter (mode 1): the socket programmer's
// hardware request sets the adapter up, then the device is programmed over the
// socket's JTAG pins as in mode 2.
#include "cpld_rig.h"
#include "support/adapter_data_file.h"

#include "virtual_board/models/socket_adapter_model.h"

#include <gtest/gtest.h>

namespace {

const char* const DATA = R"(adapter 5 CPLD-44
kind 122
groups 8
pin tck 1 0
pin tdi 2 1
pin tdo 3 2
pin tms 4 3
pin NTPW 5 4
device 1152
p2c 1152 VCC=6 GND=7 VCCIO=9
end
)";
// The device's leads, pin 24 sensing it the right way round.
const std::vector<u32> LEADS = {1, 2, 3, 4, 5, 6, 7, 9, 24};

}  // namespace

TEST(ZelmaeInSocket, TheSeatedDeviceIsSetUpThenProgrammedOverItsJtagPins)
{
    ADAPTER_DATA_FILE data(DATA);
    CPLD_RIG rig;
    VB_SOCKET_ADAPTER adapter(rig.board, 5, 32);
    adapter.seat(LEADS);
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    rig.write_file(0, 9, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
    rig.set_mode(PGM_IN_SOCKET);

    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (std::vector<std::string>{"Device 1 silicon ID is ZLE-C28  (C28046)", "Programming device 1",
                                        "Performing verification on device(s)",
                                        "Successfully performed operation(s)"}));
    const PGMIO_ZELMAE_INFO& info = rig.zelmae_info(0);
    for (u32 a = 2; a < info.addresses; ++a)
        EXPECT_EQ(model.raw(a), rig.zelmae_register(0, rig.zelmae_file_words(0, a))) << "address " << a;
    // The family set-up ran: reset, identification, socket powered and NTPW driven.
    const auto settings = adapter.settings();
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.front(), "E=0xFF");
    EXPECT_NE(std::find(settings.begin(), settings.end(), "j=0x401"), settings.end());
    EXPECT_TRUE(adapter.powered());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(ZelmaeInSocket, AnEmptySocketFailsBeforeAnyScan)
{
    ADAPTER_DATA_FILE data(DATA);
    CPLD_RIG rig;
    VB_SOCKET_ADAPTER adapter(rig.board, 5, 32);
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    rig.write_file(0, 9, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
    rig.set_mode(PGM_IN_SOCKET);

    EXPECT_FALSE(rig.engage());
    const auto texts = rig.texts_between();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Socket must contain device");
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_EQ(rig.calls("scx_access_dr"), 0u);
    EXPECT_EQ(model.erases(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}
