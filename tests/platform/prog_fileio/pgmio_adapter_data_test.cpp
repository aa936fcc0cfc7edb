// The adapter-data reader and the adapter manager: what a mapping answers, every
// malformed statement refused with its line, and begin/end nesting.
#include "prog_fileio/pgmio_adapter_data_reader.h"
#include "prog_fileio/pgmio_adapter_manager.h"
#include "support/adapter_data_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Used by the reader test and by the manager's nesting test, which both expect adapter 12 with
// kind 122. A pin line gives name, socket pin and channel, so "pin tck 2 0x10" puts tck at socket
// pin 2 on channel 16. Numbers may be decimal or hex, and comments and blank lines are skipped.
const char* const DATA = R"(# two adapters
adapter 12 DIP-8
kind 122
groups 9
pin tck 2 0x10
pin tms 5 3
device 322
device 1152 7
die 40
p2c 322 DATA=1 VCC=7
sdin 322 20:0x3 21:4
rdin 322 22:0xFF00
sco 322 23:1
rdo_sdo 322 24:2
end

adapter 13
end
)";

}  // namespace

TEST(AdapterData, AMappingAnswersWhatItsStatementsSay)
{
    std::vector<PGMIO_ADAPTER_MAPPING> mappings;
    std::string reason;
    ASSERT_TRUE(PGMIO_ADAPTER_DATA_READER::read(DATA, mappings, reason)) << reason;
    ASSERT_EQ(mappings.size(), 2u);
    const PGMIO_ADAPTER_MAPPING& m = mappings[0];
    EXPECT_EQ(m.id(), 12u);
    EXPECT_EQ(m.name(), "DIP-8");
    EXPECT_EQ(m.kind_byte(), 122);
    EXPECT_EQ(m.channel_group_count(), 9);
    EXPECT_EQ(m.get_pin_to_channel("tck"), 0x10);
    EXPECT_EQ(m.get_pin_to_channel("tms"), 3);
    // An unknown pin gives a negative channel, since 0 is a valid one.
    EXPECT_LT(m.get_pin_to_channel("tdi"), 0);
    // The list keeps the order of the pin lines, and its number field is the socket pin, not the
    // channel.
    ASSERT_EQ(m.get_channel_pin_list().size(), 2u);
    EXPECT_EQ(m.get_channel_pin_list()[1].name, "tms");
    EXPECT_EQ(m.get_channel_pin_list()[1].number, 5);
    EXPECT_TRUE(m.is_device_supported(322, 0));
    EXPECT_TRUE(m.is_device_supported(322, 99));  // no second code: any
    EXPECT_TRUE(m.is_device_supported(1152, 7));
    EXPECT_FALSE(m.is_device_supported(1152, 8));
    EXPECT_FALSE(m.is_device_supported(323, 0));
    EXPECT_TRUE(m.is_die_type_supported(40));
    // Device codes and die types are kept apart: 322 is named in a device line and does not count
    // as a die type.
    EXPECT_FALSE(m.is_die_type_supported(322));
    ASSERT_NE(m.get_p2c_list(322), nullptr);
    EXPECT_EQ(m.get_p2c_list(322)->at(1).name, "VCC");
    EXPECT_EQ(m.get_p2c_list(322)->at(1).number, 7);
    // The lists belong to one device code each. A code without the statement gives null even if
    // the adapter supports the device, as with 1152 here.
    EXPECT_EQ(m.get_p2c_list(1152), nullptr);
    ASSERT_NE(m.get_sdin_list(322), nullptr);
    EXPECT_EQ(m.get_sdin_list(322)->at(1).pin, 21);
    EXPECT_EQ(m.get_sdin_list(322)->at(1).mask, 4u);
    EXPECT_EQ(m.get_rdin_list(322)->at(0).mask, 0xFF00u);
    EXPECT_EQ(m.get_sco_list(322)->at(0).pin, 23);
    EXPECT_EQ(m.get_rdo_sdo_list(322)->at(0).pin, 24);
    EXPECT_EQ(m.get_sco_list(323), nullptr);
    EXPECT_EQ(mappings[1].id(), 13u);
    // An adapter with nothing between its first line and "end" is valid and has empty lists.
    EXPECT_TRUE(mappings[1].get_channel_pin_list().empty());
}

TEST(AdapterData, MalformedTextIsRefusedWithItsLine)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pin tck 1 2\n", "line 1: \"pin\" outside an adapter"},
        {"adapter 1\nadapter 2\nend\n", "line 2: \"adapter\" before the \"end\" of the previous adapter"},
        {"adapter x\nend\n", "line 1: adapter id \"x\" is not a number"},
        {"adapter 1\nend\nadapter 1\nend\n", "line 3: adapter id 1 is given twice"},
        {"adapter 1\n", "line 2: adapter 1 has no \"end\""},
        {"adapter 1\nkind 256\nend\n", "line 2: \"kind\" takes one number from 0 to 255"},
        {"adapter 1\ngroups\nend\n", "line 2: \"groups\" takes one number from 0 to 255"},
        // A pin the socket's 128-word bit table cannot hold.
        {"adapter 1\npin tck 2048 0\nend\n",
         "line 2: \"pin\" takes a name, a socket pin below 2048 and a channel from 0 to 255"},
        {"adapter 1\npin tck -1 0\nend\n",
         "line 2: \"pin\" takes a name, a socket pin below 2048 and a channel from 0 to 255"},
        {"adapter 1\npin tck 1 0\npin tck 2 1\nend\n", "line 3: pin \"tck\" is given twice"},
        {"adapter 1\np2c 5 VCC=2048\nend\n", "line 2: \"VCC=2048\" is not NAME=PIN with a pin below 2048"},
        {"adapter 1\np2c 5\nend\n", "line 2: \"p2c\" takes a device code and NAME=PIN entries"},
        {"adapter 1\np2c 5 A=1\np2c 5 B=2\nend\n", "line 3: p2c list of device code 5 is given twice"},
        {"adapter 1\nsdin 5 3\nend\n", "line 2: \"3\" is not PIN:MASK with a pin below 2048"},
        {"adapter 1\nsco 5 3:x\nend\n", "line 2: \"3:x\" is not PIN:MASK with a pin below 2048"},
        {"adapter 1\ndevice\nend\n", "line 2: \"device\" takes a device code and an optional second code"},
        {"adapter 1\nsocket 3\nend\n", "line 2: unknown statement \"socket\""},
        {"adapter 1\nend now\n", "line 2: \"end\" takes nothing"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // The vector starts with one element so that the empty check below proves a failed read
        // clears it. Adapters read before the bad line are dropped too, as in the case where id 1
        // comes twice.
        std::vector<PGMIO_ADAPTER_MAPPING> mappings(1);
        std::string reason;
        EXPECT_FALSE(PGMIO_ADAPTER_DATA_READER::read(text, mappings, reason));
        EXPECT_EQ(reason, expected);
        EXPECT_TRUE(mappings.empty());
    }
}

TEST(AdapterData, BuiltInDataReads)
{
    std::vector<PGMIO_ADAPTER_MAPPING> mappings;
    std::string reason;
    // The built-in text goes through the same reader as a file, so an error in it would show here
    // with its line.
    EXPECT_TRUE(PGMIO_ADAPTER_DATA_READER::read(PGMIO_ADAPTER_MANAGER::builtin_data(), mappings, reason)) << reason;
    EXPECT_FALSE(mappings.empty());
}

TEST(AdapterManager, DataLivesFromTheOutermostBeginToItsEnd)
{
    ADAPTER_DATA_FILE file(DATA);
    // The manager is one instance shared by the tests in this program, so each begin needs its end
    // before the test finishes.
    PGMIO_ADAPTER_MANAGER& manager = PGMIO_ADAPTER_MANAGER::get_instance();
    EXPECT_EQ(manager.get_adapter_info(12), nullptr);  // not begun
    ASSERT_TRUE(manager.begin());
    const PGMIO_ADAPTER_MAPPING* outer = manager.get_adapter_info(12);
    ASSERT_NE(outer, nullptr);
    ASSERT_TRUE(manager.begin());
    // The inner begin keeps the loaded data, so the same pointer comes back and those already held
    // stay good.
    EXPECT_EQ(manager.get_adapter_info(12), outer);
    EXPECT_EQ(manager.get_adapter_info(14), nullptr);
    manager.end();
    EXPECT_EQ(manager.get_adapter_info(12), outer);  // the inner end keeps it
    EXPECT_EQ(outer->kind_byte(), 122);
    // This end closes the outermost begin and drops the data; outer is not read after it.
    manager.end();
    EXPECT_EQ(manager.get_adapter_info(12), nullptr);
    EXPECT_EQ(manager.depth(), 0u);
    // The depth stays at 0 rather than wrapping, so a later begin is still the outermost one.
    manager.end();  // an unpaired end changes nothing
    EXPECT_EQ(manager.depth(), 0u);
}

TEST(AdapterManager, AFileThatCannotBeReadOrIsMalformedGivesNoAdapter)
{
    PGMIO_ADAPTER_MANAGER& manager = PGMIO_ADAPTER_MANAGER::get_instance();
    {
        // The pin line lacks its channel. The error text puts the file path before the reader's
        // own reason.
        ADAPTER_DATA_FILE file("adapter 12\npin tck 1\nend\n");
        EXPECT_FALSE(manager.begin());
        EXPECT_EQ(manager.get_adapter_info(12), nullptr);
        EXPECT_EQ(manager.last_error(),
                  file.path() + ", line 2: \"pin\" takes a name, a socket pin below 2048 and a channel from 0 to 255");
        // A begin that failed is still paired with an end.
        manager.end();
    }
    // A file that can't be read is reported with its path and no line number.
    manager.set_data_file("/nonexistent/adapters.txt");
    EXPECT_FALSE(manager.begin());
    EXPECT_EQ(manager.last_error(), "can't read adapter data file /nonexistent/adapters.txt");
    manager.end();
    // An empty path returns the manager to the built-in data, which also undoes the setting above
    // for later tests.
    manager.set_data_file({});
    EXPECT_TRUE(manager.begin());
    EXPECT_NE(manager.get_adapter_info(1), nullptr);  // the built-in data
    manager.end();
}
