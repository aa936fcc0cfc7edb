// The ZELMS adapter command queue through the virtual socket programmer: batches as
// the adapter receives them (letters, payloads, boundaries), the "a" answers placed in
// the words of a row, the pin sequences' commands written out by hand, and the
// failures of an exchange.
#include "support/adapter_data_file.h"
#include "support/message_recorder.h"

#include "cpld/dorv_zelms_commands.h"
#include "engine/dorv_adapter.h"
#include "prog_fileio/pgmio_adapter_manager.h"
#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/vb_board.h"

#include <gmock/gmock.h>

namespace {

// Device 714 in adapter 9: its serial outputs are pins 16..22 of channel group 5, one
// data bit each; the row-address bus is pins 40..44, the serial inputs pins 48..50.
const char* const DATA = R"(adapter 9 ZELMS-44
groups 12
pin NTPW 24 0
pin EDT 25 1
pin MTIN 26 2
pin SK 27 3
pin SCK 28 4
pin RCK 29 5
pin TM 30 6
pin BE 31 7
pin BEM 32 8
pin MT 33 9
pin SS 34 10
pin LPT1 35 11
pin LPT2 36 12
device 714
p2c 714 VCC=1 GND=2
rdin 714 40:1 41:2 42:4 43:8 44:16
sdin 714 48:1 49:2 50:4
sco 714 16:1 17:2 18:4 19:8 20:16 21:32 22:64
rdo_sdo 714 23:1
sco 725 16:1
end
)";
constexpr u32 DEVICE = 714;

u32 word_of(const std::vector<u8>& payload, size_t at = 0)
{
    return payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 | u32(payload[at + 3]) << 24;
}

// A seated device whose serial outputs give the number of the read: the i-th "a"
// (from 0) answers i on its group; every pin command is kept.
class NUMBERED_OUTPUTS : public VB_SOCKET_DEVICE {
public:
    bool set_value(const std::string&, u32) override { return false; }
    bool set_bytes(const std::string&, const std::vector<u8>&) override { return false; }
    bool get_value(const std::string&, u32&) override { return false; }
    bool pin_command(char letter, const std::vector<u8>& payload) override
    {
        commands.push_back({letter, word_of(payload)});
        return true;
    }
    u8 group_levels(u32 group) override
    {
        groups.push_back(group);
        return static_cast<u8>(samples++ / 7);  // seven outputs per read
    }
    std::vector<std::pair<char, u32>> commands;
    std::vector<u32> groups;
    u32 samples = 0;
};

// An adapter whose answers lose their last byte.
class SHORT_ANSWERS : public VB_SOCKET_ADAPTER {
public:
    using VB_SOCKET_ADAPTER::VB_SOCKET_ADAPTER;
    bool get_bytes(const std::string& name, std::vector<u8>& buffer) override
    {
        if (!VB_SOCKET_ADAPTER::get_bytes(name, buffer))
            return false;
        if (!buffer.empty())
            buffer.pop_back();
        return true;
    }
};

class ZELMS_COMMANDS_TEST : public ::testing::Test {
public:
    void SetUp() override
    {
        adapter.set_device(&device);
        mapping = PGMIO_ADAPTER_MANAGER::get_instance().get_adapter_info(9);
        ASSERT_NE(mapping, nullptr) << PGMIO_ADAPTER_MANAGER::get_instance().last_error();
        commands = std::make_unique<DORV_ZELMS_COMMANDS>(hardware.chain(), *mapping, DEVICE, &pins);
        commands->set_pins(mapping->get_channel_pin_list());
    }
    // The pin commands the device saw with this letter.
    std::vector<u32> seen(char letter) const
    {
        std::vector<u32> out;
        for (const auto& [l, word] : device.commands)
            if (l == letter)
                out.push_back(word);
        return out;
    }
    std::vector<u32> settings(const std::string& letter) const
    {
        std::vector<u32> out;
        for (const VB_ADAPTER_EVENT& e : adapter.events())
            if (!e.get && e.letter == letter)
                out.push_back(e.value);
        return out;
    }

    ADAPTER_DATA_FILE data{DATA};
    MESSAGE_RECORDER recorder{true};
    VB_BOARD board;
    VB_SOCKET_ADAPTER adapter{board, 9, 64};
    SCX_HARDWARE_REGISTRATION hardware{41, "Socket Programmer [USB-1]", board, SCX_FEATURE_SOCKET_PROGRAMMER};
    PGMIO_ADAPTER_MANAGER_SESSION manager;
    NUMBERED_OUTPUTS device;
    const PGMIO_ADAPTER_MAPPING* mapping = nullptr;
    DORV_ADAPTER pins{hardware.chain(), nullptr, nullptr};
    std::unique_ptr<DORV_ZELMS_COMMANDS> commands;
};

}  // namespace

TEST_F(ZELMS_COMMANDS_TEST, ABatchHoldsAtMost120CommandsNamedByTheirLettersAndM)
{
    for (u32 i = 0; i < 121; ++i)
        commands->set_pin(24 + i % 8, i & 1);
    ASSERT_TRUE(commands->flush());
    ASSERT_EQ(adapter.batches().size(), 2u);
    EXPECT_EQ(adapter.batches()[0].letters, std::string(120, 'j'));
    EXPECT_EQ(adapter.batches()[1].letters, "j");
    // Pin << 8 | level, least significant byte first.
    EXPECT_EQ(adapter.batches()[0].payloads[3], (std::vector<u8>{0x01, 27, 0, 0}));
    EXPECT_EQ(adapter.batches()[1].payloads[0], (std::vector<u8>{0x00, 24, 0, 0}));
    EXPECT_EQ(board.log().calls("scx_get_parameter").size(), 2u);
    EXPECT_EQ(commands->pending(), 0u);
    // Nothing pending: no exchange at all.
    ASSERT_TRUE(commands->flush());
    EXPECT_EQ(adapter.batches().size(), 2u);
}

TEST_F(ZELMS_COMMANDS_TEST, PayloadsOfEveryLetter)
{
    commands->set_pin_mode(27, 1);
    commands->pulse_pin(28, 120);
    commands->set_port(2, 64, 0);
    commands->wait_us(100000);
    commands->write_group(5, 0x0C);
    commands->write_group_enable(11, 0x81);
    ASSERT_TRUE(commands->flush());
    ASSERT_EQ(adapter.batches().size(), 1u);
    const VB_ADAPTER_BATCH& batch = adapter.batches()[0];
    EXPECT_EQ(batch.letters, "iLNykl");
    EXPECT_EQ(word_of(batch.payloads[0]), 27u << 8 | 1);
    EXPECT_EQ(word_of(batch.payloads[1]), 28u << 8 | 120);
    EXPECT_EQ(word_of(batch.payloads[2]), 0x024000u);
    EXPECT_EQ(word_of(batch.payloads[3]), 100000u);
    EXPECT_EQ(batch.payloads[4], (std::vector<u8>{5, 0, 0, 0, 0x0C, 0, 0, 0}));
    EXPECT_EQ(batch.payloads[5], (std::vector<u8>{11, 0, 0, 0, 0x81, 0, 0, 0}));
}

TEST_F(ZELMS_COMMANDS_TEST, PinsAreFoundByNameWhateverTheCaseAndTheLastPairWins)
{
    EXPECT_EQ(commands->pin_by_name("sck"), 28);
    EXPECT_EQ(commands->pin_by_name("Lpt2"), 36);
    EXPECT_EQ(commands->pin_by_name("VCC"), -1);
    auto pairs = mapping->get_channel_pin_list();
    pairs.push_back({"sck", 60});
    commands->set_pins(pairs);
    EXPECT_EQ(commands->pin_by_name("SCK"), 60);
}

TEST_F(ZELMS_COMMANDS_TEST, ReadsOfARowFillTheWordsFromTheAnswers)
{
    // Each read answers its own number; the slots, worked out by hand: 16 words in
    // reverse order; 80 words in five interleaved columns from word 75 upwards.
    std::vector<u32> sixteen(16, 0xDEAD);
    commands->set_current_row(3);
    ASSERT_TRUE(commands->read_words(sixteen.data(), 16));
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(sixteen[15 - i], i);
    // Every read asks the seven outputs' group.
    EXPECT_EQ(device.groups, std::vector<u32>(16 * 7, 5));

    device.samples = 0;
    std::vector<u32> eighty(80, 0xDEAD);
    ASSERT_TRUE(commands->read_words(eighty.data(), 80));
    EXPECT_EQ(eighty[75], 0u);
    EXPECT_EQ(eighty[76], 16u);
    EXPECT_EQ(eighty[70], 1u);
    EXPECT_EQ(eighty[0], 15u);
    EXPECT_EQ(eighty[4], 79u);
    std::vector<u32> sorted = eighty;
    std::sort(sorted.begin(), sorted.end());
    for (u32 i = 0; i < 80; ++i)
        ASSERT_EQ(sorted[i], i) << "every read lands in a slot of its own";
}

TEST_F(ZELMS_COMMANDS_TEST, ARowReadClocksEightyPositionsThenStepsTheOutputs)
{
    std::vector<u32> words(16);
    commands->set_current_row(0);
    ASSERT_TRUE(commands->read_words(words.data(), 16));
    // The outputs' release waits for the next step's flush.
    ASSERT_TRUE(commands->flush());
    // 80 "SCK" clocks load the row; 15 "SK" steps lie between the 16 words read.
    EXPECT_EQ(seen('L').size(), 80u + 15u);
    size_t sck = 0, sk = 0;
    for (u32 word : seen('L'))
        (word >> 8 == 28 ? sck : sk) += 1;
    EXPECT_EQ(sck, 80u);
    EXPECT_EQ(sk, 15u);
    // Row 0 is read through LPT1 and LPT2, set before the reads and cleared after.
    const auto j = seen('j');
    EXPECT_NE(std::find(j.begin(), j.end(), 35u << 8 | 1), j.end());
    EXPECT_EQ(j.back(), 36u << 8 | 0);
}

TEST_F(ZELMS_COMMANDS_TEST, SelectingARowOfTheUpperHalfSendsItsBlockCode)
{
    ASSERT_TRUE(commands->select_row(130));
    // rdin 0, 110 clocks, block code 16 (pin 44 alone), one clock, rdin 0, then 2.
    const std::vector<std::pair<char, u32>> expected = {
        {'j', 40u << 8}, {'j', 41u << 8}, {'j', 42u << 8}, {'j', 43u << 8}, {'j', 44u << 8},
        {'L', 29u << 8 | 110},
        {'j', 40u << 8}, {'j', 41u << 8}, {'j', 42u << 8}, {'j', 43u << 8}, {'j', 44u << 8 | 1},
        {'L', 29u << 8 | 1},
        {'j', 40u << 8}, {'j', 41u << 8}, {'j', 42u << 8}, {'j', 43u << 8}, {'j', 44u << 8},
        {'L', 29u << 8 | 2}};
    ASSERT_TRUE(commands->flush());
    EXPECT_EQ(device.commands, expected);

    device.commands.clear();
    ASSERT_TRUE(commands->select_row(5));
    ASSERT_TRUE(commands->flush());
    ASSERT_EQ(device.commands.size(), expected.size());
    // Lower half: block code 15 on pins 40..43, then 5 clocks.
    EXPECT_EQ(device.commands[7], (std::pair<char, u32>{'j', 41u << 8 | 1}));
    EXPECT_EQ(device.commands[10], (std::pair<char, u32>{'j', 44u << 8}));
    EXPECT_EQ(device.commands.back(), (std::pair<char, u32>{'L', 29u << 8 | 5}));
}

TEST_F(ZELMS_COMMANDS_TEST, TimingStretchesTheVoltagesAboveFiveVolts)
{
    ASSERT_TRUE(commands->set_timing(1, 12, 5000, 6200, 12500, 5000));
    // "u" = value << 8 | slot: Vcc in slot 3, b in 0, c in 1, a in 2.
    EXPECT_EQ(settings("u"), (std::vector<u32>{5000u << 8 | 3, 12650u << 8 | 0, 5000u << 8 | 1, 6300u << 8 | 2}));
    EXPECT_EQ(commands->pulse_ms(), 12u);
    EXPECT_EQ(DORV_ZELMS_COMMANDS::stretch(4999, 12), 4999u);
    EXPECT_EQ(DORV_ZELMS_COMMANDS::stretch(13000, 50), 13160u);
}

TEST_F(ZELMS_COMMANDS_TEST, AProgramPulseShiftsTheRowInFromItsLastPosition)
{
    std::vector<u32> words(16, 0);
    words[0] = 5;  // bits 0 and 2: pins 48 and 50
    commands->set_pulse_ms(3);
    ASSERT_TRUE(commands->program_row(words.data(), 16));
    ASSERT_TRUE(commands->flush());
    // 80 positions of three serial inputs and a clock, the first shifted last.
    ASSERT_EQ(device.commands.size(), 80u * 4 + 7);
    // The last position is a filler of all ones.
    EXPECT_EQ(device.commands[0], (std::pair<char, u32>{'j', 48u << 8 | 1}));
    // Word 0 (position 0) is shifted last: 48 high, 49 low, 50 high.
    const size_t last = 79 * 4;
    EXPECT_EQ(device.commands[last + 0].second, 48u << 8 | 1);
    EXPECT_EQ(device.commands[last + 1].second, 49u << 8 | 0);
    EXPECT_EQ(device.commands[last + 2].second, 50u << 8 | 1);
    const std::vector<std::pair<char, u32>> pulse = {{'j', 34u << 8 | 1}, {'j', 30u << 8 | 1}, {'j', 24u << 8 | 0},
                                                     {'j', 24u << 8 | 1}, {'j', 30u << 8 | 0}, {'j', 34u << 8 | 0},
                                                     {'L', 28u << 8 | 1}};
    const std::vector<std::pair<char, u32>> tail(device.commands.end() - 7, device.commands.end());
    EXPECT_EQ(tail, pulse);
    // The wait (pulse time in µs) goes to the adapter, not to the device.
    const VB_ADAPTER_BATCH& batch = adapter.batches().back();
    const size_t y = batch.letters.find('y');
    ASSERT_NE(y, std::string::npos);
    EXPECT_EQ(word_of(batch.payloads[y]), 3000u);
}

TEST_F(ZELMS_COMMANDS_TEST, FailedExchangesFailTheFlushAndSendNoMore)
{
    // A client error at the first batch: posted, the second batch never sent.
    board.faults().fail_call("scx_get_parameter", 86);
    for (u32 i = 0; i < 121; ++i)
        commands->set_pin(24, 0);
    EXPECT_FALSE(commands->flush());
    EXPECT_TRUE(adapter.batches().empty());
    EXPECT_EQ(board.log().calls("scx_get_parameter").size(), 1u);
    EXPECT_EQ(commands->pending(), 0u);
    EXPECT_FALSE(recorder.records().empty());

    // A pin the adapter lacks fails the sequence with a message and queues nothing.
    commands->set_pins({});
    const size_t before = recorder.records().size();
    EXPECT_FALSE(commands->select_row(1));
    EXPECT_EQ(commands->pending(), 0u);
    ASSERT_GT(recorder.records().size(), before);
    EXPECT_EQ(recorder.texts().back(), "Programming error: the adapter has no pin RCK");
}

TEST(ZELMS_COMMANDS, AShortAnswerFailsTheRead)
{
    ADAPTER_DATA_FILE data{DATA};
    MESSAGE_RECORDER recorder{true};
    VB_BOARD board;
    SHORT_ANSWERS adapter{board, 9, 64};
    SCX_HARDWARE_REGISTRATION hardware{42, "Socket Programmer [USB-1]", board, SCX_FEATURE_SOCKET_PROGRAMMER};
    PGMIO_ADAPTER_MANAGER_SESSION manager;
    const PGMIO_ADAPTER_MAPPING* mapping = PGMIO_ADAPTER_MANAGER::get_instance().get_adapter_info(9);
    ASSERT_NE(mapping, nullptr);
    DORV_ADAPTER pins{hardware.chain(), nullptr, nullptr};
    DORV_ZELMS_COMMANDS commands(hardware.chain(), *mapping, DEVICE, &pins);
    commands.set_pins(mapping->get_channel_pin_list());
    std::vector<u32> words(16);
    EXPECT_FALSE(commands.read_words(words.data(), 16));
    const std::string expected =
        "Programming error: the adapter's answer to " + adapter.batches().back().letters + "M is too short";
    EXPECT_EQ(recorder.texts().back(), expected);
}

namespace {

using STREAM = std::vector<std::pair<char, std::vector<u32>>>;

// The batches' commands as letter and payload words.
STREAM stream_of(const std::vector<VB_ADAPTER_BATCH>& batches)
{
    STREAM out;
    for (const VB_ADAPTER_BATCH& batch : batches)
        for (size_t i = 0; i < batch.letters.size(); ++i) {
            std::vector<u32> words;
            for (size_t at = 0; at + 4 <= batch.payloads[i].size(); at += 4)
                words.push_back(word_of(batch.payloads[i], at));
            out.push_back({batch.letters[i], words});
        }
    return out;
}

}  // namespace

// Pins NTPW, EDT, MTIN and SK are bits 0..3 of channel group 6 (pins 24..27); the
// groups of a 12-group adapter are 3..7, 11 and 12.
TEST_F(ZELMS_COMMANDS_TEST, PowerUpDrivesTheControlPinsOfTheirGroup)
{
    ASSERT_TRUE(commands->power_up(5000));
    ASSERT_TRUE(commands->flush());
    EXPECT_EQ(settings("t"), std::vector<u32>{0x4FF});
    EXPECT_EQ(settings("x"), std::vector<u32>{1});
    const STREAM expected = {{'y', {10000}}, {'k', {3, 0}},   {'k', {4, 0}},  {'k', {5, 0}},
                             {'k', {6, 0xF}}, {'k', {7, 0}},  {'k', {11, 0}}, {'k', {12, 0}},
                             {'y', {150000}}};
    EXPECT_EQ(stream_of(adapter.batches()), expected);
}

TEST_F(ZELMS_COMMANDS_TEST, ChannelGroupsEnableTheDriversAndReleaseTheOutputs)
{
    ASSERT_TRUE(commands->setup_channel_groups());
    ASSERT_TRUE(commands->flush());
    EXPECT_EQ(settings("t"), (std::vector<u32>{769, 896}));
    STREAM expected;
    for (u32 g : {3u, 4u, 5u, 6u, 7u, 11u, 12u})
        expected.push_back({'l', {g, g == 6 ? 0x3u : 0u}});  // EDT and NTPW
    for (u32 g : {3u, 4u, 5u, 6u, 7u, 11u, 12u})
        expected.push_back({'k', {g, g == 6 ? 0xFu : 0u}});
    expected.push_back({'y', {1000}});
    expected.push_back({'k', {6, 0x4}});  // MTIN
    expected.push_back({'y', {1000}});
    // Every bit high but the serial outputs and the read-out pin (group 5, pins 16..23)
    // and MTIN.
    for (u32 g : {3u, 4u, 5u, 6u, 7u, 11u, 12u})
        expected.push_back({'k', {g, g == 5 ? 0x00u : g == 6 ? 0xFBu : 0xFFu}});
    EXPECT_EQ(stream_of(adapter.batches()), expected);
}

TEST_F(ZELMS_COMMANDS_TEST, BulkEraseHoldsTheEraseForAHundredTimesTerase)
{
    const u64 start = board.now_ns();
    ASSERT_TRUE(commands->bulk_erase(20, 2));
    ASSERT_TRUE(commands->flush());
    // TM 30, BE 31, BEM 32, NTPW 24, MT 33.
    STREAM expected = {{'j', {30u << 8 | 1}}, {'j', {31u << 8 | 1}}, {'j', {32u << 8 | 0}}, {'y', {10}},
                       {'j', {24u << 8 | 0}}};
    for (int i = 0; i < 100; ++i)
        expected.push_back({'y', {20000}});
    const STREAM tail = {{'j', {24u << 8 | 1}}, {'y', {4000}},         {'j', {33u << 8 | 1}},
                         {'y', {10}},           {'j', {31u << 8 | 0}}, {'j', {32u << 8 | 0}},
                         {'y', {10}},           {'j', {30u << 8 | 0}}, {'j', {33u << 8 | 0}}};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(stream_of(adapter.batches()), expected);
    // The adapter held the erase in board time.
    EXPECT_GE(board.now_ns() - start, 100u * 20'000'000u);
}

TEST_F(ZELMS_COMMANDS_TEST, Device725StepsItsOutputsThroughThePortAndLptOneAlone)
{
    DORV_ZELMS_COMMANDS other(hardware.chain(), *mapping, 725, &pins);
    other.set_pins(mapping->get_channel_pin_list());
    ASSERT_TRUE(other.set_sk(1) && other.set_sk(0) && other.set_lpt(1));
    ASSERT_TRUE(other.flush());
    // SK is pin 27, LPT1 pin 35.
    const STREAM expected = {{'N', {0x024000}}, {'i', {27u << 8}}, {'j', {27u << 8 | 1}}, {'i', {27u << 8 | 1}},
                             {'N', {0x020040}}, {'N', {0x094000}}, {'i', {27u << 8}},     {'j', {27u << 8}},
                             {'i', {27u << 8 | 1}}, {'N', {0x090040}}, {'j', {35u << 8 | 1}}};
    EXPECT_EQ(stream_of(adapter.batches()), expected);

    // Other devices: "j" on SK, and both LPT pins.
    adapter.clear_events();
    ASSERT_TRUE(commands->set_sk(1) && commands->set_lpt(0) && commands->flush());
    EXPECT_EQ(stream_of(adapter.batches()), (STREAM{{'j', {27u << 8 | 1}}, {'j', {35u << 8}}, {'j', {36u << 8}}}));
}

TEST_F(ZELMS_COMMANDS_TEST, TheAdapterRefusesAMalformedBatchWhole)
{
    struct CASE {
        const char* name;
        std::vector<u8> data;
    };
    const std::vector<CASE> cases = {
        {"jqM", {1, 24, 0, 0, 0, 0, 0, 0}},  // an unknown letter
        {"jM", {1, 24, 0}},                  // a payload cut short
        {"jM", {1, 24, 0, 0, 9}},            // a byte left over
        {"aM", {3, 5}},                      // fewer groups than counted
    };
    for (const CASE& c : cases) {
        std::vector<u8> buffer = c.data;
        buffer.resize(64);
        u32 length = 64;
        EXPECT_NE(scx_get_parameter(hardware.chain(), c.name, buffer.data(), &length, u32(c.data.size())), 0)
            << c.name;
    }
    EXPECT_TRUE(adapter.batches().empty());
    EXPECT_TRUE(device.commands.empty());
}
