// The programming adapter through the virtual socket programmer: the letters each
// set-up sends (written out from the set-up sequences), identification and socket
// checks with their messages, pin steps, and client errors.
#include "framework_test_support.h"
#include "support/adapter_data_file.h"

#include "engine/dorv_adapter.h"
#include "engine/dorv_adapter_entry.h"
#include "engine/dorv_socket_adapter.h"
#include "virtual_board/models/socket_adapter_model.h"

#include <gmock/gmock.h>

using namespace framework_test;
using ::testing::ElementsAre;

namespace {

// Adapter 7 powers its socket (kind 122). Its JTAG channels are 0x10..0x13; socket
// pins 16/17 sense an EPROM in the first/second seat (pin 1 is a lead of the second
// seat only), pins 24/25 a CPLD's orientation. Adapter 8 has no "tms" and only pins below 16.
const char* const ADAPTER_DATA = R"(
adapter 7 TEST-44
kind 122
groups 8
pin tck 7 0x10
pin tdi 8 0x11
pin tdo 9 0x12
pin tms 10 0x13
pin NTPW 11 5
pin NWP 12 6
pin NHOLD 13 7
pin NCS 14 8
pin NWPBBB 15 9
pin NBYTESELECT 26 10
device 1153
device 322
device 323
device 1180
device 1172
device 2111
p2c 1153 VCC=3 GND=4 VCCIO=5
p2c 322 DATA=6 VCC=3 GND=4
p2c 323 DATA=6 VCC=3 GND=4
end
adapter 8 NO-TMS
groups 8
pin tck 1 1
pin tdi 2 2
pin tdo 3 3
device 1153
p2c 1153 VCC=5
end
)";

constexpr u32 SOCKET_PINS = 34;  // a reversed chip's lead p lands on pin 33 - p
// These are the socket pins of adapter 7's ten "pin" lines in ADAPTER_DATA, so the two lists have
// to change together. Pin 26 lies beyond the first sixteen pins, as do the sense pins, which is
// why adapter 7's socket is measured in two words.
const std::vector<u32> CHANNEL_PINS = {7, 8, 9, 10, 11, 12, 13, 14, 15, 26};

// Takes the device pins by value, so the caller's list stays as it was. The result holds the pins
// passed in, then the channel pins, then the sense pin: leads({3, 4, 5}, 24) gives 3 + 10 + 1 = 14
// pins.
std::vector<u32> leads(std::vector<u32> device_pins, u32 sense)
{
    device_pins.insert(device_pins.end(), CHANNEL_PINS.begin(), CHANNEL_PINS.end());
    device_pins.push_back(sense);
    return device_pins;
}
// Pins 3, 4 and 5 are the ones the p2c line of code 1153 names for VCC, GND and VCCIO. If that
// line changes, this list must follow, or the socket check expects leads the chip does not have.
const std::vector<u32> CPLD_LEADS = leads({3, 4, 5}, 24);   // ZLE-G32, code 1153
const std::vector<u32> EPROM_LEADS = leads({6, 3, 4}, 16);  // VQ1-C16, code 322

// Pin-table word k of the test's table.
u32 word(u32 k) { return 1000 + k; }

// Compared member by member, so a whole set-up can be checked with one EXPECT_EQ on two vectors
// and a difference in order fails as surely as one in value.
struct SETTING {
    std::string letter;
    u32 value;
    bool operator==(const SETTING&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SETTING& s) { return os << s.letter << "=0x" << std::hex << s.value; }
using SETTINGS = std::vector<SETTING>;

// The left operand is a copy, so a chain such as SOCKET_START + pins(...) + SEQUENCE_1 builds a
// new list and leaves the shared constants untouched.
SETTINGS operator+(SETTINGS a, const SETTINGS& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// write_pins(a, b, c, d) as the adapter must see it.
SETTINGS pins(u32 a, u32 b, u32 c, u32 d)
{
    // The low byte of a "u" value selects one of four places and the word sits above it. The
    // sending order is a, c, d, b, not the argument order, with a "y" after a and another after b.
    // For pins(word(2), 0, 0, 0) the first value is 1002 << 8 | 3 = 0x3EA03.
    return {{"u", a << 8 | 3}, {"y", 1000}, {"u", c << 8 | 0}, {"u", d << 8 | 1}, {"u", b << 8 | 2}, {"y", 1000}};
}
// Low byte 2 is the place pins() uses for b, so this "u" follows a pins() write and replaces its
// b: 3300 << 8 | 2 = 0xCE402. The "t" value works out as 0x380.
const SETTINGS POWER_UP = {{"u", 3300u << 8 | 2}, {"y", 1000}, {"t", 3u << 8 | 128}};
// The orientation case further down cuts this list after its third entry with begin() + 3. Adding
// or removing one of the first three settings means adjusting that case as well.
const SETTINGS SEQUENCE_1 = {{"t", 0x4FF},   {"x", 1},       {"y", 10000},   {"w", 0x305FA}, {"w", 0x400FF},
                             {"w", 0x504FB}, {"v", 0x30DF2}, {"v", 0x400FF}, {"v", 0x504FB}, {"y", 200000},
                             {"w", 0x30001}, {"y", 1000},    {"w", 0x30100}, {"y", 200000}};
const SETTINGS SEQUENCE_2 = {{"x", 1},       {"y", 10000},   {"w", 0x305FA}, {"w", 0x400FF}, {"w", 0x504FB},
                             {"v", 0x30DF2}, {"v", 0x400FF}, {"v", 0x507F8}, {"t", 0x301},   {"y", 1000}};
// The three "v" settings equal those of sequence 2, but this one has no "x" and ends with two "t"
// settings, 0x201 and 0x302, where sequence 2 has the single 0x301.
const SETTINGS SEQUENCE_3 = {{"w", 0x30400}, {"w", 0x40000}, {"w", 0x50400}, {"v", 0x30DF2}, {"v", 0x400FF},
                             {"v", 0x507F8}, {"y", 1000},    {"w", 0x30500}, {"y", 1000},    {"t", 0x201},
                             {"t", 0x302},   {"y", 1000}};
// Identification with the reset, "C", "z", and the two-word socket measurement.
const SETTINGS SOCKET_START = {{"E", 255}, {"C", 0x10111213}, {"z", word(2)}, {"g", 8}};

// Member order matters. The adapter and the hardware registration are built on board, so board is
// declared before them and destroyed after them, and data comes first so that the adapter data
// file is there before anything else is set up.
class ADAPTER_TEST : public ::testing::Test {
protected:
    // 31 is the number the hardware member registers under. A failed assertion here keeps the test
    // body from running without its programmer.
    void SetUp() override { ASSERT_TRUE(programmer.set_hardware(31)); }

    // Appends a device to the chain and gives its new element a pin table. The chain is not
    // emptied between calls, so in a looping test it grows by one element per case and the new
    // element is the last one. The null check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    PGM_CHAIN_ELEMENT& element(const char* device_name)
    {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_name);
        EXPECT_NE(device, nullptr);
        chain.add(device, PGM_OP_PROGRAM);
        // Entry k holds 1000 + k, so a value seen at the adapter tells which table word it came
        // from. The table needs 69 entries because pin step 3 reads up to word 68.
        std::vector<u16> table;
        for (u32 k = 0; k < 69; ++k)
            table.push_back(static_cast<u16>(word(k)));
        PGM_CHAIN_ELEMENT& e = *chain[chain.elements().size() - 1];
        e.runtime_info().adapter_mappings.push_back(PGMIO_ADAPTER_PIN_TABLE(table, 0, 0));
        return e;
    }

    // The settings the adapter saw ("g" with its byte count).
    SETTINGS seen() const
    {
        // Keeps the order in which the adapter received the settings and leaves out the reads,
        // which reads() returns. For "g" the number of bytes stands in for the value: 8 when two
        // words are measured, 6 when one is.
        SETTINGS out;
        for (const VB_ADAPTER_EVENT& e : adapter.events())
            if (!e.get)
                out.push_back({e.letter, e.letter == "g" ? static_cast<u32>(e.bytes.size()) : e.value});
        return out;
    }
    // The counterpart of seen(): letters only, in order, so a test can check which reads took
    // place and how often.
    std::vector<std::string> reads() const
    {
        std::vector<std::string> out;
        for (const VB_ADAPTER_EVENT& e : adapter.events())
            if (e.get)
                out.push_back(e.letter);
        return out;
    }

    ADAPTER_DATA_FILE data{ADAPTER_DATA};
    MESSAGE_RECORDER recorder{true};
    VB_BOARD board;
    // The id 7 has to match an "adapter" entry in ADAPTER_DATA. Tests that need another adapter
    // change it with set_adapter_id().
    VB_SOCKET_ADAPTER adapter{board, 7, SOCKET_PINS};
    SCX_HARDWARE_REGISTRATION hardware{31, "Socket Programmer [USB-1]", board, SCX_FEATURE_SOCKET_PROGRAMMER};
    DORV_PROGRAMMER programmer;
    TEST_CHAIN chain;
    PGMIO_ADAPTER_MANAGER_SESSION manager;  // as the callers hold it
};

}  // namespace

TEST_F(ADAPTER_TEST, EachFamilySetUpSendsItsSequence)
{
    struct CASE {
        const char* device;
        std::vector<u32> leads;
        SETTINGS expected;
    };
    // In the "j" and "i" values the upper part is a channel from adapter 7's pin lines: 5 is NTPW,
    // 6 NWP, 7 NHOLD, 8 NCS, 9 NWPBBB and 10 NBYTESELECT. So for ASC-S16 the value 8 << 8 | 1 =
    // 0x801 belongs to NCS. ZLS-S32 gets nothing beyond the common start, yet its set-up still
    // succeeds.
    const std::vector<CASE> cases = {
        {"ZLE-G32", CPLD_LEADS,  // family 46
         SOCKET_START + pins(word(2), 0, 0, 0) + SETTINGS{{"t", 0x4FF}} + POWER_UP +
             SETTINGS{{"x", 1}, {"y", 10000}, {"D", 255}, {"y", 150000}} +
             pins(word(5), word(6), word(7), word(8)) + POWER_UP +
             SETTINGS{{"x", 1}, {"y", 10000}, {"j", 5u << 8 | 1}, {"y", 10000}, {"t", 0x301}, {"y", 1000}}},
        {"VQ1-C16", EPROM_LEADS,  // family 25, kind 25: sequence 2
         SOCKET_START + pins(word(2), 0, 0, 0) + SEQUENCE_1 + pins(word(5), word(6), word(7), word(8)) + SEQUENCE_2},
        {"VQ2-C64", EPROM_LEADS,  // family 26: sequence 3
         SOCKET_START + pins(word(2), 0, 0, 0) + SEQUENCE_1 + pins(word(5), word(6), word(7), word(8)) + SEQUENCE_3},
        {"ASC-S16", CHANNEL_PINS,  // family 10
         SOCKET_START + pins(word(2), 0, 0, 0) +
             SETTINGS{{"t", 4u << 8 | 255}, {"x", 1},         {"y", 100000},     {"A", 255},
                      {"j", 6u << 8 | 1},   {"i", 6u << 8},   {"j", 7u << 8 | 1}, {"i", 7u << 8},
                      {"j", 8u << 8 | 1},   {"i", 8u << 8 | 1}, {"y", 10000}}},
        {"ASH-F04", CHANNEL_PINS,  // family 72
         SOCKET_START + pins(word(2), 0, 0, 0) +
             SETTINGS{{"t", 4u << 8 | 255}, {"x", 1}, {"y", 100000}, {"j", 9u << 8 | 1}, {"i", 9u << 8 | 1},
                      {"j", 10u << 8 | 1}, {"i", 10u << 8 | 1}, {"y", 10000}, {"A", 255}}},
        {"ZLS-S32", CHANNEL_PINS, SOCKET_START},  // family 48
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.device);
        // The adapter outlives the loop, so its events and the seated chip are cleared first.
        // Otherwise the settings of the previous case would stand in front of this one's.
        adapter.clear_events();
        adapter.empty_socket();
        adapter.seat(c.leads);
        recorder.clear();
        PGM_CHAIN_ELEMENT& e = element(c.device);
        DORV_SOCKET_ADAPTER socket(programmer.get_chain_id(), &e, e.runtime_info().current_mapping());
        EXPECT_TRUE(socket.setup(e.get_family()));
        EXPECT_EQ(seen(), c.expected);
        // The two "d" reads belong to the two measured words. Adapter 8, whose pins fit one word,
        // gets a single "d" in a later test.
        EXPECT_EQ(reads(), (std::vector<std::string>{"b", "c", "d", "d"}));
        EXPECT_TRUE(recorder.ids().empty());
        EXPECT_THAT(recorder.debug_lines(), ::testing::Contains("Adapter Id 7"));
    }
}

TEST_F(ADAPTER_TEST, TheAdaptersOwnSetUpsSendTheirSequences)
{
    // "z" is missing here as well as "E", because this path goes through identification and the
    // socket check without the rest of setup().
    const SETTINGS start = {{"C", 0x10111213}, {"g", 8}};  // no reset before identification
    struct CASE {
        const char* device;
        std::vector<u32> leads;
        SETTINGS expected;
    };
    // These lists differ from the family set-ups in small ways. Pin continuity has no second
    // POWER_UP with its "x" and "y" before the NTPW setting, and the byte bus ends with one more
    // "y" of 10000 after "A". The orientation list adds up to the full SEQUENCE_1, since its three
    // leading settings have the same values.
    const std::vector<CASE> cases = {
        {"ZLE-G32", CPLD_LEADS,  // pin continuity
         start + pins(word(2), 0, 0, 0) + SETTINGS{{"t", 0x4FF}} + POWER_UP +
             SETTINGS{{"x", 1}, {"y", 10000}, {"D", 255}, {"y", 150000}} +
             pins(word(5), word(6), word(7), word(8)) +
             SETTINGS{{"j", 5u << 8 | 1}, {"y", 10000}, {"t", 0x301}, {"y", 1000}}},
        {"VQ1-C16", EPROM_LEADS,  // orientation: sequence 1 from its fourth setting
         start + pins(word(2), 0, 0, 0) + SETTINGS{{"t", 0x4FF}, {"x", 1}, {"y", 10000}} +
             SETTINGS(SEQUENCE_1.begin() + 3, SEQUENCE_1.end()) + pins(word(5), word(6), word(7), word(8)) +
             SEQUENCE_3},
        {"ASH-F04", CHANNEL_PINS,  // byte bus
         start + pins(word(2), 0, 0, 0) +
             SETTINGS{{"t", 0x4FF}, {"x", 1}, {"y", 100000}, {"j", 9u << 8 | 1}, {"i", 9u << 8 | 1},
                      {"j", 10u << 8 | 1}, {"i", 10u << 8 | 1}, {"y", 10000}, {"A", 255}, {"y", 10000}}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.device);
        adapter.clear_events();
        adapter.empty_socket();
        adapter.seat(c.leads);
        recorder.clear();
        PGM_CHAIN_ELEMENT& e = element(c.device);
        // The step is given only the chain id and the element, so whatever it opens it must also
        // close; the idle check below fails if a session is left behind.
        EXPECT_TRUE(dorv_in_socket_adapter_step(programmer.get_chain_id(), e));
        EXPECT_EQ(seen(), c.expected);
        EXPECT_TRUE(recorder.ids().empty());
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
    // A base family without an adapter set-up.
    adapter.clear_events();
    // setup() accepts this device in the test above, but the step returns false for it. Only "C"
    // was sent, so it gave up after identification and before the socket was measured with "g".
    PGM_CHAIN_ELEMENT& other = element("ZLS-S32");
    adapter.seat(CHANNEL_PINS);
    EXPECT_FALSE(dorv_in_socket_adapter_step(programmer.get_chain_id(), other));
    EXPECT_EQ(seen(), (SETTINGS{{"C", 0x10111213}}));
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

TEST_F(ADAPTER_TEST, SocketChecksPostWhatTheyFind)
{
    // An open_pin of -1 means that no lead is open. An empty messages list also means that
    // check_socket() must return true, so the two expectations cannot drift apart.
    struct CASE {
        const char* what;
        const char* device;
        std::vector<std::pair<std::vector<u32>, bool>> chips;  // leads, reversed
        i32 open_pin;
        std::vector<u32> messages;
    };
    // Pin 1 separates a chip in the second seat from a reversed one in the first. Reversing
    // EPROM_LEADS moves the sense lead from 16 to 33 - 16 = 17 but puts nothing on pin 1, and the
    // result is 209058. With 17 and 1 both connected it is 209051.
    const std::vector<u32> second_eprom = {17, 1};  // the second seat's sense pin and a lead on pin 1
    const std::vector<CASE> cases = {
        {"one cpld", "ZLE-G32", {{CPLD_LEADS, false}}, -1, {}},
        {"empty", "ZLE-G32", {}, -1, {209050}},
        {"an open lead", "ZLE-G32", {{CPLD_LEADS, false}}, 4, {209058}},
        // A reversed CPLD: its sense lead lands on pin 9 and pin 25 gets pin 8's lead.
        {"reversed cpld", "ZLE-G32", {{CPLD_LEADS, true}}, -1, {209058}},
        {"one eprom", "VQ1-C16", {{EPROM_LEADS, false}}, -1, {}},
        {"two eproms", "VQ1-C16", {{EPROM_LEADS, false}, {{17}, false}}, -1, {209051}},
        {"second seat and pin 1", "VQ1-C16", {{second_eprom, false}}, -1, {209051}},
        {"eprom with an open lead", "VQ1-C16", {{EPROM_LEADS, false}}, 3, {209058}},
        {"reversed eprom", "VQ1-C16", {{EPROM_LEADS, true}}, -1, {209058}},
        {"empty eprom socket", "VQ1-C16", {}, -1, {209050}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // A new adapter for each case, so that seated chips and an opened pin do not carry over
        // into the next one.
        VB_SOCKET_ADAPTER fresh(board, 7, SOCKET_PINS);
        for (const auto& [chip_leads, reversed] : c.chips)
            fresh.seat(chip_leads, reversed);
        if (c.open_pin >= 0)
            fresh.open_pin(static_cast<u32>(c.open_pin));
        recorder.clear();
        PGM_CHAIN_ELEMENT& e = element(c.device);
        DORV_SOCKET_ADAPTER socket(programmer.get_chain_id(), &e, e.runtime_info().current_mapping());
        // Identification goes before the check, in the order setup() uses. ASSERT leaves the whole
        // test, not just this case, since the check's result would mean little for an adapter that
        // was not identified.
        ASSERT_TRUE(socket.identify_socket_adapter());
        EXPECT_EQ(socket.check_socket(), c.messages.empty());
        EXPECT_EQ(recorder.ids(), c.messages);
    }
}

TEST_F(ADAPTER_TEST, ABackwardsDeviceFailsTheOrientationSetUpAfterTheSocketsOwnMessage)
{
    adapter.seat(EPROM_LEADS, true);
    PGM_CHAIN_ELEMENT& e = element("VQ1-C16");
    EXPECT_FALSE(dorv_in_socket_adapter_step(programmer.get_chain_id(), e));
    // The order is part of the expectation. check_socket() alone posts just one message for this
    // same reversed chip; the orientation text is added by the step once the check has failed.
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Device has pin continuity failure",
                                                          "Orientation of device in socket is backwards"}));
    EXPECT_EQ(seen(), (SETTINGS{{"C", 0x10111213}, {"g", 8}}));  // no pin powered
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}

TEST_F(ADAPTER_TEST, IdentificationRefusesUnknownAdaptersAndDevices)
{
    adapter.seat(CPLD_LEADS);
    {
        SCOPED_TRACE("unknown adapter");
        // ADAPTER_DATA describes only adapters 7 and 8, so 99 finds no entry. The reset "E" still
        // goes out because it precedes the reading of the id, but "C" does not, as there are no
        // channels to put in it.
        adapter.set_adapter_id(99);
        PGM_CHAIN_ELEMENT& e = element("ZLE-G32");
        DORV_SOCKET_ADAPTER socket(programmer.get_chain_id(), &e, e.runtime_info().current_mapping());
        EXPECT_FALSE(socket.setup(e.get_family()));
        EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Adapter not recognized"});
        EXPECT_EQ(seen(), (SETTINGS{{"E", 255}}));
    }
    {
        SCOPED_TRACE("device the adapter does not take");
        adapter.set_adapter_id(7);
        adapter.clear_events();
        recorder.clear();
        // Here the adapter is known and the device is refused. That too happens before "C", and
        // the message names the device.
        PGM_CHAIN_ELEMENT& e = element("ZLB-D56");
        DORV_SOCKET_ADAPTER socket(programmer.get_chain_id(), &e, e.runtime_info().current_mapping());
        EXPECT_FALSE(socket.setup(e.get_family()));
        EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Current adapter cannot be used with device ZLB-D56"});
        EXPECT_EQ(seen(), (SETTINGS{{"E", 255}}));
    }
}

TEST(Adapter, MalformedAdapterDataRecognizesNoAdapter)
{
    // The "pin" line lacks its channel. This test does without the fixture because the fixture
    // would supply the valid data file.
    ADAPTER_DATA_FILE bad("adapter 7\npin tck 7\nend\n");
    MESSAGE_RECORDER recorder{true};
    VB_BOARD board;
    VB_SOCKET_ADAPTER adapter{board, 7, SOCKET_PINS};
    adapter.seat(CPLD_LEADS);
    SCX_HARDWARE_REGISTRATION hardware{32, "Socket Programmer [USB-1]", board, SCX_FEATURE_SOCKET_PROGRAMMER};
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(32));
    TEST_CHAIN chain;
    chain.add(PGM_DEVICE_INDEX::lookup_device("ZLE-G32"), PGM_OP_PROGRAM);
    chain[0]->runtime_info().adapter_mappings.push_back(PGMIO_ADAPTER_PIN_TABLE(std::vector<u16>(69, 0), 0, 0));
    DORV_SOCKET_ADAPTER socket(programmer.get_chain_id(), chain[0], chain[0]->runtime_info().current_mapping());
    EXPECT_FALSE(socket.setup(chain[0]->get_family()));
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Adapter not recognized"});
    // The user sees only the general message; the path, the line number and the rule that was
    // broken go to the debug output.
    EXPECT_THAT(recorder.debug_lines(),
                ::testing::Contains(bad.path() + ", line 2: \"pin\" takes a name, a socket pin below 2048 and a "
                                                 "channel from 0 to 255"));
    // No manager session is held in this test, so a begin left open by the failed set-up would
    // show as a depth of 1.
    EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance().depth(), 0u);
}

TEST_F(ADAPTER_TEST, AMissingPinKeepsToItsOwnChannelByteAndOneWordIsMeasured)
{
    adapter.set_adapter_id(8);
    // Pins 1 to 3 are adapter 8's channel pins and 5 is the VCC pin of its p2c line. No lead on
    // pin 24 is needed here, unlike for the same device on adapter 7.
    adapter.seat({1, 2, 3, 5});
    PGM_CHAIN_ELEMENT& e = element("ZLE-G32");
    DORV_SOCKET_ADAPTER socket(programmer.get_chain_id(), &e, e.runtime_info().current_mapping());
    ASSERT_TRUE(socket.identify_socket_adapter());
    // "C" holds one byte per channel in the order tck, tdi, tdo, tms. The missing tms leaves 0xFF
    // in its own byte and does not shift the others, giving 0x010203FF.
    EXPECT_TRUE(socket.check_socket());
    // tck 1, tdi 2, tdo 3, no tms; pins up to 5 fit one word.
    EXPECT_EQ(seen(), (SETTINGS{{"E", 255}, {"C", 0x010203FF}, {"g", 6}}));
    EXPECT_EQ(reads(), (std::vector<std::string>{"b", "c", "d"}));
    // The pin-continuity set-up drives "NTPW" only where the adapter has it.
    adapter.clear_events();
    EXPECT_TRUE(socket.pin_continuity_setup());
    for (const SETTING& s : seen())
        EXPECT_NE(s.letter, "j");
}

TEST_F(ADAPTER_TEST, PinStepsWriteTheirTableWords)
{
    PGM_CHAIN_ELEMENT& e = element("ZLE-G32");
    // The base adapter class is enough here: pin steps depend on the element's table alone, so
    // nothing is seated and no identification comes first.
    DORV_ADAPTER a(programmer.get_chain_id(), &e, e.runtime_info().current_mapping());
    struct CASE {
        u32 step, width;
        bool result;
        SETTINGS expected;
    };
    // A width of 16 makes the second word repeat the first: step 1 then writes 5, 5, 7, 8 in place
    // of 5, 6, 7, 8. The rows are not always consecutive; step 3 skips word 66 and step 10 takes
    // word 45 as its second. Steps 8 and 9 write their words and still return false, while step 16
    // writes nothing, so false does not mean that the pins were left alone.
    const std::vector<CASE> cases = {
        {0, 0, true, pins(word(2), 0, 0, 0)},
        {1, 0, true, pins(word(5), word(6), word(7), word(8))},
        {1, 16, true, pins(word(5), word(5), word(7), word(8))},
        {3, 0, true, pins(word(64), word(65), word(67), word(68))},
        {8, 0, false, pins(word(44), word(45), word(46), word(47))},
        {9, 0, false, pins(word(40), word(41), word(42), word(43))},
        {10, 0, true, pins(word(36), word(45), word(38), word(39))},
        {13, 0, true, pins(word(23), word(24), word(26), word(27))},
        {15, 16, true, pins(word(18), word(18), word(21), word(22))},
        {16, 0, false, {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.step);
        adapter.clear_events();
        EXPECT_EQ(a.apply_pin_step({c.step, c.width, 0}), c.result);
        EXPECT_EQ(seen(), c.expected);
    }
}

TEST_F(ADAPTER_TEST, ClientErrorsEndTheSetUpWithoutAMessage)
{
    adapter.seat(CPLD_LEADS);
    PGM_CHAIN_ELEMENT& e = element("ZLE-G32");
    struct CASE {
        const char* function;
        const char* letter;
        u32 nth;
        size_t settings_seen;  // settings that reached the adapter
    };
    // The counts follow the ZLE-G32 sequence. "E", "C", "z" and "g" make 4, and the third "u"
    // fails after "u", "y", "u", so 4 + 3 = 7. For "j" the sum is 4 + 6 for the first pins(), 1
    // for "t", 3 for POWER_UP, 4 up to the long "y", 6 + 3 for the second round and 2 for "x" and
    // "y", which is 29. A setting added to the set-up ahead of a failing call changes these
    // numbers.
    const std::vector<CASE> cases = {
        {"scx_set_parameter", "E", 1, 0},  {"scx_get_parameter", "b", 1, 1}, {"scx_set_parameter", "C", 1, 1},
        {"scx_set_parameter", "g", 1, 3},  {"scx_get_parameter", "c", 1, 4}, {"scx_get_parameter", "d", 2, 4},
        {"scx_set_parameter", "u", 3, 7},  {"scx_set_parameter", "j", 1, 29},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.letter);
        adapter.clear_events();
        recorder.clear();
        board.faults().fail_call(c.function, 86, c.nth, {}, -1, c.letter);
        DORV_SOCKET_ADAPTER socket(programmer.get_chain_id(), &e, e.runtime_info().current_mapping());
        EXPECT_FALSE(socket.setup(e.get_family()));
        EXPECT_TRUE(recorder.ids().empty());
        EXPECT_EQ(seen().size(), c.settings_seen);
        // Cleared at the end of each case, so that a fault cannot reach into the next one.
        board.faults().clear_call_errors();
    }
    EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance().depth(), 1u);  // only the test's own begin
}

TEST_F(ADAPTER_TEST, ASocketProgrammersHardwareRequestRunsTheFamilySetUp)
{
    adapter.seat(CPLD_LEADS);
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("ZLE-G32");
    // The board also needs the device itself, with the instruction length and id code from the
    // device index, because this test goes through a JTAG algorithm and not straight to the socket
    // adapter.
    board.add_basic_device("ZLE-G32", device->ir_length(), device->jtag_info().first_idcode());
    // Called for its effect: it puts the device and its pin table into the chain that jc is built
    // from on the next lines.
    PGM_CHAIN_ELEMENT& e = element("ZLE-G32");
    (void)e;
    DORV_JTAG_CHAIN jc(chain.elements());
    TEST_JTAG_ALGORITHM algorithm(&programmer, &jc, programmer.get_chain_id());
    EXPECT_TRUE(algorithm.request_hardware());
    algorithm.release_hardware();
    // Only the two ends of the sequence are compared; the full ZLE-G32 list is checked in the test
    // of the family set-ups.
    EXPECT_EQ(seen().front(), (SETTING{"E", 255}));
    EXPECT_EQ(seen().back(), (SETTING{"y", 1000}));
    // This runs after release_hardware(), so it also pins down that releasing the hardware leaves
    // the socket powered.
    EXPECT_TRUE(adapter.powered());
    EXPECT_TRUE(recorder.ids().empty());

    // An empty socket fails the request and leaves the chain unlocked.
    adapter.empty_socket();
    // There is no release_hardware() after this call. A request that fails has to undo its own
    // locking, and the idle check below relies on that.
    EXPECT_FALSE(algorithm.request_hardware());
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Socket must contain device"});
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
}
