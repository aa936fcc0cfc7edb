// Passive-serial configuration (mode 0) of a chain of three FPGAs on the board's
// passive-serial port.
#include "drive_test_support.h"
#include "support/message_recorder.h"

#include "engine/dorv_messages.h"
#include "virtual_board/models/ps_fpga_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAreArray;

namespace {

// The progress callback is a plain function that gets a number and no context pointer, so it can
// only report through a global. The values outlive a test case, which is why a run that reads them
// clears them first.
std::vector<unsigned int> g_percents;
void on_percent(unsigned int percent) { g_percents.push_back(percent); }

// Builds a repeatable test image from a length in bits and a seed. Since 37 is odd, the bytes run
// through 256 different values before the pattern repeats, so a dropped, repeated or shifted byte
// shows up when the model's received data is compared with the image.
std::vector<u8> image_of(u64 bits, u8 seed)
{
    // Rounds up to whole bytes: 12 bits need (12 + 7) / 8 = 2 bytes.
    std::vector<u8> bytes((bits + 7) / 8);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<u8>(seed + 37 * i);
    // Clears the unused high bits of a partly filled last byte. With 12 bits, 12 % 8 = 4 gives the
    // mask 0x0F. A length that is a multiple of 8 must skip this, because its mask would be 0 and
    // wipe a full byte; the guard also keeps back() off an empty vector.
    if (bits % 8 != 0)
        bytes.back() &= static_cast<u8>((1u << (bits % 8)) - 1);
    return bytes;
}

// The chain's devices and their configuration lengths (the device table's).
const char* const DEVICES[] = {"OV4E20", "BX1A10", "HV5F30"};
// Runs parallel to DEVICES: the same index picks a device's name, its model and its image. The
// expected texts below depend on these values too, and one of them spells out 1245184 as a
// literal.
constexpr u64 SIZES[] = {1492992, 1245184, 2621440};

// A board with three modelled devices and a programming chain that matches it, each device with an
// image of exactly its own length. Tests break one thing in this working setup before they call
// engage.
struct PS_BENCH {
    PS_BENCH()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        for (u32 i = 0; i < 3; ++i) {
            // The seeds are 0x11, 0x22 and 0x33, so the images differ in content and data
            // delivered to the wrong device can't pass for its own.
            images.push_back(image_of(SIZES[i], static_cast<u8>(0x11 * (i + 1))));
            models.push_back(std::make_unique<PS_FPGA_MODEL>(images[i], SIZES[i]));
        }
        // Position on the board follows the order of adding and must match the order of the chain
        // elements below, since models[1] is the one expected to be reported as device number 2.
        for (auto& model : models)
            board.add_passive_serial_device(*model);
        // The 7 is the number the tests pass to set_hardware to select this board.
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(7, "USB-Vextor [USB-0]", board);
        for (u32 i = 0; i < 3; ++i) {
            PGM_CHAIN_ELEMENT* element = chain.add(DEVICES[i]);
            element->set_operation_mask(PGM_OP_PROGRAM);
            auto bitfield = std::make_unique<PGMIO_BITFIELD>("test");
            bitfield->set_data(images[i], SIZES[i]);
            element->set_bitfield(std::move(bitfield));
        }
    }
    // Progress state lives outside the bench, so it is reset on the way out as well as on the way
    // in.
    ~PS_BENCH() { dorv_progress_reset_for_tests(); }

    // Members are destroyed in reverse order, so the registration goes before the board it was
    // given, and the board before the models added to it by reference. Keep that order when adding
    // members.
    std::vector<std::vector<u8>> images;
    std::vector<std::unique_ptr<PS_FPGA_MODEL>> models;
    VB_BOARD board;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
    PGM_CHAIN chain;
};

// One scenario: the fault is applied to a complete bench, and the rest is what engage must then
// return and post. The ids and texts are parallel, one entry of each per message.
struct PS_CASE {
    const char* name;
    std::function<void(PS_BENCH&)> fault;
    bool result;
    std::vector<u32> ids;  // between the start and end time messages
    std::vector<std::string> texts;
};

// Failure output and test lists name the case instead of dumping its bytes.
void PrintTo(const PS_CASE& c, std::ostream* os) { *os << c.name; }

}  // namespace

class PassiveSerial : public ::testing::TestWithParam<PS_CASE> {};

TEST_P(PassiveSerial, ConfiguresTheChainOrExplainsWhichDeviceFailed)
{
    const PS_CASE& c = GetParam();
    PS_BENCH bench;
    c.fault(bench);
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));
    g_percents.clear();
    programmer.set_progress_func(&on_percent);

    EXPECT_EQ(programmer.engage(PGM_PASSIVE_SERIAL, bench.chain.get(), false, nullptr), c.result);

    const auto records = recorder.records();
    // Must stop the test here, because front() and back() are undefined on an empty vector.
    // Requiring two records also means the start and end messages can't be the same one.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().id, dorv_msg_id::IDORV_PROG_START_TIME);
    EXPECT_EQ(records.back().id, dorv_msg_id::IDORV_PROG_END_TIME);
    std::vector<u32> ids;
    std::vector<std::string> texts;
    // Drops the first and last records, whose ids were checked above; their texts are not
    // compared.
    for (std::size_t i = 1; i + 1 < records.size(); ++i) {
        ids.push_back(records[i].id);
        texts.push_back(records[i].text);
    }
    EXPECT_THAT(ids, ElementsAreArray(c.ids));
    EXPECT_THAT(texts, ElementsAreArray(c.texts));
    // Nothing stays locked or open, whatever happened.
    EXPECT_TRUE(bench.board.sessions().idle()) << bench.board.sessions().describe();
    // Delivery and progress are checked for a successful run alone, as a failed one may stop
    // partway.
    if (c.result) {
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_TRUE(bench.models[i]->configured()) << i;
            EXPECT_EQ(bench.models[i]->received(), bench.images[i]) << i;
        }
        ASSERT_FALSE(g_percents.empty());
        EXPECT_EQ(g_percents.back(), 100u);
        // Equal neighbours pass: progress may repeat a percentage but never go back.
        EXPECT_TRUE(std::is_sorted(g_percents.begin(), g_percents.end()));
    }
}

// Bit counts in the messages run over the whole chain: when the second device refuses after 1500
// bits, the first has already taken its 1492992, so the text expects 1494492. Device numbers start
// at 1. A CONF_DONE failure names no device. Case names become part of the test names, so they
// keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassiveSerial,
    ::testing::Values(
        PS_CASE{"all_configured", [](PS_BENCH&) {}, true, {dorv_msg_id::IDORV_CONFIGURATION_SUCCEEDED},
                {"Configuration succeeded -- 3 device(s) configured"}},
        PS_CASE{"second_refuses",
                [](PS_BENCH& b) { b.models[1]->refuse_after(1500); },
                false,
                {dorv_msg_id::EDORV_PASSIVESERIAL_FAILED, dorv_msg_id::EDORV_PASSIVESERIAL_FAILED_INDEX,
                 dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"Device did not accept configuration data (after " + std::to_string(SIZES[0] + 1500) + " bits sent)",
                 "Device number 2 failed to configure in passive serial chain", "Configuration failed"}},
        PS_CASE{"first_refuses_at_once",
                [](PS_BENCH& b) { b.models[0]->refuse_after(1); },
                false,
                {dorv_msg_id::EDORV_PASSIVESERIAL_FAILED, dorv_msg_id::EDORV_PASSIVESERIAL_FAILED_INDEX,
                 dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"Device did not accept configuration data (after 1 bits sent)",
                 "Device number 1 failed to configure in passive serial chain", "Configuration failed"}},
        PS_CASE{"conf_done_stays_low",
                [](PS_BENCH& b) { b.models[2]->hold_conf_done_low(true); },
                false,
                {dorv_msg_id::EDORV_CONDONE_ERROR, dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"CONF_DONE pin failed to go high", "Configuration failed"}},
        PS_CASE{"reset_fails",
                [](PS_BENCH& b) { b.models[0]->fail_reset(true); },
                false,
                {dorv_msg_id::EDORV_PASSIVESERIAL_NODATASENT, dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"Unable to reset device before configuration", "Configuration failed"}},
        PS_CASE{"chain_held_by_another_client",
                [](PS_BENCH& b) { b.board.faults().hold_chain_lock("Other App"); },
                false,
                {dorv_msg_id::EDORV_CHAIN_IN_USE, dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"Device chain in use", "Configuration failed"}},
        PS_CASE{"open_fails_after_the_lock",
                [](PS_BENCH& b) { b.board.faults().fail_call("scx_open_entire_device_chain", 86, 1); },
                false,
                {dorv_msg_id::EDORV_SERVER_HARDWARE_UNAVAILABLE, dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"JTAG Server can't access selected programming hardware", "Configuration failed"}},
        PS_CASE{"device_lock_refused",
                [](PS_BENCH& b) { b.board.faults().fail_call("scx_lock", 43, 1, "Other App"); },
                false,
                {dorv_msg_id::EDORV_DEVICE_IN_USE, dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"Application Other App is using the target device", "Configuration failed"}},
        // A server that answers the open without a handle has sent nothing.
        PS_CASE{"open_answers_without_a_handle",
                [](PS_BENCH& b) { b.board.faults().answer_without_handle("scx_open_entire_device_chain"); },
                false,
                {dorv_msg_id::EDORV_PROCESSING_ERROR, dorv_msg_id::EDORV_CONFIGURATION_FAILED},
                {"Programming error: the JTAG server opened the passive-serial chain without a device handle",
                 "Configuration failed"}}),
    [](const ::testing::TestParamInfo<PS_CASE>& info) { return std::string(info.param.name); });

TEST(PassiveSerialChain, AnElementWithoutABitstreamFailsBeforeTouchingTheHardware)
{
    PS_BENCH bench;
    // Index 1 is the middle element, reported as device 2; its neighbours keep valid images.
    bench.chain[1]->set_bitfield(std::unique_ptr<PGMIO_BITFIELD>());
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));

    EXPECT_FALSE(programmer.engage(PGM_PASSIVE_SERIAL, bench.chain.get(), false, nullptr));

    // The file library names the element without data; then the configuration fails.
    const auto records = recorder.records();
    // The four are the start time, the element's error, the general failure and the end time.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].type, MSG_POST_ERROR);
    EXPECT_NE(records[1].text.find("(device 2)"), std::string::npos) << records[1].text;
    EXPECT_EQ(records[2].text, "Configuration failed");
    // The first device has a usable image, so a reset here would mean the chain was started before
    // its later elements were checked.
    EXPECT_EQ(bench.models[0]->resets(), 0u);
    EXPECT_EQ(bench.board.log().count("scx_lock_chain"), 0u);
}

// An image one byte shorter or longer than its device takes is refused before anything
// is sent: the message names the file, the device and both lengths.
TEST(PassiveSerialChain, AnImageOfAnotherLengthIsRefusedBeforeTouchingTheHardware)
{
    // The deltas are in bits, one byte either way: 1245176 and 1245192 against the 1245184 the
    // device takes.
    for (const i64 delta : {-8, 8}) {
        SCOPED_TRACE(delta);
        PS_BENCH bench;
        // The sum is done in signed arithmetic so that the negative delta is a plain subtraction.
        const u64 bits = static_cast<u64>(static_cast<i64>(SIZES[1]) + delta);
        auto bitfield = std::make_unique<PGMIO_BITFIELD>("test");
        // Data and stated length agree with each other, so the mismatch with the device is the
        // sole reason to refuse.
        bitfield->set_data(image_of(bits, 0x5C), bits);
        bench.chain[1]->set_bitfield(std::move(bitfield));
        bench.chain[1]->m_file_path = FIO_PATH("second.dsb");
        MESSAGE_RECORDER recorder;
        DORV_PROGRAMMER programmer;
        ASSERT_TRUE(programmer.set_hardware(7));

        EXPECT_FALSE(programmer.engage(PGM_PASSIVE_SERIAL, bench.chain.get(), false, nullptr));

        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[1].type, MSG_POST_ERROR);
        EXPECT_EQ(records[1].text, "Can't use programming file second.dsb for device BX1A10 (device 2) -- the "
                                   "configuration image in the file is " +
                                       std::to_string(bits) + " bits long; device BX1A10 takes 1245184 bits");
        EXPECT_EQ(records[2].text, "Configuration failed");
        // Covers the first and third devices too, whose images do fit: one bad element must hold
        // back the whole chain.
        for (const auto& model : bench.models) {
            EXPECT_EQ(model->resets(), 0u);
            EXPECT_EQ(model->bits_received(), 0u);
        }
        EXPECT_EQ(bench.board.log().count("scx_lock_chain"), 0u);
        EXPECT_EQ(bench.board.counters().bits_shifted, 0u);
    }
}
