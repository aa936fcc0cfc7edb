// The hardware request of a socket programmer: the adapter mappings tried from the
// last to the first through the family set-ups, and the chain check after a set-up.
#include "framework_test_support.h"

#include <algorithm>

using namespace framework_test;

namespace {

// The set-up is installed as a plain function, so its input and its record have to be globals.
std::vector<u32> g_tried;           // mapping indices handed to the set-up
std::vector<u32> g_succeeding;      // indices whose set-up succeeds

bool recording_setup(DORV_ALGORITHM&, PGM_CHAIN_ELEMENT& element, const PGMIO_ADAPTER_PIN_TABLE&)
{
    // The index is read from the element, so the engine must have selected the mapping before it
    // calls the set-up. An index chosen too late would show up in g_tried.
    const u32 index = element.get_adapter_mapping_index();
    g_tried.push_back(index);
    return std::find(g_succeeding.begin(), g_succeeding.end(), index) != g_succeeding.end();
}

// Installs a set-up for the length of a test and puts the previous one back at the end, since the
// hook is static and shared by all algorithms. It clears the record of tried indices but leaves
// g_succeeding to the test.
struct SETUP_INSTALLED {
    DORV_ALGORITHM::SOCKET_ADAPTER_SETUP previous;
    explicit SETUP_INSTALLED(DORV_ALGORITHM::SOCKET_ADAPTER_SETUP setup)
        : previous(DORV_ALGORITHM::set_socket_adapter_setup(setup))
    {
        g_tried.clear();
    }
    ~SETUP_INSTALLED() { DORV_ALGORITHM::set_socket_adapter_setup(previous); }
};

}  // namespace

TEST(SocketAdapter, MappingsAreTriedFromTheLastAndTheChainCheckedAfterASetUp)
{
    struct CASE {
        const char* what;
        const char* device;
        u32 mappings;
        std::vector<u32> succeeding;
        bool board_matches;
        bool result;
        std::vector<u32> tried;
        std::vector<u32> messages;
    };
    // With three mappings and only index 1 succeeding, 2 is tried and fails, 1 succeeds and passes
    // the chain check, and 0 is left untried. When every set-up succeeds but the board is wrong, 2
    // and 1 fail the check in silence and only 0, the last candidate, posts 209015. A fixed
    // mapping 1 with a single mapping present never reaches the set-up.
    const std::vector<CASE> cases = {
        {"first set-up that succeeds", "GEN-X8", 3, {1}, true, true, {2, 1}, {}},
        {"chain check reports only for the last candidate", "GEN-X8", 3, {0, 1, 2}, false, false, {2, 1, 0},
         {209015}},
        {"no set-up succeeds", "GEN-X8", 2, {}, true, false, {1, 0}, {}},
        {"fixed mapping 1 the element does not have", "ZLA-B64", 1, {0, 1}, true, false, {}, {}},
        {"fixed mapping 1", "ZLA-B64", 3, {1}, false, true, {1}, {}},  // no chain check for this family
        {"fixed mapping 0", "ZLS-S32", 2, {0}, false, true, {0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SETUP_INSTALLED installed(&recording_setup);
        g_succeeding = c.succeeding;
        MESSAGE_RECORDER recorder;
        VB_BOARD board;
        const PGM_DEVICE* described = PGM_DEVICE_INDEX::lookup_device(c.device);
        ASSERT_NE(described, nullptr);
        // The instruction register length is right in both variants, so a board that does not
        // match differs by its ID code alone.
        board.add_basic_device(c.device, described->ir_length(),
                               c.board_matches ? described->jtag_info().first_idcode() : 0x0EEEEEFFu);
        SCX_HARDWARE_REGISTRATION hw(21, "Socket Programmer [USB-3]", board, SCX_FEATURE_SOCKET_PROGRAMMER);
        DORV_PROGRAMMER programmer;
        ASSERT_TRUE(programmer.set_hardware(21));
        TEST_CHAIN chain;
        chain.add(described, PGM_OP_PROGRAM);
        for (u32 i = 0; i < c.mappings; ++i)
            chain[0]->runtime_info().adapter_mappings.push_back(
                PGMIO_ADAPTER_PIN_TABLE({u16(i), 0, 7}, described->jtag_info().first_idcode(), 0xFFFFFFFFu));
        DORV_JTAG_CHAIN jc(chain.elements());
        TEST_JTAG_ALGORITHM algorithm(&programmer, &jc, programmer.get_chain_id());

        EXPECT_EQ(algorithm.request_hardware(), c.result);
        EXPECT_EQ(g_tried, c.tried);
        EXPECT_EQ(recorder.ids(), c.messages);
        // Only a successful request is released here. After a failed one the board must already be
        // idle, however many mappings were tried.
        if (c.result)
            algorithm.release_hardware();
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

TEST(SocketAdapter, AdapterOnlyDeviceThatCannotBeScannedIsNotReported)
{
    SETUP_INSTALLED installed(nullptr);
    MESSAGE_RECORDER recorder;
    VB_BOARD board;
    board.add_basic_device("VQ2-C64", 10, std::nullopt);
    SCX_HARDWARE_REGISTRATION hw(22, "USB-Vextor [USB-0]", board);
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(22));
    TEST_CHAIN chain;
    chain.add(PGM_DEVICE_INDEX::lookup_device("VQ2-C64"), PGM_OP_PROGRAM);
    // Two entries make both index 1 and index 0 valid for the loop below.
    chain[0]->runtime_info().adapter_mappings.resize(2);
    DORV_JTAG_CHAIN jc(chain.elements());
    TEST_JTAG_ALGORITHM algorithm(&programmer, &jc, programmer.get_chain_id());

    for (u32 mapping : {1u, 0u}) {
        SCOPED_TRACE(mapping);
        recorder.clear();
        chain[0]->set_adapter_mapping_index(mapping);
        // Set again in each pass so that both mappings meet the same failed read and differ only
        // in whether it is reported.
        board.faults().fail_call("scx_read_device_chain", 87);
        EXPECT_FALSE(algorithm.check_device_chain(true));
        // Only the device that sits alone in its adapter (mapping 1) goes unreported.
        EXPECT_EQ(recorder.ids(), mapping == 1 ? std::vector<u32>{} : std::vector<u32>{209040});
    }
}
