// Key programming through engage and the board: the key store of the FPGA model
// takes the file's key (and fuse bits) and reports what it holds.
#include "ekp_rig.h"

#include "base_settings/cfg_settings.h"
#include "configuration/dorv_ekp_algorithm.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/fixtures/vb_key_store_params.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace {

// Runs design security keys through DORV_PROGRAMMER::engage into a modelled key store, then checks
// what the store holds, which texts the host saw and which clock parameters the cable was given. A
// test builds an EKP_RIG, makes the chain, writes the key file and engages; write_file hands the
// file to the chain elements, so the chain has to exist first. Faults, preloaded states and
// replacement stores go in before engage. Two parameterized suites share one table of devices, and
// the last test calls the status decoder without a board.
const std::string PROGRAMMING_1 = "Programming device 1";
const std::string OK = "Successfully performed operation(s)";
// init's ID-code check shows the code.
const std::string ID_BX1A10 = "Device 1 contains JTAG ID code 0x05D10EFF";
const std::string ID_HV5F30 = "Device 1 contains JTAG ID code 0x05A30EFF";
const std::string ID_HX1G70 = "Device 1 contains JTAG ID code 0x05C70EFF";

// Each key family programs the file's key into its key store.
struct FAMILY_CASE {
    const char* label;
    const char* device;
    bool volatile_key;
    bool tamper;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FAMILY_CASE. Without it a failing case would be printed as raw bytes instead of its label.
void PrintTo(const FAMILY_CASE& c, std::ostream* os) { *os << c.label; }

class EkpFamilies : public ::testing::TestWithParam<FAMILY_CASE> {};

// The file's key comes from seed 1, the KEY_FILE default, so the store is compared with key_of(1).
// In the volatile case the non-volatile place must also stay empty, which catches a key sent to
// the wrong one.
TEST_P(EkpFamilies, TheStoreHoldsTheFilesKey)
{
    const FAMILY_CASE& c = GetParam();
    EKP_RIG rig(c.device);
    rig.make_chain();
    KEY_FILE k;
    k.volatile_key = c.volatile_key;
    k.tamper = c.tamper;
    rig.write_file(k);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.texts_between());
    const std::vector<u8> key = EKP_RIG::key_of(1);
    if (c.volatile_key) {
        ASSERT_TRUE(rig.store->volatile_key().has_value());
        EXPECT_EQ(*rig.store->volatile_key(), key);
        EXPECT_FALSE(rig.store->nv_key().has_value());
    } else {
        ASSERT_TRUE(rig.store->nv_key().has_value());
        EXPECT_EQ(*rig.store->nv_key(), key);
    }
    EXPECT_EQ(rig.store->tamper(), c.tamper);
    EXPECT_TRUE(rig.has_text(PROGRAMMING_1));
    EXPECT_EQ(rig.texts_between().back(), OK);
    EXPECT_EQ(rig.store->refused_shifts(), 0u);
    // Family 0 burns the file's fuse bits first, under the programming pin.
    if (rig.store->params().needs_pin) {
        // The file's fuse section is 4 bits long, so only the low nibble is compared with FUSES,
        // which is 0x0B.
        ASSERT_TRUE(rig.store->fuses().has_value());
        EXPECT_EQ(rig.store->fuses()->at(0) & 0x0F, EKP_RIG::FUSES);
    }
    // No key byte in the debug output.
    const std::string hex = fmt::format("{:02X}{:02X}", key[0], key[1]);
    // For seed 1 the first two key bytes are 0x5A ^ 37 = 0x7F and 0x5A ^ 48 = 0x6A, so a debug
    // line containing 7F6A fails the test.
    for (const std::string& line : rig.recorder.debug_lines())
        EXPECT_EQ(line.find(hex), std::string::npos) << line;
}

// Shared by both parameterized suites, so a row added here runs once with a store that takes the
// key and once with one that does not. The label becomes the test name and has to be unique, made
// of letters, digits and underscores. A row with both a volatile key and tamper protection needs a
// device that accepts the pair; BX1A10 refuses it, as RefusedRequestsGiveAMessageAndFail shows.
const FAMILY_CASE FAMILY_CASES[] = {
    FAMILY_CASE{"family0_nv_fuses_pin", "KA6K10", false, false},
    FAMILY_CASE{"family0_nv_tamper", "KA6K10", false, true},
    FAMILY_CASE{"family1_volatile", "BX1A10", true, false},
    FAMILY_CASE{"family1_nv_tamper", "BX1A10", false, true},
    FAMILY_CASE{"family2_volatile_tamper", "KB5K20", true, true},
    FAMILY_CASE{"family2_nv", "KB5K20", false, false},
    FAMILY_CASE{"family3_volatile", "KC6K30", true, false},
    FAMILY_CASE{"family4_volatile_write_status", "HV5F30", true, false},
    FAMILY_CASE{"family4_nv_tamper", "OV4E20", false, true},
    FAMILY_CASE{"family4_family64_volatile_tamper", "KV2G40", true, true},
    FAMILY_CASE{"family5_volatile", "HX1G70", true, false},
    FAMILY_CASE{"family5_nv_tamper", "HX1G70", false, true},
};

INSTANTIATE_TEST_SUITE_P(Families, EkpFamilies, ::testing::ValuesIn(FAMILY_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// A store that never commits the key (it wants far more idle clocks after the shift
// than any algorithm gives): every family reports the failed check, never success.
class EkpKeyNotTaken : public ::testing::TestWithParam<FAMILY_CASE> {};

// Uses the same files and chains as the suite above and changes only the store's timing, so the
// failure has to come from the check after programming. Neither key place nor the tamper state may
// show a change afterwards.
TEST_P(EkpKeyNotTaken, IsAVerifyFailure)
{
    const FAMILY_CASE& c = GetParam();
    EKP_RIG rig(c.device);
    VB_KEY_STORE_PARAMS slow = vb_key_store_params(c.device);
    slow.program_clocks = 1000000;
    // Assigning the new store destroys the one the rig's constructor hooked up. The FPGA model and
    // the board's pin listener were given raw pointers to that one, so both have to be pointed at
    // the new store before engage runs.
    rig.store = std::make_unique<VB_KEY_STORE>(slow);
    rig.fpga->attach_key_store(rig.store.get());
    rig.board.set_pin_listener(rig.store.get());
    rig.make_chain();
    KEY_FILE k;
    k.volatile_key = c.volatile_key;
    k.tamper = c.tamper;
    rig.write_file(k);

    EXPECT_FALSE(rig.engage());

    EXPECT_TRUE(rig.has_text("Verification failed for device number 1")) << testing::PrintToString(rig.texts_between());
    EXPECT_FALSE(rig.has_text(OK));
    EXPECT_EQ(rig.texts_between().back(), "Operation failed");
    EXPECT_FALSE(rig.store->volatile_key().has_value());
    EXPECT_FALSE(rig.store->nv_key().has_value());
    EXPECT_FALSE(rig.store->tamper());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

INSTANTIATE_TEST_SUITE_P(Families, EkpKeyNotTaken, ::testing::ValuesIn(FAMILY_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// KEY_FILE{} stands for a volatile key without tamper protection at 10 MHz. The whole message list
// is compared, so an extra, missing or reordered text fails too.
TEST(EkpEngage, VolatileKeyOnFamily1NeedsNoClockRaise)
{
    EKP_RIG rig("BX1A10");
    rig.make_chain();
    rig.write_file(KEY_FILE{});
    ASSERT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (std::vector<std::string>{ID_BX1A10, PROGRAMMING_1, OK}));
    EXPECT_TRUE(rig.parameter_values("Set_TCK_Frequency_KHz").empty());
}

// The file gives its clock in Hz and the cable parameter takes kHz: 12500000 becomes 12500, set a
// single time. The control parameter must go to 1 and then back to 0; parameter_values keeps the
// order of the calls.
TEST(EkpEngage, NonVolatileKeyRaisesTheClockAndGivesItBack)
{
    EKP_RIG rig("BX1A10");
    rig.make_chain();
    KEY_FILE k;
    k.volatile_key = false;
    k.tck_hz = 12500000;
    rig.write_file(k);
    ASSERT_TRUE(rig.engage());
    EXPECT_EQ(rig.parameter_values("Set_TCK_Frequency_KHz"), std::vector<u32>{12500});
    EXPECT_EQ(rig.parameter_values("Set_TCK_Frequency_Control"), (std::vector<u32>{1, 0}));
}

TEST(EkpEngage, FailedKeyCheckStillGivesTheClockBack)
{
    EKP_RIG rig("BX1A10");
    VB_KEY_STORE_PARAMS slow = vb_key_store_params("BX1A10");
    slow.program_clocks = 5000;  // more idle clocks than the algorithm gives: the key is not taken
    rig.store = std::make_unique<VB_KEY_STORE>(slow);
    rig.fpga->attach_key_store(rig.store.get());
    rig.board.set_pin_listener(rig.store.get());
    rig.make_chain();
    KEY_FILE k;
    k.volatile_key = false;
    rig.write_file(k);
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (std::vector<std::string>{ID_BX1A10, PROGRAMMING_1,
                                                             "Verification failed for device number 1",
                                                             "Operation failed"}));
    // Same history as after a successful run: the control is turned on once and off once although
    // the key check failed.
    EXPECT_EQ(rig.parameter_values("Set_TCK_Frequency_Control"), (std::vector<u32>{1, 0}));
    EXPECT_FALSE(rig.store->nv_key().has_value());
}

// Setting the frequency is made to fail with the unknown-hardware error. By default that stops the
// run and no key is programmed; with DORV_DISABLE_EKP_SNOB_MODE on, the same message is still
// reported but the run goes on and the key is stored. snob_off is therefore the expected value of
// both the result and the presence of the key.
TEST(EkpEngage, HardwareWithoutTheClockControl)
{
    for (bool snob_off : {false, true}) {
        EKP_RIG rig("BX1A10");
        rig.make_chain();
        KEY_FILE k;
        k.volatile_key = false;
        rig.write_file(k);
        if (snob_off)
            cfg_set_value("DORV_DISABLE_EKP_SNOB_MODE", "on");
        rig.board.faults().fail_every_call("scx_set_parameter", SCX_ERR_UNKNOWN_HARDWARE, {}, -1,
                                           "Set_TCK_Frequency_KHz");
        const bool ok = rig.engage();
        EXPECT_TRUE(rig.has_text("Programming status: Current hardware doesn't support security key programming"));
        EXPECT_EQ(ok, snob_off);
        EXPECT_EQ(rig.store->nv_key().has_value(), snob_off);
        // The control was never turned on, so it is not set back either.
        EXPECT_TRUE(rig.parameter_values("Set_TCK_Frequency_Control").empty());
    }
}

// What init reports of a device that already holds something, and whether it goes on
// with a volatile key (key family 4, a write-status register).
struct STATE_CASE {
    u32 preload;
    const char* text;  // "" for none; %d is the device number
    bool goes_on;
};

// A state that stops the run does so before the ID code is reported, so the expected list is the
// status text followed by the failure. A state that lets it go on puts its text, if it has one,
// ahead of the ID code, programming and success texts. That makes four texts for 0x11, two for
// 0x0B and three for 0x00.
TEST(EkpEngage, PreloadedStatesGiveTheirTextAndGoOnOrStop)
{
    const STATE_CASE cases[] = {
        {0x00, "", true},
        {0x01, "Device 1 has already had a volatile design security key successfully programmed for optional-secure bitstream configuration.  It can accept both secured and unsecured configuration bitstreams", true},
        {0x11, "Device 1 has already had a volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams", true},
        {0x0B, "Device 1 has already had a non-volatile design security key successfully programmed for optional-secure bitstream configuration.  It can accept both secured and unsecured configuration bitstreams", false},
        {0x0E, "Device 1 has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration with the tamper protection bit set.  It can only accept secured configuration bitstreams", false},
        {0x8B, "Device 1 is disabled. It cannot accept any configuration bitstreams", false},
        {0x20, "Detected failed attempt to program the non-volatile design security key on device 1", false},
        {0x51, "Device 1 has already had a locked volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams", false},
        {0x21, "Device 1 has already had a volatile design security key successfully programmed for optional-secure bitstream configuration and factory test-mode disabled.  It can accept both secured and unsecured configuration bitstreams", true},
        {0x04, "Detected failed attempt to program the non-volatile design security key on device 1", false},
    };
    for (const STATE_CASE& c : cases) {
        // A new rig per row, because a row that goes on leaves a programmed key in its store.
        EKP_RIG rig("HV5F30");
        rig.make_chain();
        rig.write_file(KEY_FILE{});
        rig.store->preload_status(c.preload);
        const bool ok = rig.engage();
        const auto t = rig.texts_between();
        std::vector<std::string> expected;
        if (c.text[0] != '\0')
            expected.push_back(std::string("Programming status: ") + c.text);
        if (c.goes_on) {
            expected.push_back(ID_HV5F30);
            expected.push_back(PROGRAMMING_1);
        }
        expected.push_back(c.goes_on ? OK : "Operation failed");
        EXPECT_EQ(t, expected) << std::hex << c.preload;
        EXPECT_EQ(ok, c.goes_on) << std::hex << c.preload;
    }
}

// The fuse is set before the run while the file asks for tamper protection too. That must not
// count as an error: the run reports the skipped fuse after the programming text, still stores the
// key and ends in success.
TEST(EkpEngage, Family5TamperFuseAlreadySetIsSkippedAndTheDeviceCounted)
{
    EKP_RIG rig("HX1G70");
    rig.make_chain();
    rig.store->set_tamper_fuse(true);
    KEY_FILE k;
    k.volatile_key = false;
    k.tamper = true;
    rig.write_file(k);
    ASSERT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (std::vector<std::string>{
                  ID_HX1G70, PROGRAMMING_1,
                  "The Tamper Protection Mode fuse has been programmed. Skipping programming of this fuse for device 1.",
                  OK}));
    ASSERT_TRUE(rig.store->nv_key().has_value());
}

// The store already holds the key of seed 9 (first byte 0x17) while the file brings that of seed 1
// (first byte 0x7F). The run has to fail with the text for the state it found, and the older key
// must be left as it was.
TEST(EkpEngage, SecondDifferentNonVolatileKeyIsAFailedAttempt)
{
    EKP_RIG rig("BX1A10");
    rig.make_chain();
    rig.store->set_nv_key(EKP_RIG::key_of(9));
    KEY_FILE k;
    k.volatile_key = false;
    rig.write_file(k);
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(rig.has_text("Programming status: Device 1 has already had a non-volatile design security key "
                             "successfully programmed for optional-secure bitstream configuration.  It can accept "
                             "both secured and unsecured configuration bitstreams"));
    EXPECT_EQ(*rig.store->nv_key(), EKP_RIG::key_of(9));
}

// The two refusals end differently. The tamper request gives an error text and a closing failure
// text; the verify request gives the error text alone, which the full list comparison pins down.
TEST(EkpEngage, RefusedRequestsGiveAMessageAndFail)
{
    {
        // A volatile key with tamper protection on key family 1.
        EKP_RIG rig("BX1A10");
        rig.make_chain();
        KEY_FILE k;
        k.tamper = true;
        rig.write_file(k);
        EXPECT_FALSE(rig.engage());
        const auto t = rig.texts_between();
        EXPECT_NE(std::find(t.begin(), t.end(),
                            "Programming error: device 1 cannot take a volatile key with tamper protection"),
                  t.end());
        EXPECT_EQ(t.back(), "Operation failed");
    }
    {
        // A key element asking for verify.
        EKP_RIG rig("BX1A10");
        rig.make_chain();
        KEY_FILE k;
        // write_file puts this mask on the chain element after the file has been loaded; the
        // file's own mask stays at PGM_OP_PROGRAM. Both bits together are the 0x3 quoted in the
        // message.
        k.operations = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        rig.write_file(k);
        EXPECT_FALSE(rig.engage());
        EXPECT_EQ(rig.texts_between(),
                  (std::vector<std::string>{
                      "Programming error: the key of device 1 can only be programmed (operations 0x3 asked for)"}))
            << testing::PrintToString(rig.recorder.texts());
        EXPECT_FALSE(rig.store->volatile_key().has_value());
    }
}

// A stop between two devices cancels, and the cable gets its clock control back.
TEST(EkpEngage, StopBetweenDevicesCancels)
{
    // The progress lambda captures nothing, so it reaches the programmer through a static pointer,
    // which needs no capture.
    static DORV_PROGRAMMER* s_programmer = nullptr;
    EKP_RIG rig("BX1A10");
    // Two devices, each with its own key store.
    VB_FPGA_SRAM_MODEL second(vb_key_fpga_params("BX1A10"));
    VB_KEY_STORE second_store(vb_key_store_params("BX1A10"));
    second.attach_key_store(&second_store);
    rig.board.add_device(second);
    // Both chain elements carry the rig's device name, so write_file gives each of them the same
    // key file.
    rig.make_chain(2);
    KEY_FILE k;
    k.volatile_key = false;
    rig.write_file(k);
    s_programmer = &rig.programmer;
    rig.programmer.set_progress_func([](unsigned int percent) {
        // The stop is asked for from the halfway mark on. The checks below count on the first
        // device having its key by then and the second not yet.
        if (percent >= 50 && s_programmer != nullptr)
            s_programmer->set_user_stop(true);
    });
    EXPECT_FALSE(rig.engage());
    // The rig's programmer dies with this test while the static pointer lives on, so it is cleared
    // here.
    s_programmer = nullptr;
    EXPECT_EQ(rig.texts_between().back(), "Operation canceled") << testing::PrintToString(rig.texts_between());
    EXPECT_TRUE(rig.store->nv_key().has_value()) << rig.store->refused_shifts() << " " << second_store.refused_shifts() << " " << rig.store->status() << " " << second_store.status();
    EXPECT_FALSE(second_store.nv_key().has_value()) << rig.store->refused_shifts() << " " << second_store.refused_shifts() << " " << rig.store->status() << " " << second_store.status();
    EXPECT_EQ(rig.parameter_values("Set_TCK_Frequency_Control"), (std::vector<u32>{1, 0}));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Client errors at the device lock, in a key shift and at the status read fail the
// run, leave nothing open and give the clock control back.
TEST(EkpEngage, ClientErrorsFailTheRunAndReleaseEverything)
{
    struct CASE {
        const char* call;
        u32 nth;
    };
    for (const CASE& c : {CASE{"scx_lock", 1}, CASE{"scx_access_dr", 1}, CASE{"scx_access_dr", 3},
                          CASE{"scx_access_dr_multiple", 1}, CASE{"scx_access_ir_multiple", 4}}) {
        EKP_RIG rig("BX1A10");
        rig.make_chain();
        KEY_FILE k;
        k.volatile_key = false;
        rig.write_file(k);
        rig.board.faults().fail_call(c.call, SCX_ERR_CHAIN_IN_USE, c.nth);
        const bool ok = rig.engage();
        if (rig.board.faults().pending() != 0)
            continue;  // the road never made that call
        EXPECT_FALSE(ok) << c.call << " " << c.nth;
        EXPECT_EQ(rig.texts_between().back(), "Operation failed") << c.call << " " << c.nth;
        const auto control = rig.parameter_values("Set_TCK_Frequency_Control");
        // A run that failed before the control was turned on has no history at all; one that
        // failed later must have 0 as its last value.
        EXPECT_TRUE(control.empty() || control.back() == 0) << c.call << " " << c.nth;
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// A client error at any TAP-table read (the chain view with dummy positions is the
// first) never ends the process: the key is programmed, or the run fails with an error.
TEST(EkpEngage, TableReadErrorsNeverAbort)
{
    // Filled by a good run that counts the table reads; the loops below then fail each of them in
    // turn with each code, on a new rig every time.
    u32 reads = 0;
    {
        EKP_RIG rig("HV5F30");
        rig.make_chain();
        rig.write_file(KEY_FILE{});
        ASSERT_TRUE(rig.engage());
        reads = static_cast<u32>(rig.board.log().count("scx_read_tap_table"));
        ASSERT_GE(reads, 1u);
    }
    for (i32 code : {87, 89, 36, 2, 80, 38}) {
        for (u32 nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE("code " + std::to_string(code) + ", read " + std::to_string(nth));
            EKP_RIG rig("HV5F30");
            rig.make_chain();
            rig.write_file(KEY_FILE{});
            rig.board.faults().fail_call("scx_read_tap_table", code, nth);
            bool ok = false;
            ASSERT_NO_THROW(ok = rig.engage());
            // Up to the faulty read the run is the same as the counted one, so the nth read has to
            // be reached and the fault used up.
            EXPECT_EQ(rig.board.faults().pending(), 0u);
            if (ok) {
                EXPECT_EQ(rig.texts_between().back(), OK);
                ASSERT_TRUE(rig.store->volatile_key().has_value());
                EXPECT_EQ(*rig.store->volatile_key(), EKP_RIG::key_of(1));
            } else {
                EXPECT_EQ(rig.texts_between().back(), "Operation failed");
            }
            EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        }
    }
}

// A client error inside a key sequence names the step of the sequence it stopped at
// (family 1, non-volatile key: key enable, 100 ms, halt, 2.5 ms, configure, 0.5 ms,
// key set-up, 100 clocks, non-volatile prepare, the key instruction, 100 clocks, the
// key bits, the long wait).
TEST(EkpEngage, AFailedStepIsNamed)
{
    EKP_RIG rig("BX1A10");
    rig.make_chain();
    KEY_FILE k;
    k.volatile_key = false;
    rig.write_file(k);
    // The second delay of the run is the 2.5 ms one: key enable is step 1, 100 ms step 2, halt
    // step 3 and 2.5 ms step 4 of the 13, hence the 2500 us in the message. The key bits are step
    // 12, so the store must stay empty.
    rig.board.faults().fail_call("scx_delay", SCX_ERR_CHAIN_IN_USE, 2);

    EXPECT_FALSE(rig.engage());

    const std::vector<std::string> lines = rig.recorder.debug_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "key programming of device 1 stopped in the key sequence at step 4 of 13 (delay 2500 us)"),
              lines.end())
        << testing::PrintToString(lines);
    EXPECT_FALSE(rig.store->nv_key().has_value());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(EkpStatus, DecodeTable)
{
    struct CASE {
        u32 status;
        u32 state;
    };
    // 0x8B reads as disabled; 0x0B as the non-volatile key (bit 0 dropped beside bits 1 or 3).
    for (const CASE& c : {CASE{0x8B, 18}, CASE{0x0B, 9}, CASE{0x80, 18}, CASE{0x11, 2}, CASE{0x71, 8},
                          CASE{0x30, 7}, CASE{0x2E, 15}, CASE{0x21, 6}}) {
        // None of the rows expects 99, so a decoder that left the state untouched would fail the
        // check.
        u32 state = 99;
        DORV_JTAG_EKP_ALGORITHM::decode_key_status(c.status, state);
        EXPECT_EQ(state, c.state) << std::hex << c.status;
    }
}

}  // namespace
