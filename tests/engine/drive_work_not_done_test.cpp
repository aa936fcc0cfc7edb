// Work asked and not done is never a success: whatever family passes over an
// operation an element asked for (it never counted that work, or its block has no
// step for it), the drive fails the operation and names the element, its position
// and the operations left undone. Stand-in families show the rule for any family.
#include "drive_test_support.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;

constexpr u32 NOT_PERFORMED_ID = 209081;

std::vector<std::string> texts(const MESSAGE_RECORDER& recorder)
{
    std::vector<std::string> out;
    for (const std::string& t : recorder.texts())
        if (t.rfind("Started Programmer operation at ", 0) != 0 && t.rfind("Ended Programmer operation at ", 0) != 0)
            out.push_back(t);
    return out;
}

TEST(DriveWorkNotDone, AnOperationNoStepPerformedFailsTheRun)
{
    struct CASE {
        const char* what;
        PGM_PROGRAMMING_MODE mode;
        const char* device;
        const char* family;       // the stand-in family that takes the element
        u32 asked;                // the element's operations
        u32 counted;              // the operations the family counts at the element
        std::vector<std::string> texts;
    };
    const CASE cases[] = {
        {"a family that counts every asked operation", PGM_JTAG, "GRD-M11", "CPLD", PGM_OP_PROGRAM | PGM_OP_VERIFY,
         PGM_OP_PROGRAM | PGM_OP_VERIFY, {"Successfully performed operation(s)"}},
        {"a family that does not count the verify", PGM_JTAG, "GRD-M11", "CPLD", PGM_OP_PROGRAM | PGM_OP_VERIFY,
         PGM_OP_PROGRAM,
         {"Requested operation(s) not performed on device GRD-M11 at position 1: verify", "Operation failed"}},
        {"a family that counts only the program of a blank-check and program", PGM_JTAG, "GRD-M11", "CPLD",
         PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM, PGM_OP_PROGRAM,
         {"Requested operation(s) not performed on device GRD-M11 at position 1: blank-check",
          "Operation failed"}},
        // The socket road of the ZELMS family has an examine step of its own.
        {"an examine in the socket", PGM_IN_SOCKET, "ZLS-S32", "ZELMS", PGM_OP_EXAMINE, PGM_OP_EXAMINE,
         {"Successfully performed operation(s)"}},
        {"a program in the socket", PGM_IN_SOCKET, "ZLS-S32", "ZELMS", PGM_OP_PROGRAM, PGM_OP_PROGRAM,
         {"Successfully performed operation(s)"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        STAND_IN_ENGAGE rig;
        const std::string family = c.family;
        const u32 counted = c.counted;
        rig.script.work_at = [family, counted](const std::string& name, u32 op_mask, u32 dev) -> u32 {
            if (name != family || (dev != DORV_DRIVE_ALL && dev != 0))
                return 0;
            return op_mask == ~0u || (op_mask & counted) != 0 ? 1 : 0;
        };
        ASSERT_TRUE(rig.attach());
        PGM_CHAIN chain{c.device};
        chain[0]->set_operation_mask(c.asked);

        const bool result = rig.programmer.engage(c.mode, chain.get(), false, nullptr);

        EXPECT_EQ(result, c.texts.back() == "Successfully performed operation(s)");
        const std::vector<std::string> all = texts(rig.recorder);
        // Only the end of the run matters here (the stand-ins post nothing of their own).
        ASSERT_GE(all.size(), c.texts.size());
        EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(c.texts.size()), all.end()), c.texts);
        if (!result) {
            const std::vector<POSTED> between = posted_between_start_and_end(rig.recorder);
            ASSERT_GE(between.size(), 2u);
            EXPECT_EQ(between[between.size() - 2].id, NOT_PERFORMED_ID);
            EXPECT_EQ(between[between.size() - 2].type, MSG_POST_ERROR);
        }
    }
}

}  // namespace
