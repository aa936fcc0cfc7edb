// The provisioning plug-in through the programmer: plug-ins loaded or refused with
// their messages, the context's calls reaching the board's SDM, the wrapped key in a
// file or in the SDM's flash, and nothing held afterwards.
#include "unified_rig.h"

#include "configuration/dorv_bkp_engine.h"
#include "prog_algolib/pgmalgo_engine_type.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <type_traits>

namespace {

using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::Not;

// The tests drive a programmer on a simulated board: an init call loads a plug-in and makes a
// context, the plug-in's entry or the fixture's push() sends commands through that context, and
// terminate lets it go. Outcomes are read back from the plug-in's report file, the recorded
// messages, the wrapped-key file or the rig's flash. The fixture owns the rig, a message recorder
// and a directory of its own for these files, and it sets the two settings that decide where a key
// goes. A second init is refused until terminate has been called, so tests that start twice must
// terminate in between. The last tests use the same init and terminate order on the custom engine
// without a plug-in.
static_assert(!std::is_copy_constructible_v<DORV_BKP_ENGINE>);
static_assert(!std::is_copy_assignable_v<DORV_BKP_ENGINE>);

// The SDM flash of the rig: 64 MiB; the key lives in its last 64-KB sector.
constexpr u64 FLASH_BYTES = 64ull << 20;
// 67108864 - 65536 = 67043328, which is 0x3FF0000.
constexpr u64 WKEY_ADDRESS = FLASH_BYTES - 64 * 1024;

// A file that cannot be opened gives an empty vector, the same as an empty file, so a test that
// cares about the difference must also ask whether the file exists.
std::vector<u8> file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits at the first '=', so a value may itself contain '='. If a name occurs twice, the later
// line wins.
std::map<std::string, std::string> report_of(const std::filesystem::path& path)
{
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Without '=' the position is npos and substr(0, npos) is the whole line, so the line
        // "prefetch" becomes a name with an empty value and can be found with count().
        report[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return report;
}

class Bkp : public testing::Test {
protected:
    Bkp() : rig(false, false)
    {
        rig.sdm->boot_firmware();
        rig.attach_hardware();
        // The process id and the test's name keep test processes that run side by side out of each
        // other's files, as in bkp_test_1234_MissingPluginIsNamed.
        dir = std::filesystem::temp_directory_path() /
              ("bkp_test_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by a run that was killed could hold an old
        // report or key that would satisfy a check.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        wkey = dir / "key.wkey";
        // The settings live outside the fixture and would carry over into the next test, so both
        // are set here and put back in the destructor.
        cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", wkey.string());
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "off");
    }
    // Runs after every test of the fixture, also those that have already terminated or never had a
    // successful init, so both terminate calls must be harmless with nothing to end. The body runs
    // before the members are destroyed, so the programmer lets go of its engines while the board
    // still exists.
    ~Bkp() override
    {
        rig.programmer.bkp_programmer_terminate();
        rig.programmer.unified_custom_engine_terminate();
        cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", "");
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "off");
        std::filesystem::remove_all(dir);
    }

    // The configuration id doubles as the path of the report, because the contract plug-in opens
    // the file that "bkp_cfg_id" names. Both passwords contain the word "secret", which the
    // contract test searches for in the debug lines.
    PGMBKP_OPTIONS options(const char* plugin) const
    {
        PGMBKP_OPTIONS o;
        o.cfg_id = (dir / "report.txt").string();
        o.plugin_path = plugin;
        o.ip = "127.0.0.1";
        o.port = "5123";
        o.tls_ca_cert = "ca.pem";
        o.tls_prog_cert = "prog.pem";
        o.tls_prog_key = "prog.key";
        o.tls_prog_key_pass = "secret pass";
        o.proxy_address = "proxy:8080";
        o.proxy_user = "proxy user";
        o.proxy_password = "proxy secret";
        return o;
    }

    // Sends the words as command type 1, the wrapped key. It needs a context from an earlier
    // successful init, since the pointer is used unchecked. The response is dropped because a push
    // hands none back, which the contract plug-in checks.
    Status_t push(const std::vector<unsigned>& words)
    {
        unsigned* response = nullptr;
        unsigned long long n = 0;
        return rig.programmer.get_bkp_programmer()->send_message(1, words.data(), words.size(), &response, n);
    }

    UNIFIED_RIG rig;
    MESSAGE_RECORDER recorder{true};
    std::filesystem::path dir;
    // Where a pushed key lands unless a test turns on the flash setting or changes the file name.
    std::filesystem::path wkey;
};

TEST_F(Bkp, MissingPluginIsNamed)
{
    // The 0 is the device index and the final false asks for the bkp_provision entry; true would
    // ask for bkp_prefetch.
    EXPECT_FALSE(rig.programmer.bkp_programmer_init(rig.host, 0, options("/nope/p.so"), false));
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].id, 20515u);
    EXPECT_EQ(recorder.records()[0].type, MSG_POST_ERROR);
    EXPECT_EQ(recorder.records()[0].text,
              "Cannot find /nope/p.so. Make sure the file is located at the expected location.");
    EXPECT_EQ(rig.programmer.get_bkp_programmer(), nullptr);
}

// Two files that exist but cannot be loaded: one is plain text, the other a real library with an
// undefined symbol. The second must fail during init with the same message, not later when its
// entry is called.
TEST_F(Bkp, UnloadablePluginsAreRefused)
{
    const std::string not_elf = (dir / "text.so").string();
    std::ofstream(not_elf) << "this is no shared library\n";
    for (const std::string& path : {not_elf, std::string(BKP_UNRESOLVED_PLUGIN_PATH)}) {
        SCOPED_TRACE(path);
        // A recorder of its own for each path, so that the count of one message is for this path
        // alone.
        MESSAGE_RECORDER each;
        EXPECT_FALSE(rig.programmer.bkp_programmer_init(rig.host, 0, options(path.c_str()), false));
        ASSERT_EQ(each.records().size(), 1u);
        EXPECT_EQ(each.records()[0].id, 20514u);
        EXPECT_EQ(each.records()[0].text,
                  "Cannot load " + path + " plugin object. The specific plugin object is not loadable.");
        EXPECT_EQ(rig.programmer.get_bkp_programmer(), nullptr);
    }
}

// The library loads but lacks the entry that was asked for. Init must name the entry and the file,
// and leave neither a context nor a function pointer behind.
TEST_F(Bkp, MissingEntryIsNamedAndNoEngineIsMade)
{
    struct CASE {
        const char* path;
        bool prefetch;
        const char* function;
    };
    // The first library does have bkp_provision. Asking it for prefetch must still fail, so there
    // is no falling back to the other entry.
    for (const CASE& c : {CASE{BKP_NO_PREFETCH_PLUGIN_PATH, true, "bkp_prefetch"},
                          CASE{BKP_NO_ENTRY_PLUGIN_PATH, false, "bkp_provision"}}) {
        SCOPED_TRACE(c.path);
        MESSAGE_RECORDER each;
        EXPECT_FALSE(rig.programmer.bkp_programmer_init(rig.host, 0, options(c.path), c.prefetch));
        ASSERT_EQ(each.records().size(), 1u);
        EXPECT_EQ(each.records()[0].id, 20516u);
        EXPECT_EQ(each.records()[0].text,
                  std::string("Cannot find ") + c.function + " function in " + c.path + " plugin object.");
        EXPECT_EQ(rig.programmer.get_bkp_programmer(), nullptr);
        EXPECT_EQ(rig.programmer.get_bkp_provision_func(), nullptr);
    }
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// The full path: init, the plug-in's own calls on the context, then the traces these left in the
// report, the key file and the messages. The plug-in already returns failure if a command's status
// is wrong; the checks here add the values it received.
TEST_F(Bkp, ContractPluginRunsThroughTheSdm)
{
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    ASSERT_NE(rig.programmer.get_bkp_programmer(), nullptr);
    ASSERT_NE(rig.programmer.get_bkp_provision_func(), nullptr);

    EXPECT_EQ(rig.programmer.get_bkp_provision_func()(*rig.programmer.get_bkp_programmer()), STATUS_SUCCESS);

    // Read after the entry has returned, because the plug-in's stream is flushed and closed when
    // it goes out of scope there.
    const auto report = report_of(dir / "report.txt");
    EXPECT_EQ(report.at("supported"), "3");
    const PGMBKP_OPTIONS o = options(BKP_CONTRACT_PLUGIN_PATH);
    EXPECT_EQ(report.at("config[bkp_cfg_id]"), o.cfg_id);
    EXPECT_EQ(report.at("config[bkp_ip]"), "127.0.0.1");
    EXPECT_EQ(report.at("config[bkp_port]"), "5123");
    EXPECT_EQ(report.at("config[bkp_tls_ca_cert]"), "ca.pem");
    EXPECT_EQ(report.at("config[bkp_tls_prog_cert]"), "prog.pem");
    EXPECT_EQ(report.at("config[bkp_tls_prog_key]"), "prog.key");
    EXPECT_EQ(report.at("config[bkp_tls_prog_key_pass]"), "secret pass");
    EXPECT_EQ(report.at("config[bkp_proxy_address]"), "proxy:8080");
    EXPECT_EQ(report.at("config[bkp_proxy_user]"), "proxy user");
    EXPECT_EQ(report.at("config[bkp_proxy_password]"), "proxy secret");
    // Names are matched with their case: "bkp_port" gave 5123 above, while "BKP_PORT" is an
    // unknown name and gives an empty value instead of an error.
    EXPECT_EQ(report.at("config[BKP_PORT]"), "");
    EXPECT_EQ(report.at("config[]"), "");

    // KEY_STATUS answered by the SDM of a fresh device: one payload word, command
    // 0x031, status 0; no key held.
    EXPECT_EQ(report.at("cmd0"), "0");
    // In 0x00031001 a shift right by 12 gives 0x031, the command, and the low bits hold the length
    // 1. The second word is that one payload word.
    EXPECT_EQ(report.at("cmd0_response"), "00031001 00000000");
    // The plug-in passes in a non-null pointer and a count of 99, so these values show that the
    // push reset both.
    EXPECT_EQ(report.at("cmd1"), "0 response_null=1 n=0");
    EXPECT_EQ(report.at("cmd2"), "1");
    EXPECT_EQ(file_bytes(wkey), (std::vector<u8>{0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}));

    const auto records = recorder.records();
    // Five log calls give three records: the debug line goes to the debug output, and the line
    // with level 7 is dropped.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, 20511u);
    EXPECT_EQ(records[0].type, MSG_POST_INFO);
    EXPECT_EQ(records[0].text, "BKP PLUGIN: info line");
    EXPECT_EQ(records[1].id, 20512u);
    EXPECT_EQ(records[1].type, MSG_POST_WARNING);
    EXPECT_EQ(records[1].text, "BKP PLUGIN: warning line");
    EXPECT_EQ(records[2].id, 20513u);
    EXPECT_EQ(records[2].type, MSG_POST_ERROR);
    EXPECT_EQ(records[2].text, "BKP PLUGIN: error line");
    const auto debug = recorder.debug_lines();
    EXPECT_THAT(debug, Contains("BKP PLUGIN: debug line"));
    EXPECT_THAT(debug, Not(Contains("BKP PLUGIN: level seven")));
    // The options hold "secret pass" and "proxy secret", so a debug line that printed either
    // password would be caught here.
    for (const std::string& line : debug)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // The context is ended before the sessions are checked, since the check is about what remains
    // after terminate.
    rig.programmer.bkp_programmer_terminate();
    EXPECT_EQ(rig.programmer.get_bkp_programmer(), nullptr);
    EXPECT_NE(rig.programmer.get_bkp_provision_func(), nullptr);  // the library stays loaded
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// The contract plug-in has both entries and only bkp_prefetch writes the line "prefetch", so
// finding that name proves which one the flag selected.
TEST_F(Bkp, PrefetchEntryIsTheOneCalled)
{
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), true));
    EXPECT_EQ(rig.programmer.get_bkp_provision_func()(*rig.programmer.get_bkp_programmer()), STATUS_SUCCESS);
    EXPECT_EQ(report_of(dir / "report.txt").count("prefetch"), 1u);
}

// The plug-in's return value comes back unchanged through the function pointer, and its error text
// arrives with the "BKP PLUGIN: " prefix that the context puts in front.
TEST_F(Bkp, FailingPluginReachesTheHost)
{
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_FAILING_PLUGIN_PATH), false));
    EXPECT_EQ(rig.programmer.get_bkp_provision_func()(*rig.programmer.get_bkp_programmer()), STATUS_FAILURE);
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].id, 20513u);
    EXPECT_EQ(recorder.records()[0].text, "BKP PLUGIN: provisioning server refused the configuration");
}

TEST_F(Bkp, SecondInitWaitsForTerminate)
{
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    DORV_BKP_ENGINE* first = rig.programmer.get_bkp_programmer();
    // The refused call must leave the running context in place, which the unchanged pointer shows.
    // It also posts no message, as the check at the end of the test confirms.
    EXPECT_FALSE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    EXPECT_EQ(rig.programmer.get_bkp_programmer(), first);
    rig.programmer.bkp_programmer_terminate();
    EXPECT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    // The new pointer is not compared with the first one, because the allocator may hand out the
    // same address again.
    EXPECT_NE(rig.programmer.get_bkp_programmer()->get_custom_engine(), nullptr);
    EXPECT_TRUE(recorder.records().empty());
}

TEST_F(Bkp, WrappedKeyFileHoldsTheWordsLeastSignificantByteFirst)
{
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    // Three words become twelve bytes: 0x01020304 is stored as 04 03 02 01, and 0x00000080 keeps
    // its zero bytes as 80 00 00 00.
    EXPECT_EQ(push({0x01020304, 0xF0E0D0C0, 0x00000080}), STATUS_SUCCESS);
    EXPECT_EQ(file_bytes(wkey),
              (std::vector<u8>{0x04, 0x03, 0x02, 0x01, 0xC0, 0xD0, 0xE0, 0xF0, 0x80, 0x00, 0x00, 0x00}));
    // A key of no words is accepted and replaces the twelve bytes written before with an empty
    // file, so nothing of the earlier key stays behind.
    EXPECT_EQ(push({}), STATUS_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(wkey));
    EXPECT_EQ(std::filesystem::file_size(wkey), 0u);

    // Without a name the file is bkp_auto.wkey in the working directory.
    cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", "");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // The working directory belongs to the whole process, so the status is kept and the directory
    // restored before anything is checked.
    const Status_t status = push({0x11223344, 0xAABBCCDD});
    std::filesystem::current_path(before);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(file_bytes(dir / "bkp_auto.wkey"), (std::vector<u8>{0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}));

    // A file that cannot be written is a failure, not a lost key.
    cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", (dir / "no_such_dir" / "k.wkey").string());
    // The parent directory does not exist and opening a file for writing does not create it, so
    // the push has to report failure.
    EXPECT_EQ(push({1}), STATUS_FAILURE);
    ASSERT_FALSE(recorder.records().empty());
    EXPECT_EQ(recorder.records().back().id, 20513u);
}

TEST_F(Bkp, WrappedKeyInTheSdmFlash)
{
    cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "on");
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    EXPECT_EQ(push({0x11223344, 0xAABBCCDD}), STATUS_SUCCESS);
    // Nine bytes are read for a key of eight: the last one must still be 0xFF, which shows that
    // nothing was written past the key.
    EXPECT_EQ(rig.flash->read_range(WKEY_ADDRESS, 9),
              (std::vector<u8>{0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA, 0xFF}));
    // With the setting on, the flash takes the place of the file; the key is not stored in both.
    EXPECT_FALSE(std::filesystem::exists(wkey));
    rig.programmer.bkp_programmer_terminate();
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST_F(Bkp, NoEngineMeansDeviceCommandsFail)
{
    // Device index 1 names no device of this one-device chain: the context is made,
    // but without a custom engine.
    cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "on");
    // Init still succeeds, because the plug-in and its context are usable without a device. The
    // missing engine shows in the null pointer, the debug line and the failing commands below.
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 1, options(BKP_CONTRACT_PLUGIN_PATH), false));
    DORV_BKP_ENGINE* engine = rig.programmer.get_bkp_programmer();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->get_custom_engine(), nullptr);
    EXPECT_THAT(recorder.debug_lines(),
                Contains("BKP PLUGIN: the custom engine did not start on device index 1; device commands will fail"));

    const unsigned packet[] = {0x031};
    unsigned* response = nullptr;
    unsigned long long n = 0;
    EXPECT_EQ(engine->send_message(0, packet, 1, &response, n), STATUS_FAILURE);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(push({0x11223344}), STATUS_FAILURE);
    // Two calls failed but there is one record: the device command fails through its status alone,
    // while the push also posts why the key was not stored.
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].id, 20513u);
    EXPECT_EQ(recorder.records()[0].text,
              "BKP PLUGIN: cannot store the wrapped key in flash: no secure device manager is connected");
    EXPECT_EQ(rig.flash->read_range(WKEY_ADDRESS, 4), (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST_F(Bkp, ClientErrorsFailTheCommandAndHoldNothing)
{
    // At the start: the context is made, device commands fail.
    rig.board.faults().fail_call("scx_open_device", 5);
    // The fault is armed before init because the device is opened there. Init returns true all the
    // same, so a caller must look at the custom engine to learn whether device commands can work.
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    EXPECT_EQ(rig.programmer.get_bkp_programmer()->get_custom_engine(), nullptr);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    rig.programmer.bkp_programmer_terminate();

    // At a packet.
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    // Armed after init, so the failure falls on the packet and not on the start of the engine.
    rig.board.faults().fail_call("scx_access_dr", 5);
    const unsigned packet[] = {0x031};
    unsigned* response = nullptr;
    unsigned long long n = 0;
    EXPECT_EQ(rig.programmer.get_bkp_programmer()->send_message(0, packet, 1, &response, n), STATUS_FAILURE);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(n, 0u);

    // At the flash write: the SDM refuses it.
    rig.board.faults().clear_call_errors();
    // This context was made with the setting off. Changing it now still sends the next push to the
    // flash, so the setting is read at the push and not at init.
    cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "on");
    rig.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_QSPI_WRITE, VB_SDM_FPGA_MODEL::ST_INJECTED);
    EXPECT_EQ(push({0x11223344}), STATUS_FAILURE);
    EXPECT_EQ(recorder.records().back().text, "BKP PLUGIN: cannot store the wrapped key in flash");
    rig.programmer.bkp_programmer_terminate();
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST_F(Bkp, SdmErrorAnswerReachesThePlugin)
{
    rig.sdm->fail_command(0x031, VB_SDM_FPGA_MODEL::ST_INJECTED);
    ASSERT_TRUE(rig.programmer.bkp_programmer_init(rig.host, 0, options(BKP_CONTRACT_PLUGIN_PATH), false));
    const unsigned packet[] = {0x031};
    unsigned* response = nullptr;
    unsigned long long n = 0;
    // The call succeeds although the SDM reports an error: the status tells whether an answer came
    // back, and the answer's header tells what the SDM said.
    ASSERT_EQ(rig.programmer.get_bkp_programmer()->send_message(0, packet, 1, &response, n), STATUS_SUCCESS);
    ASSERT_GE(n, 1u);
    // The top byte of the header is the SDM's status and the twelve bits from bit 12 up are the
    // command, so both can be read from the first word.
    EXPECT_EQ(response[0] >> 24, VB_SDM_FPGA_MODEL::ST_INJECTED);
    EXPECT_EQ((response[0] >> 12) & 0xFFF, 0x031u);
    // The response buffer belongs to the caller and is released with free(), not delete.
    std::free(response);
}

// ---- the programmer's custom engine ----

TEST_F(Bkp, CustomEngineLifecycle)
{
    rig.programmer.unified_custom_engine_terminate();  // without init: nothing
    ASSERT_TRUE(rig.programmer.unified_custom_engine_init(rig.host, 0, PGMALGO_CUSTOM));
    PGMALGO* engine = rig.programmer.get_unified_custom_engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(rig.programmer.get_unified_custom_programmer(), nullptr);
    // As with the plug-in context, a second init is refused and the running engine is left
    // untouched.
    EXPECT_FALSE(rig.programmer.unified_custom_engine_init(rig.host, 0, PGMALGO_CUSTOM));
    EXPECT_EQ(rig.programmer.get_unified_custom_engine(), engine);

    rig.programmer.unified_custom_engine_terminate();
    EXPECT_EQ(rig.programmer.get_unified_custom_engine(), nullptr);
    EXPECT_EQ(rig.programmer.get_unified_custom_programmer(), nullptr);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    EXPECT_TRUE(recorder.records().empty());
}

TEST_F(Bkp, CustomEngineThatCannotStartLeavesNothing)
{
    rig.board.faults().fail_call("scx_open_device", 5);
    EXPECT_FALSE(rig.programmer.unified_custom_engine_init(rig.host, 0, PGMALGO_CUSTOM));
    EXPECT_EQ(rig.programmer.get_unified_custom_engine(), nullptr);
    EXPECT_EQ(rig.programmer.get_unified_custom_programmer(), nullptr);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();

    // Starts counting anew, so the failed open above cannot add to the single message expected for
    // the wrong device index.
    MESSAGE_RECORDER messages;
    EXPECT_FALSE(rig.programmer.unified_custom_engine_init(rig.host, 1, PGMALGO_CUSTOM));
    ASSERT_EQ(messages.records().size(), 1u);
    EXPECT_EQ(messages.records()[0].id, 209004u);
    EXPECT_EQ(messages.records()[0].text,
              "Programming error: the algorithm library has no custom engine of type 19 for device index 1");
    EXPECT_EQ(rig.programmer.get_unified_custom_programmer(), nullptr);

    // After two failed starts a proper one must work, which shows that they left no half-made
    // state that would refuse it.
    EXPECT_TRUE(rig.programmer.unified_custom_engine_init(rig.host, 0, PGMALGO_CUSTOM));
}

// Uses no fixture, so the programmer has no hardware attached. The chain is empty too, yet the
// message is about the hardware: that check comes before index 0 is looked up in the chain.
TEST(BkpNoHardware, CustomEngineNeedsHardware)
{
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    EXPECT_FALSE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_CUSTOM));
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].text, "Can't access programming hardware Unknown");
    EXPECT_EQ(programmer.get_unified_custom_programmer(), nullptr);
}

}  // namespace
