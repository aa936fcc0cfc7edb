// Our provisioning plug-in, loaded and run through the programmer against the board's
// SDM and the provisioning service: the wrapped key stored in a file or the SDM's flash,
// the plug-in's messages, and every service, device and client fault failing with a
// message and nothing stored.
#include "unified_rig.h"

#include "bkp_provisioning_service.h"
#include "configuration/dorv_bkp_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr const char* CFG = "line-7";
constexpr u32 KEY_WORDS = 8;
// The wrapped key: magic, k, UID (2), nonce, k sealed words, tag, CRC.
constexpr u32 WKEY_WORDS = KEY_WORDS + 7;
// 8 MiB is 0x800000 bytes.
constexpr u64 FLASH_BYTES = 8ull << 20;  // the rig's 64-Mbit flash
// The key's place is the last 64 KiB of the flash: 0x800000 - 0x10000 = 0x7F0000.
constexpr u64 WKEY_ADDRESS = FLASH_BYTES - 64 * 1024;
// The first SDM command the plug-in sends for a device. Tests count it in the command log to show
// that the device was not asked at all.
constexpr u32 PUF_IDENTITY = 0x0E0;

// A file that can't be opened gives an empty vector, so a missing key file shows up as a wrong
// size or content.
std::vector<u8> file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins bytes to words, least significant byte first: 57 4B 45 59 becomes 0x59454B57. One to three
// bytes left over at the end are dropped.
std::vector<u32> words_of(const std::vector<u8>& bytes)
{
    std::vector<u32> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = u32{bytes[4 * i]} | u32{bytes[4 * i + 1]} << 8 | u32{bytes[4 * i + 2]} << 16 |
                   u32{bytes[4 * i + 3]} << 24;
    return words;
}

// Sixteen upper-case digits with leading zeros, as the plug-in's messages and the service's
// requests write a UID: 0x1F gives 000000000000001F.
std::string hex16(u64 value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// Holds the board with its SDM, the running service and a directory of its own for one test. A
// test builds its settings with options(), passes them to run(), then compares what the file, the
// flash, the message recorder and the service saw. The two PGM_BKP settings live outside the
// fixture, so the constructor sets them and the destructor puts them back for the next test.
class Provisioning : public testing::Test {
protected:
    Provisioning() : rig(false, false)
    {
        rig.sdm->boot_firmware();
        rig.attach_hardware();
        service.add_configuration(CFG, KEY_WORDS);
        EXPECT_TRUE(service.start());
        // Process id and test name together keep tests that run side by side out of each other's
        // directory. A directory left by an earlier process with the same id is cleared first.
        dir = std::filesystem::temp_directory_path() /
              ("provisioning_test_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        wkey = dir / "device.wkey";
        cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", wkey.string());
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "off");
    }
    ~Provisioning() override
    {
        // The programmer has to let go of the device before the sessions are checked, or the check
        // would count its open session.
        rig.programmer.bkp_programmer_terminate();
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", "");
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "off");
        std::filesystem::remove_all(dir);
    }

    PGMBKP_OPTIONS options(const std::string& cfg_id = CFG) const
    {
        PGMBKP_OPTIONS o;
        o.cfg_id = cfg_id;
        o.plugin_path = BKP_OUR_PLUGIN_PATH;
        o.ip = "127.0.0.1";
        // The port is read when the options are made, so the service has to be started before.
        o.port = service.port_text();
        return o;
    }

    // Initialises the programmer's BKP side with the plug-in, then calls the plug-in's
    // provisioning function as the host would. A test that runs it again calls
    // bkp_programmer_terminate in between.
    Status_t run(const PGMBKP_OPTIONS& o, bool prefetch = false)
    {
        EXPECT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, o, prefetch));
        // EXPECT_TRUE above does not stop the test, so a failed init gets this far; without the
        // check the call below would go through a null pointer.
        if (rig.programmer.get_bkp_provision_func() == nullptr || rig.programmer.get_bkp_programmer() == nullptr)
            return STATUS_FAILURE;
        return rig.programmer.get_bkp_provision_func()(*rig.programmer.get_bkp_programmer());
    }

    // The key depends on the configuration and the device's UID, so a key made for another device
    // doesn't match.
    std::vector<u32> expected_key() const { return service.key_for(CFG, rig.sdm->puf().uid()); }

    // Nothing of a key anywhere: no file, the flash's key sector erased.
    void expect_nothing_stored()
    {
        EXPECT_FALSE(std::filesystem::exists(wkey));
        // Erased flash reads 0xFF. The first four bytes are enough, since a stored key begins
        // there with its magic word.
        EXPECT_EQ(rig.flash->read_range(WKEY_ADDRESS, 4), (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_FALSE(rig.sdm->unwrap_stored_key().has_value());
    }

    // The texts of error messages with id 20513, in the order posted. Info lines and errors with
    // other ids are left out.
    std::vector<std::string> errors() const
    {
        std::vector<std::string> texts;
        for (const auto& r : recorder.records())
            if (r.id == 20513u && r.type == MSG_POST_ERROR)
                texts.push_back(r.text);
        return texts;
    }

    UNIFIED_RIG rig;
    BKP_PROVISIONING_SERVICE service;
    MESSAGE_RECORDER recorder{true};
    std::filesystem::path dir;
    std::filesystem::path wkey;
};

TEST_F(Provisioning, WrappedKeyGoesToTheFileAndOnlyThisDeviceOpensIt)
{
    ASSERT_EQ(run(options()), STATUS_SUCCESS);

    const std::vector<u8> bytes = file_bytes(wkey);
    // 8 key words and 7 others make 15 words, 60 bytes.
    ASSERT_EQ(bytes.size(), 4u * WKEY_WORDS);
    // Least significant byte first: the magic word 0x59454B57 reads "WKEY".
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "WKEY");
    const std::vector<u32> words = words_of(bytes);
    EXPECT_EQ(words[1], KEY_WORDS);
    // The UID takes words 2 and 3, low half first.
    EXPECT_EQ(u64{words[2]} | u64{words[3]} << 32, rig.sdm->puf().uid());
    boost::crc_32_type crc;
    // The CRC covers the 56 bytes before it and not its own word.
    crc.process_bytes(bytes.data(), bytes.size() - 4);
    EXPECT_EQ(words.back(), crc.checksum());

    // The key the service handed out is inside, sealed: no plain key word in the file.
    const std::vector<u32> key = expected_key();
    ASSERT_EQ(key.size(), KEY_WORDS);
    EXPECT_EQ(rig.sdm->puf().unwrap(words), key);
    for (u32 word : key)
        EXPECT_THAT(words, Not(Contains(word)));
    // Another device's PUF does not open it.
    VB_SDM_FPGA_PARAMS other_params = rig.sdm->sdm_params();
    // A neighbouring seed is enough to make another device; the stored words must not open under
    // it.
    other_params.puf_seed += 1;
    EXPECT_FALSE(VB_SDM_PUF(other_params.puf_seed, 1).unwrap(words).has_value());
    EXPECT_EQ(rig.sdm->puf().keys_wrapped(), 1u);

    // The info lines in order, the debug lines only in the debug output.
    std::vector<std::pair<u32, std::string>> posted;
    for (const auto& r : recorder.records())
        posted.emplace_back(r.id, r.text);
    // ElementsAre fixes number and order, so one extra message fails the test as well as a missing
    // one.
    EXPECT_THAT(posted,
                ElementsAre(std::pair<u32, std::string>{20511u, "BKP PLUGIN: device UID 0x" + hex16(rig.sdm->puf().uid()) +
                                                                    ", PUF type 1"},
                            std::pair<u32, std::string>{20511u, "BKP PLUGIN: PUF enrolled (16 helper words)"},
                            std::pair<u32, std::string>{20511u, "BKP PLUGIN: key material of configuration line-7 "
                                                                "received (8 words)"},
                            std::pair<u32, std::string>{20511u, "BKP PLUGIN: wrapped key stored (15 words)"}));
    const auto debug = recorder.debug_lines();
    EXPECT_THAT(debug, Contains("BKP PLUGIN: provisioning starts"));
    EXPECT_THAT(debug, Contains("BKP PLUGIN: wrapped key of 15 words"));
    EXPECT_EQ(service.keys_served(), 1u);
    ASSERT_EQ(service.requests().size(), 1u);
    // "KEY line-7 " has 11 characters, the UID 16 and the space 1, together 28. What follows in
    // the request is not compared.
    EXPECT_EQ(service.requests()[0].substr(0, 28), "KEY line-7 " + hex16(rig.sdm->puf().uid()) + " ");
}

TEST_F(Provisioning, WithoutANameTheFileIsBkpAutoInTheWorkingDirectory)
{
    cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", "");
    // The working directory belongs to the whole process. It is put back before the ASSERT, which
    // would leave the test on a failure and let later tests run in a removed directory.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const Status_t status = run(options());
    std::filesystem::current_path(before);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(rig.sdm->puf().unwrap(words_of(file_bytes(dir / "bkp_auto.wkey"))), expected_key());
}

TEST_F(Provisioning, WrappedKeyGoesToTheSdmFlash)
{
    cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "on");
    ASSERT_EQ(run(options()), STATUS_SUCCESS);
    // The file name is still set by the fixture, yet with the flash setting on no file is written.
    EXPECT_FALSE(std::filesystem::exists(wkey));
    // The SDM reads it back from its flash and recognises the key it wrapped.
    EXPECT_EQ(rig.sdm->unwrap_stored_key(), std::optional<std::vector<u32>>(expected_key()));
    // Reads 64 bytes, the key's 60 and one word more, to see where the writing stopped.
    const std::vector<u8> stored = rig.flash->read_range(WKEY_ADDRESS, 4 * WKEY_WORDS + 4);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 4), "WKEY");
    EXPECT_EQ(stored.back(), 0xFF);  // exactly the key's words, the rest erased
    // The extra word is cut off again, because unwrap expects the key's 15 words.
    EXPECT_EQ(rig.sdm->puf().unwrap(words_of({stored.begin(), stored.end() - 4})), expected_key());
}

TEST_F(Provisioning, PrefetchAsksTheServiceOnly)
{
    ASSERT_EQ(run(options(), true), STATUS_SUCCESS);
    // A prefetch sends the CONFIG question and no KEY request, so no key leaves the service.
    EXPECT_EQ(service.requests(), std::vector<std::string>{"CONFIG line-7"});
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].text, "BKP PLUGIN: configuration line-7 is available");
    EXPECT_EQ(std::count(rig.sdm->command_log().begin(), rig.sdm->command_log().end(), PUF_IDENTITY), 0);
    expect_nothing_stored();

    // The second run needs a new init, and with the recorder cleared errors() sees just that run.
    rig.programmer.bkp_programmer_terminate();
    recorder.clear();
    EXPECT_EQ(run(options("line-9"), true), STATUS_FAILURE);
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "BKP PLUGIN: the provisioning service refused configuration line-9: unknown configuration line-9"});
}

TEST_F(Provisioning, ServiceFaultsFailWithAReasonAndStoreNothing)
{
    struct CASE {
        const char* name;
        std::function<void(BKP_PROVISIONING_SERVICE&)> arrange;
        std::string cfg;
        std::string error;  // after "BKP PLUGIN: "
    };
    // Made once before the loops, so the expected texts count on the service keeping its port
    // through stop and start.
    const std::string where = "127.0.0.1:" + service.port_text();
    const std::vector<CASE> cases = {
        {"refused", [](BKP_PROVISIONING_SERVICE& s) { s.stop(); }, CFG,
         "cannot connect to the provisioning service at " + where + ": Connection refused"},
        {"unknown configuration", [](BKP_PROVISIONING_SERVICE&) {}, "line-9",
         "the provisioning service refused configuration line-9: unknown configuration line-9"},
        {"no answer", [](BKP_PROVISIONING_SERVICE& s) { s.set_fault(BKP_PROVISIONING_SERVICE::FAULT::NO_ANSWER); },
         CFG, "no answer from the provisioning service at " + where},
        {"cut short", [](BKP_PROVISIONING_SERVICE& s) { s.set_fault(BKP_PROVISIONING_SERVICE::FAULT::CUT_SHORT); },
         CFG, "the provisioning service's answer was cut short"},
    };
    // Each fault is tried with both destinations, as the key must stay out of the file and the
    // flash alike.
    for (const bool to_flash : {false, true}) {
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", to_flash ? "on" : "off");
        for (const CASE& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (to_flash ? " (flash)" : " (file)"));
            // Undoes the case before: its fault is cleared, and the service that "refused" had
            // stopped runs again. The new fault is arranged after that, or start() would undo the
            // stop.
            service.set_fault(BKP_PROVISIONING_SERVICE::FAULT::NONE);
            ASSERT_TRUE(service.start());
            c.arrange(service);
            recorder.clear();
            EXPECT_EQ(run(options(c.cfg)), STATUS_FAILURE);
            EXPECT_EQ(errors(), std::vector<std::string>{"BKP PLUGIN: " + c.error});
            expect_nothing_stored();
            // The count runs over the whole test, so zero here means that none of the runs so far
            // got as far as wrapping.
            EXPECT_EQ(rig.sdm->puf().keys_wrapped(), 0u);
            rig.programmer.bkp_programmer_terminate();
            EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        }
    }
}

TEST_F(Provisioning, TlsAndProxySettingsAreRefusedNotIgnored)
{
    // Pointers to members let one loop set a single field at a time, so each of the three has to
    // be refused on its own.
    for (auto field : {&PGMBKP_OPTIONS::tls_ca_cert, &PGMBKP_OPTIONS::tls_prog_key_pass, &PGMBKP_OPTIONS::proxy_address}) {
        PGMBKP_OPTIONS o = options();
        o.*field = "set";
        recorder.clear();
        EXPECT_EQ(run(o), STATUS_FAILURE);
        // Stops the test if there is no message, since errors()[0] below would then read past an
        // empty vector.
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_THAT(errors()[0], ::testing::EndsWith("is set, but this build has no TLS or proxy support; nothing is sent"));
        rig.programmer.bkp_programmer_terminate();
    }
    // Checked after the loop, so it covers the three runs together: neither the service nor the
    // device was asked anything.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(std::count(rig.sdm->command_log().begin(), rig.sdm->command_log().end(), PUF_IDENTITY), 0);
    expect_nothing_stored();
}

TEST_F(Provisioning, DeviceAndClientFaultsFailWithAReasonAndStoreNothing)
{
    // A fault goes in before or after init, depending on where it should strike. One that fails
    // each call of scx_access_dr is set after init, so that it meets the provisioning and not the
    // init.
    struct CASE {
        const char* name;
        bool to_flash;
        std::function<void(UNIFIED_RIG&)> before_init;
        std::function<void(UNIFIED_RIG&)> after_init;
        std::vector<std::string> errors;
    };
    // In the first case init still succeeds: the refused open shows later, as the first command
    // getting no answer. The last case expects two errors, one for the flash write and one from
    // the plug-in, which was told that storing failed.
    const std::vector<CASE> cases = {
        {"start refused", false, [](UNIFIED_RIG& r) { r.board.faults().fail_call("scx_open_device", 5); },
         [](UNIFIED_RIG&) {}, {"BKP PLUGIN: SDM command 0x0E0 got no answer"}},
        {"client error at a packet", false, [](UNIFIED_RIG&) {},
         [](UNIFIED_RIG& r) { r.board.faults().fail_every_call("scx_access_dr", 5); },
         {"BKP PLUGIN: SDM command 0x0E0 got no answer"}},
        {"SDM error answer", false,
         [](UNIFIED_RIG& r) { r.sdm->fail_command(0x0E2, VB_SDM_FPGA_MODEL::ST_INJECTED); }, [](UNIFIED_RIG&) {},
         {"BKP PLUGIN: SDM command 0x0E2 failed with status 0x7F"}},
        {"flash write fails", true,
         [](UNIFIED_RIG& r) { r.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_QSPI_WRITE, VB_SDM_FPGA_MODEL::ST_INJECTED); },
         [](UNIFIED_RIG&) {},
         {"BKP PLUGIN: cannot store the wrapped key in flash",
          "BKP PLUGIN: the programmer could not store the wrapped key"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", c.to_flash ? "on" : "off");
        c.before_init(rig);
        recorder.clear();
        // Does the steps of run() by hand, because after_init has to go between init and
        // provisioning.
        EXPECT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(), false));
        c.after_init(rig);
        EXPECT_EQ(rig.programmer.get_bkp_provision_func()(*rig.programmer.get_bkp_programmer()), STATUS_FAILURE);
        EXPECT_EQ(errors(), c.errors);
        // The rig serves the next case too. Faults are also lifted before terminate and the
        // checks, which use the device themselves.
        rig.board.faults().clear_call_errors();
        rig.sdm->clear_command_failures();
        rig.programmer.bkp_programmer_terminate();
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        expect_nothing_stored();
    }
}

}  // namespace
