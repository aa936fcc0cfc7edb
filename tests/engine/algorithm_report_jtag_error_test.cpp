// Every JTAG-client error code posts its user message, once.
#include "framework_test_support.h"

using namespace framework_test;

namespace {

// An empty list of messages means that the code must be passed over in silence.
struct CODE_CASE {
    SCX_ERROR code;
    std::vector<POSTED> expected;
};

}  // namespace

TEST(ReportJtagError, EachCodePostsItsMessage)
{
    // Codes 0 and 80 post nothing, and codes 36 and 88 share one message. Code 82 is the single
    // one posted as information instead of an error. A code without its own text, such as 38 or
    // 91, falls through to 209053 with the number in it, and -1 shows that the number is printed
    // with its sign.
    const std::vector<CODE_CASE> cases = {
        {0, {}},
        {80, {}},
        {2, {{209052, MSG_POST_ERROR, "Device not responding"}}},
        {32, {{209036, MSG_POST_ERROR, "Unknown hardware detected"}}},
        {36, {{209035, MSG_POST_ERROR, "Device chain in use"}}},
        {88, {{209035, MSG_POST_ERROR, "Device chain in use"}}},
        {81, {{209034, MSG_POST_ERROR, "Can't find JTAG Server"}}},
        {82, {{209033, MSG_POST_INFO, "JTAG Server not running"}}},
        {83, {{209032, MSG_POST_ERROR, "JTAG Server out of memory"}}},
        {85, {{209041, MSG_POST_ERROR, "Selected port is busy"}}},
        {86, {{209037, MSG_POST_ERROR, "JTAG Server can't access selected programming hardware"}}},
        {87, {{209040, MSG_POST_ERROR, "Can't access JTAG chain"}}},
        {90, {{11098, MSG_POST_ERROR, "Selected on-board programming hardware is disabled"}}},
        {38, {{209053, MSG_POST_ERROR, "Unexpected error in JTAG server -- error code 38"}}},
        {47, {{209053, MSG_POST_ERROR, "Unexpected error in JTAG server -- error code 47"}}},
        {1, {{209053, MSG_POST_ERROR, "Unexpected error in JTAG server -- error code 1"}}},
        {91, {{209053, MSG_POST_ERROR, "Unexpected error in JTAG server -- error code 91"}}},
        {-1, {{209053, MSG_POST_ERROR, "Unexpected error in JTAG server -- error code -1"}}},
    };
    for (const auto& c : cases) {
        MESSAGE_RECORDER recorder;
        DORV_ALGORITHM::report_jtag_error(c.code);
        EXPECT_EQ(posted(recorder), c.expected) << "code " << c.code;
    }
}

TEST(ReportJtagError, DeviceInUseNamesTheApplicationTheClientReports)
{
    VB_BOARD board;
    board.add_basic_device("ONE", 8, 0x0E008EFFu);
    SCX_HARDWARE_REGISTRATION hw(3, "USB-Vextor [USB-0]", board);
    for (SCX_ERROR code : {43, 50}) {
        MESSAGE_RECORDER recorder;
        // The client's last error carries the name of the application holding the device.
        board.faults().fail_call("scx_lock_chain", code, 1, "Other App");
        // The call has to fail first, because report_jtag_error receives nothing but the code. The
        // application's name comes from the error text that the client kept from this call.
        ASSERT_EQ(scx_lock_chain(hw.chain(), 0), code);
        DORV_ALGORITHM::report_jtag_error(code);
        EXPECT_EQ(posted(recorder),
                  (std::vector<POSTED>{{209042, MSG_POST_ERROR, "Application Other App is using the target device"}}))
            << "code " << code;
    }
}

TEST(ReportJtagError, SuppressedServerMessagePostsNothing)
{
    MESSAGE_RECORDER recorder;
    // Code 82 leads to an information message, so suppressing its number silences it. The second
    // half suppresses the number that code 36 leads to, and that error is posted all the same.
    MSG_INDEX::get_default_index().set_suppressed(209033);
    DORV_ALGORITHM::report_jtag_error(82);
    EXPECT_TRUE(recorder.records().empty());
    // Errors are never suppressed.
    MSG_INDEX::get_default_index().set_suppressed(209035);
    DORV_ALGORITHM::report_jtag_error(36);
    EXPECT_EQ(recorder.ids(), (std::vector<u32>{209035}));
}
