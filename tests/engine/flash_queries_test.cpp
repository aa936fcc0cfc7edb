// The host's flash-loader query on the board's debug hubs, and the generic quad-SPI
// names.
#include "engine/dorv_programmer.h"
#include "hub/hub_test_board.h"
#include "prog_fileio/pgm_chain_element.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"
#include "base_settings/cfg_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// Puts two DORV_PROGRAMMER queries through tables of expected answers. The hub tests build a
// HUB_TEST_BOARD from a node list, point a chain element at a position on it and pass the board's
// name to check_for_jic_ip, then look at the returned node number, the posted messages and what is
// left open. Every board takes the next number from this shared counter, so no two boards here
// have the same hardware id. The name test needs no board.
u32 g_hardware_id = 4900;

struct JIC_CASE {
    const char* what;
    // Nodes in the order they sit on the hub. The first number is the one the query answers with
    // when the node is a loader; a fifth number, given in one row, sets a different maker.
    std::vector<HUB_NODE_SPEC> nodes;
    bool old_ids;
    unsigned answer;
};

}  // namespace

TEST(FlashQueries, CheckForJicIpAnswersTheLoaderNodeOfTheHub)
{
    // Order matters in these rows: node 7 in front of node 4 is passed over and the answer is 4,
    // while a node with maker 0x20 in front of the same node 4 gives 0.
    const std::vector<JIC_CASE> cases = {
        {"node 0 passed over, then 5", {{0, 1, 0, 8}, {5, 1, 0, 8}}, false, 5},
        {"serial flash loader", {{4, 2, 0, 12}}, false, 4},
        {"quad loader 11", {{11, 1, 0, 8}}, false, 11},
        {"quad loader 12 after another maker-110 node", {{36, 1, 0, 4}, {12, 1, 0, 8}}, false, 12},
        {"old loader 6, setting off", {{6, 1, 0, 8}}, false, 0},
        {"old loader 6, setting on", {{6, 1, 0, 8}}, true, 6},
        {"old loader 7 passed over, then 4", {{7, 1, 0, 8}, {4, 1, 0, 8}}, false, 4},
        {"a node of another maker ends the walk", {{9, 1, 0, 8, 0x20}, {4, 1, 0, 8}}, false, 0},
        {"no loader", {{113, 1, 0, 4}}, false, 0},
    };
    for (const JIC_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so the setting switched on for one row does not carry over to
        // the next.
        CFG_SCOPED_RESET settings;
        if (c.old_ids)
            cfg_set_value("pgm_enable_old_pfl_node_id", "on");
        MESSAGE_RECORDER recorder;
        HUB_TEST_BOARD t(c.nodes, g_hardware_id++);
        DORV_PROGRAMMER programmer;
        PGM_CHAIN_ELEMENT element;
        element.m_chain_position = HUB_TEST_BOARD::FPGA_POSITION;
        EXPECT_EQ(programmer.check_for_jic_ip(&element, t.name(), nullptr, nullptr), c.answer);
        // Answer 0 is a normal result here, not an error, so the rows without a loader must stay
        // silent too.
        EXPECT_TRUE(recorder.records().empty());
        expect_nothing_left_open(t);
    }
}

TEST(FlashQueries, CheckForJicIpCachesTheDeviceList)
{
    HUB_TEST_BOARD t({{4, 2, 0, 12}}, g_hardware_id++);
    DORV_PROGRAMMER programmer;
    PGM_CHAIN_ELEMENT element;
    element.m_chain_position = HUB_TEST_BOARD::FPGA_POSITION;
    unsigned long count = 0;
    char** list = nullptr;
    EXPECT_EQ(programmer.check_for_jic_ip(&element, t.name(), &count, &list), 4u);
    ASSERT_EQ(count, 3u);  // dummy positions are not devices
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[HUB_TEST_BOARD::FPGA_POSITION], std::to_string(SLD_DEVICE_ID_BASE + 1).c_str());
    // The cache is used: an entry naming the hub-less first device answers 0.
    std::string first = std::to_string(SLD_DEVICE_ID_BASE);
    // Every entry names the first device, so the same position that gave 4 above now gives 0,
    // which can only come from the list passed in.
    char* fake[] = {first.data(), first.data(), first.data()};
    char** fake_list = fake;
    unsigned long fake_count = 3;
    EXPECT_EQ(programmer.check_for_jic_ip(&element, t.name(), &fake_count, &fake_list), 0u);
    EXPECT_EQ(fake_list, fake);
    // A device without a hub: 0 and no message.
    MESSAGE_RECORDER recorder;
    element.m_chain_position = 0;
    EXPECT_EQ(programmer.check_for_jic_ip(&element, t.name(), &count, &list), 0u);
    EXPECT_TRUE(recorder.records().empty());
    // A position past the device list: 0.
    element.m_chain_position = 7;
    EXPECT_EQ(programmer.check_for_jic_ip(&element, t.name(), nullptr, nullptr), 0u);
    EXPECT_TRUE(recorder.records().empty());
    expect_nothing_left_open(t);
}

TEST(FlashQueries, CheckForJicIpPostsHubErrorsWithTheirCode)
{
    struct CASE {
        const char* function;
        u32 nth;
    };
    for (const CASE& c : {CASE{"scx_read_device_chain", 1}, CASE{"scx_open_device", 1}}) {
        SCOPED_TRACE(c.function);
        MESSAGE_RECORDER recorder;
        HUB_TEST_BOARD t({{4, 2, 0, 12}}, g_hardware_id++);
        DORV_PROGRAMMER programmer;
        PGM_CHAIN_ELEMENT element;
        element.m_chain_position = HUB_TEST_BOARD::FPGA_POSITION;
        t.board.faults().fail_every_call(c.function, SCX_ERR_BAD_CHAIN);
        // Starts at 5 so that the 0 expected below shows the failing query resetting it.
        unsigned long count = 5;
        char** list = nullptr;
        EXPECT_EQ(programmer.check_for_jic_ip(&element, t.name(), &count, &list), 0u);
        // Lifted before the closing check, so that it does not meet the failing call.
        t.board.faults().clear_call_errors();
        EXPECT_THAT(posted(recorder),
                    ElementsAre(POSTED{209053, MSG_POST_ERROR, "Unexpected error in JTAG server -- error code 7"}));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(list, nullptr);
        expect_nothing_left_open(t);
    }
}

TEST(FlashQueries, GenericQspiNames)
{
    DORV_PROGRAMMER programmer;
    // The size in the name is multiplied by the count after the star: 256 with *3 gives 768MB, and
    // 1024 with *2 gives 2048, written as 2GB.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MT25QU01G", "QSPI1GB"},      {"MT25QL512", "QSPI512MB"},   {"S25FL256S*2", "QSPI512MB"},
        {"S25FL128S", "QSPI128MB"},    {"S25FL256S*3", "QSPI768MB"}, {"MX66U2G*2", "QSPI4GB"},
        {"MX25L51245", "QSPI50GB"},    {"VANQQ256", "QSPI256MB"},    {"VANQQL1024*2", "QSPI2GB"},
        {"VANQQ64", "VANQQ64"},        {"VANQQA128", "VANQQA128"},   {"ABC", "ABC"},
        {"N25Q512", "N25Q512"},        {"S25FL064", "S25FL064"},
        // What the loaders can't name comes back unchanged, without ending the process.
        {"S25FL256S*4", "S25FL256S*4"}, {"S25FL256S*0", "S25FL256S*0"}, {"MX25", "MX25"},
        {"MT25Q", "MT25Q"},             {"VANQQL", "VANQQL"},           {"", ""},
    };
    for (const auto& [name, generic] : cases)
        EXPECT_EQ(programmer.get_generic_qspi_name(name), generic) << name;
}
