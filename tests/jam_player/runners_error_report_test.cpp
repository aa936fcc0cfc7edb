// The error report of a failed run by player status: one text per status, the same
// message for each.
#include "support/message_recorder.h"

#include "jam_player/dorv_jbi_error_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RunnersErrorReport, EachStatusPostsItsTextAsAProcessingError)
{
    const std::vector<std::pair<i32, std::string>> cases = {
        {1, "Out of memory"},
        {2, "File I/O error"},
        {3, "Unknown error"},
        {4, "Unexpected end of file"},
        {5, "Undefined symbolic name"},
        {6, "Unknown error"},
        {7, "Integer overflow"},
        {8, "Division by zero"},
        {9, "CRC mismatch"},
        {10, "Internal error"},
        {11, "Bounds error"},
        {18, "Unrecognized vector signal name"},
        {19, "Processing cancelled"},
        {20, "Stack error"},
        {21, "Illegal instruction code"},
        {24, "ACTION statement not found"},
        {25, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(status);
        MESSAGE_RECORDER messages;
        // The exit code does not matter once the status is not 0.
        report_jam_error(nullptr, status, 6);
        const auto records = messages.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].id, 209004u);
        EXPECT_EQ(records[0].type, MSG_POST_ERROR);
        EXPECT_EQ(records[0].text, "Programming error: " + text);
    }
}

}  // namespace
