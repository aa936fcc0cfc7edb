/*
 * Checks two process-wide stores of settings: variables looked up by name, and user settings
 * looked up by number. Values come from ini files or are set in memory, and a lookup falls back to
 * the caller's default when there is no usable value. Since the stores outlive a single test, file
 * tests share a fixture that resets them and removes its directory at the end.
 */
#include "base_settings/cfg_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Gives each test a directory named after the process id and the test, so that neither parallel
// runs nor neighbouring tests meet each other's files.
class SETTINGS_FILES : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("cfg_test_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override
    {
        // Settings are process-wide; without the reset, values of this test would show up in the
        // next one.
        cfg_reset();
        std::filesystem::remove_all(m_dir);
    }
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = (m_dir / name).string();
        // The stream is a temporary, so it is closed and its text flushed at the end of this
        // statement, before a caller hands the path to the reader.
        std::ofstream(path) << text;
        return path;
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path m_dir;
};

}  // namespace

TEST_F(SETTINGS_FILES, IniVariablesReadWithTheirDefaults)
{
    // The text mixes good lines with ones that must be passed over: comments in both styles, a
    // section heading, unusable values and a line without an equals sign. None of them makes the
    // read fail.
    ASSERT_TRUE(cfg_set_ini_file_path(write("a.ini", "# settings\n"
                                                     "[programmer]\n"
                                                     "DORV_ALLOW_INVALID_FAMILY = on\n"
                                                     "dorv_asc_sector_mode=OFF\n"
                                                     "  dorv_sram_max_shift_size  =  4096  \n"
                                                     "PGM_PFL_CFI_DEVICE_ID = 0x227E\n"
                                                     "pgm_uni_engine_test_device_pos = -1\n"
                                                     "PGM_BKP_SAVE_WKEY_FILE_AS = \"out dir/key.wkey\"\n"
                                                     "bad_number = 12abc\n"
                                                     "bad_switch = maybe\n"
                                                     "; comment = on\n"
                                                     "no equals sign\n")));
    struct SWITCH {
        const char* name;
        bool default_value;
        bool expected;
    };
    // Names match in either case. A missing name is tried with both defaults to show that the
    // default itself comes back, and "maybe" is treated like a missing value. The commented-out
    // line defines nothing.
    const SWITCH switches[] = {
        {"DORV_ALLOW_INVALID_FAMILY", false, true}, {"dorv_allow_invalid_family", false, true},
        {"dorv_asc_sector_mode", true, false},      {"missing", true, true},
        {"missing", false, false},                  {"bad_switch", true, true},
        {"comment", false, false},
    };
    for (const auto& s : switches)
        EXPECT_EQ(cfg_is_on(s.name, s.default_value), s.expected) << s.name;
    EXPECT_FALSE(cfg_is_on("missing"));

    struct NUMBER {
        const char* name;
        i32 default_value;
        i32 expected;
    };
    // Decimal, hexadecimal and negative numbers are accepted. "12abc" is refused as a whole and
    // gives the default 7, not 12.
    const NUMBER numbers[] = {
        {"dorv_sram_max_shift_size", 0, 4096}, {"PGM_PFL_CFI_DEVICE_ID", 0, 0x227E},
        {"pgm_uni_engine_test_device_pos", 5, -1}, {"bad_number", 7, 7},
        {"missing", 2000, 2000},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(cfg_get_int_value(n.name, n.default_value), n.expected) << n.name;

    // The quotes are dropped but the space between them stays.
    EXPECT_EQ(cfg_get_string_value("PGM_BKP_SAVE_WKEY_FILE_AS"), "out dir/key.wkey");
    EXPECT_EQ(cfg_get_string_value("missing", "bkp_auto.wkey"), "bkp_auto.wkey");
}

TEST_F(SETTINGS_FILES, InMemoryValuesWinAndSurviveRereading)
{
    std::string path = write("a.ini", "dorv_pr_double_cycle = off\nHALT_ON_CHIP_CC = on\n");
    ASSERT_TRUE(cfg_set_ini_file_path(path));
    cfg_set_value("dorv_pr_double_cycle", "on");
    EXPECT_TRUE(cfg_is_on("dorv_pr_double_cycle"));

    // Changing the file does nothing by itself: lookups use what was read before until
    // cfg_read_ini_file is called. That call replaces values from the file but keeps those set in
    // memory, so the "off" here does not beat the earlier "on".
    write("a.ini", "dorv_pr_double_cycle = off\nHALT_ON_CHIP_CC = off\n");
    EXPECT_TRUE(cfg_is_on("HALT_ON_CHIP_CC"));  // not read again yet
    ASSERT_TRUE(cfg_read_ini_file());
    EXPECT_FALSE(cfg_is_on("HALT_ON_CHIP_CC"));
    EXPECT_TRUE(cfg_is_on("dorv_pr_double_cycle"));

    // A reset forgets both the values set in memory and those read from the file.
    cfg_reset();
    EXPECT_FALSE(cfg_is_on("dorv_pr_double_cycle"));
    EXPECT_FALSE(cfg_is_on("HALT_ON_CHIP_CC"));
}

TEST_F(SETTINGS_FILES, MissingIniFileReadsAsEmpty)
{
    // The failure is reported, yet lookups go on working and give the defaults.
    EXPECT_FALSE(cfg_set_ini_file_path((m_dir / "none.ini").string()));
    EXPECT_TRUE(cfg_is_on("anything", true));
    EXPECT_EQ(cfg_get_int_value("anything", 3), 3);
}

TEST_F(SETTINGS_FILES, UserSettingsAreReadSetAndWrittenBack)
{
    std::string path = write("user.ini", "81 = on\n93 = 0x400\n85 = 500\n");
    ASSERT_TRUE(cfg_set_user_ini_file_path(path));
    EXPECT_TRUE(cfg_user_ini_is_on(81));
    EXPECT_FALSE(cfg_user_ini_is_on(82, false));
    EXPECT_TRUE(cfg_user_ini_is_on(82, true));
    EXPECT_EQ(cfg_get_user_ini_int_value(93), 0x400);
    EXPECT_EQ(cfg_get_user_ini_int_value(85), 500);
    EXPECT_EQ(cfg_get_user_ini_int_value(84, -1), -1);

    i32 v = cfg_get_user_ini_int_value(93);
    // Replaces one bit field and keeps the rest: 0x3800 covers bits 11 to 13, and 3 * 2048 is
    // 0x1800. From 0x400 this gives 0x1C00, which is 7168.
    cfg_set_user_ini_int_value(93, (v & ~0x3800) | (3 * 2048));
    ASSERT_TRUE(cfg_write_user_ini_file());
    // The file is written in order of number, not in the order it was read: 85 moves before 93.
    // The changed value is written in decimal, and the "on" of 81 stays as it was.
    EXPECT_EQ(read(path), "81 = on\n85 = 500\n93 = 7168\n");

    // A host reading the file again sees the written value.
    cfg_reset();
    ASSERT_TRUE(cfg_set_user_ini_file_path(path));
    EXPECT_EQ(cfg_get_user_ini_int_value(93), 0x1C00);
}

TEST_F(SETTINGS_FILES, WritingUserSettingsNeedsAWritablePath)
{
    cfg_set_user_ini_int_value(93, 1);
    EXPECT_FALSE(cfg_write_user_ini_file());  // no path
    cfg_set_user_ini_file_path((m_dir / "no such dir" / "user.ini").string());
    cfg_set_user_ini_int_value(93, 1);
    EXPECT_FALSE(cfg_write_user_ini_file());
    // A failed write does not lose the value held in memory.
    EXPECT_EQ(cfg_get_user_ini_int_value(93), 1);
}

TEST(SettingsInMemory, TestsSetValuesWithoutFiles)
{
    CFG_SCOPED_RESET reset;
    // "1" counts as on, for a named variable as well as for a numbered setting.
    cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "1");
    cfg_set_value("PGM_PFL_FIFOSM_N_READ_STATUS", "2500");
    cfg_set_user_ini_int_value(82, 1);
    EXPECT_TRUE(cfg_is_on("DORV_REVERT_ASHCOMBE_ALGO"));
    EXPECT_EQ(cfg_get_int_value("PGM_PFL_FIFOSM_N_READ_STATUS", 2000), 2500);
    EXPECT_TRUE(cfg_user_ini_is_on(82, false));
    // All 32 bits set is accepted and wraps to -1 in the signed result.
    cfg_set_value("wraps", "0xFFFFFFFF");
    EXPECT_EQ(cfg_get_int_value("wraps", 0), -1);
}
