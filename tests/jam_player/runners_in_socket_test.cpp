// In-socket programming through the player: the programming adapter is set up for the
// seated device before the player locks its chain; a failed set-up ends the road with
// the socket's message and the player's chain given back.
#include "jbc_builder.h"
#include "support/adapter_data_file.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"

#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_runners.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/vb_board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using ::testing::ElementsAre;

namespace {

// A CPLD adapter: JTAG on channels 0..3, NTPW on 4; the device answers on socket
// pins 1..9 (pin 24 senses it the right way round).
const char* const DATA = R"(adapter 3 CPLD
kind 0
groups 8
pin tck 1 0
pin tdi 2 1
pin tdo 3 2
pin tms 4 3
pin NTPW 5 4
device 1153
p2c 1153 VCC=6 GND=7 VCCIO=9
end
)";
const std::vector<u32> LEADS = {1, 2, 3, 4, 5, 6, 7, 9, 24};

int g_done = 0;
void on_done(std::vector<PGM_CHAIN_ELEMENT*>) { ++g_done; }

class IN_SOCKET_PLAYER : public ::testing::Test {
protected:
    void SetUp() override
    {
        jam_runners_reset_for_tests();
        g_done = 0;
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("ZLE-G32");
        ASSERT_NE(device, nullptr);
        board.add_basic_device("ZLE-G32", device->ir_length(), device->jtag_info().first_idcode());
        ASSERT_TRUE(programmer.set_hardware(41));
        programmer.set_programming_done_device_chain_callback(&on_done);
        give_program(*chain[0]);
    }

    static void give_program(PGM_CHAIN_ELEMENT& element)
    {
        const std::vector<u8> image = jbc_assemble(".format 1\nPSHL 0\nEXIT\n");
        auto bitfield = std::make_unique<PGMIO_BITFIELD>("design.jbc");
        bitfield->set_data(image, static_cast<u64>(image.size()) * 8);
        bitfield->set_option(PGMIO_BITFIELD::OPT_JAM_DEVICE_TYPE, 4);
        element.set_bitfield(std::move(bitfield));
        element.m_file_path = FIO_PATH("/tmp/design.jbc");
        element.set_operation_mask(PGM_OP_PROGRAM);
    }

    // Index in the board's log of the first call of a function (size when none).
    size_t first(const std::string& function, const std::string& text = {})
    {
        const auto& entries = board.log().entries();
        auto it = std::find_if(entries.begin(), entries.end(), [&](const SCX_LOG_ENTRY& e) {
            return e.function == function && (text.empty() || e.text == text);
        });
        return static_cast<size_t>(it - entries.begin());
    }
    size_t last(const std::string& function)
    {
        const auto& entries = board.log().entries();
        for (size_t i = entries.size(); i-- > 0;)
            if (entries[i].function == function)
                return i;
        return entries.size();
    }

    ADAPTER_DATA_FILE data{DATA};
    MESSAGE_RECORDER recorder;
    VB_BOARD board;
    VB_SOCKET_ADAPTER adapter{board, 3, 32};
    SCX_HARDWARE_REGISTRATION hardware{41, "Socket Programmer [USB-2]", board, SCX_FEATURE_SOCKET_PROGRAMMER};
    DORV_PROGRAMMER programmer;
    PGM_CHAIN chain{"ZLE-G32"};
};

}  // namespace

TEST_F(IN_SOCKET_PLAYER, TheSeatedDeviceIsSetUpBeforeThePlayerRuns)
{
    adapter.seat(LEADS);
    EXPECT_TRUE(programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr));

    EXPECT_THAT(posted_between_start_and_end(recorder),
                ElementsAre(POSTED{209011, MSG_POST_INFO, "Successfully performed operation(s)"}));
    // The pin-continuity set-up: socket checked, powered, NTPW driven, ended by a wait.
    const auto settings = adapter.settings();
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.front(), "C=0x10203");
    EXPECT_THAT(settings, ::testing::Contains("j=0x401"));
    EXPECT_EQ(settings.back(), "y=0x3E8");
    EXPECT_TRUE(adapter.powered());
    EXPECT_LT(last("scx_set_parameter"), first("scx_lock"));
    EXPECT_EQ(g_done, 1);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

TEST_F(IN_SOCKET_PLAYER, AFailedSetUpEndsTheRoadBeforeThePlayerLocksItsChain)
{
    // empty socket
    EXPECT_FALSE(programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr));
    EXPECT_THAT(posted_between_start_and_end(recorder),
                ElementsAre(POSTED{209050, MSG_POST_ERROR, "Socket must contain device"}));
    EXPECT_EQ(board.log().count("scx_lock"), 0u);
    EXPECT_FALSE(adapter.powered());
    EXPECT_EQ(g_done, 1);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();

    // A client error while the chain is locked for the set-up.
    adapter.seat(LEADS);
    recorder.clear();
    board.faults().fail_call("scx_set_parameter", 86, 1, {}, -1, "C");
    EXPECT_FALSE(programmer.engage(PGM_IN_SOCKET, chain.get(), false, nullptr));
    EXPECT_TRUE(posted_between_start_and_end(recorder).empty());
    EXPECT_EQ(board.log().count("scx_lock"), 0u);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

TEST_F(IN_SOCKET_PLAYER, JtagModeAndDevicesWithoutPinTablesLeaveTheAdapterAlone)
{
    adapter.seat(LEADS);
    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    EXPECT_TRUE(adapter.events().empty());

    // A device that never sits in a socket has no pin tables: the player runs as in
    // JTAG mode.
    PGM_CHAIN other{"ZLV-V24"};
    give_program(*other[0]);
    EXPECT_TRUE(programmer.engage(PGM_IN_SOCKET, other.get(), false, nullptr));
    EXPECT_TRUE(adapter.events().empty());
}
