/*
 * Checks how message objects turn a format and its arguments into text and name, and how ids are
 * suppressed and registered. A MESSAGE_RECORDER made before the post collects what is posted, and
 * the tests read its records afterwards.
 */
#include "base_messages/msg_base.h"
#include "base_messages/msg_id_registrar.h"
#include "base_messages/msg_index.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

TEST(MessageObjects, PlaceholdersFillByNumberNotByPosition)
{
    MESSAGE_RECORDER rec;
    MSG_E m;
    // The number picks the argument: %2 takes the second one, 1A2B3FFF, though it stands first in
    // the text. What follows the slash becomes the name and leaves the text.
    m.fill_args("Expected 0x%2!s! for device %1!d!, found 0x%3!s!/EDORV_X", 3u, "1A2B3FFF", "12345678");
    m.set_id(209015);
    m.post();
    ASSERT_EQ(rec.records().size(), 1u);
    const auto r = rec.records()[0];
    EXPECT_EQ(r.id, 209015u);
    EXPECT_EQ(r.type, MSG_POST_ERROR);
    EXPECT_EQ(r.text, "Expected 0x1A2B3FFF for device 3, found 0x12345678");
    EXPECT_EQ(r.name, "EDORV_X");
}

TEST(MessageObjects, SlashesInArgumentsStayInTheText)
{
    MESSAGE_RECORDER rec;
    MSG_W m;
    // Cutting the filled text at its first slash would leave only "File ", so slashes from
    // arguments must not count as the separator. Using %2 twice repeats the same argument.
    m.fill_args("File %1!s! used twice, %2!d! and %2!d!/WDORV_Y", "/tmp/a/b.sof", 7u);
    m.post();
    EXPECT_EQ(rec.records().at(0).text, "File /tmp/a/b.sof used twice, 7 and 7");
    EXPECT_EQ(rec.records().at(0).name, "WDORV_Y");
}

TEST(MessageObjects, NegativeCodesPrintSigned)
{
    MSG_E m;
    // The argument is 0xFFFFFFFF as a u32; the d conversion reads it as signed.
    m.fill_args("code %1!d!/E", static_cast<u32>(-1));
    EXPECT_EQ(m.get_text(), "code -1");
}

TEST(MessageObjects, NullMessagesPostNothing)
{
    MESSAGE_RECORDER rec;
    MSG_I_NULL i;
    MSG_W_NULL w;
    i.post();
    w.post();
    EXPECT_TRUE(rec.records().empty());
}

TEST(MessageIndex, SuppressionIsPerId)
{
    MESSAGE_RECORDER rec;
    auto& index = MSG_INDEX::get_default_index();
    index.set_suppressed(209033);
    EXPECT_TRUE(index.is_suppressed(209033));
    EXPECT_FALSE(index.is_suppressed(209034));
}

TEST(MessageRegistrar, HoldsIdsForItsLifetime)
{
    // The two arrays run in parallel: the second id, 900002, gets the second kind, a warning.
    const u32 ids[] = {900001, 900002};
    const MSG_POST_TYPE kinds[] = {MSG_POST_ERROR, MSG_POST_WARNING};
    {
        MSG_ID_REGISTRAR r(ids, kinds, 2);
        EXPECT_EQ(MSG_ID_REGISTRAR::registered_kind(900002), MSG_POST_WARNING);
    }
    EXPECT_FALSE(MSG_ID_REGISTRAR::registered_kind(900002).has_value());
}

TEST(InternalError, TestHandlerThrowsWithTheExpression)
{
    MESSAGE_RECORDER rec;
    try {
        MSG_INTERNAL_ERROR::report("family mask is not set", "DORV", "dorv_algorithm", 42);
        // Reached only if report returns instead of throwing.
        FAIL();
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "family mask is not set");
        EXPECT_EQ(e.tag, "DORV");
    }
}
