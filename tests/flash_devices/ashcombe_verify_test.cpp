// What verify of a flash configuration device judges, on both paths: every word of the
// device is read back unless this run erased it and saw the erase complete; a device
// this engine programmed and completed passes a later verify-only run of its file; one
// stale word anywhere fails it, and every differing device is named.
#include "flash_rig.h"

#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr u32 CONFIGURATION_WORD = 0x8000;
constexpr u16 START_BIT = 1u << 13;
constexpr u32 WORDS_4MBIT = 262144;
constexpr u32 STALE_WORD = 100000;  // a word the files below leave blank
// Data in the first boot block, around the configuration word and in the last chunk.
const std::vector<std::pair<u32, u32>> RANGES = {{0, 1500}, {CONFIGURATION_WORD - 10, 20}, {WORDS_4MBIT - 300, 300}};

enum class KIND { OWN_TAP, BEHIND_HUB };

struct PATH_AND_KIND {
    bool older_path;
    KIND kind;
    std::string what() const
    {
        return std::string(older_path ? "older path" : "default path") +
               (kind == KIND::OWN_TAP ? ", own TAP" : ", behind the hub");
    }
};
// The older path does not reach a device behind a hub.
const PATH_AND_KIND ROADS[] = {{false, KIND::OWN_TAP}, {false, KIND::BEHIND_HUB}, {true, KIND::OWN_TAP}};

// One configuration device (and, with two, a second one after a bypassed device).
struct VERIFY_RIG {
    VERIFY_RIG(const PATH_AND_KIND& road, u32 operations, u32 devices = 1)
    {
        if (road.older_path)
            cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        for (u32 d = 0; d < devices; ++d) {
            if (d > 0) {
                rig.add_other("GEN-X8");
                ++position;
            }
            positions.push_back(position++);
            cores.push_back(road.kind == KIND::OWN_TAP ? &rig.add_ashcombe("ASH-F04", 0x00A4).core()
                                                        : &rig.add_vanqe("ASH-E04", 0x00A4).core());
        }
        // A file whose configuration word has its start bit set, as files hold it.
        for (u32 d = 0; d < devices; ++d)
            for (u8 seed = static_cast<u8>(1 + 10 * d);; ++seed) {
                rig.write_ashcombe_file(positions[d], seed, operations, RANGES);
                if ((rig.ashcombe_words(positions[d])[CONFIGURATION_WORD] & START_BIT) != 0)
                    break;
            }
    }
    // The device holds what program and end leave: the file, start bit cleared.
    void hold_completed(u32 d)
    {
        const std::vector<u16> words = rig.ashcombe_programmed(positions[d]);
        for (u32 w = 0; w < words.size(); ++w)
            cores[d]->set_word(w, words[w]);
    }

    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    u32 position = 0;
    std::vector<u32> positions;
    std::vector<VB_ASHCOMBE_CORE*> cores;
};

TEST(AshcombeVerify, AVerifyOnlyRunPassesOnACompletedDeviceAndFailsOnOneStaleWord)
{
    struct CASE {
        const char* what;
        u32 stale_word;  // ~0: none
        bool passes;
    };
    const CASE cases[] = {
        {"the device as program and end left it", ~0u, true},
        {"a stale word where the file is blank", STALE_WORD, false},
        {"a stale word in the file's data", 700, false},
        {"the start bit set again", CONFIGURATION_WORD, false},
    };
    for (const PATH_AND_KIND& road : ROADS) {
        for (const CASE& c : cases) {
            SCOPED_TRACE(road.what() + ": " + c.what);
            VERIFY_RIG t(road, PGM_OP_VERIFY);
            t.hold_completed(0);
            if (c.stale_word == CONFIGURATION_WORD)
                t.cores[0]->set_word(CONFIGURATION_WORD, t.rig.ashcombe_words(0)[CONFIGURATION_WORD]);
            else if (c.stale_word != ~0u)
                t.cores[0]->set_word(c.stale_word, 0x1234);
            const std::vector<u16> before = t.cores[0]->words();

            EXPECT_EQ(t.rig.engage(), c.passes);

            const std::vector<std::string> texts = t.rig.texts_between();
            ASSERT_FALSE(texts.empty());
            if (c.passes) {
                EXPECT_EQ(texts.back(), "Successfully performed operation(s)");
            } else {
                ASSERT_GE(texts.size(), 2u);
                EXPECT_EQ(texts[texts.size() - 2], "Verify failure on device number 1");
                EXPECT_EQ(texts.back(), "Operation failed");
            }
            EXPECT_TRUE(t.cores[0]->words() == before);  // verify writes nothing
            EXPECT_FALSE(t.cores[0]->in_isp());
            EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
        }
    }
}

// Blocks the file leaves blank are not erased with "erase_blocks" on; what they hold is
// read back and judged, so the same run's verify fails on stale data there.
TEST(AshcombeVerify, ProgramAndVerifyReadBackABlockThisRunDidNotErase)
{
    for (const PATH_AND_KIND& road : ROADS) {
        SCOPED_TRACE(road.what());
        VERIFY_RIG t(road, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        cfg_set_value("erase_blocks", "on");
        t.cores[0]->set_word(STALE_WORD, 0x1234);

        EXPECT_FALSE(t.rig.engage());

        const std::vector<std::string> texts = t.rig.texts_between();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], "Verify failure on device number 1");
        EXPECT_EQ(t.cores[0]->words()[STALE_WORD], 0x1234);
        EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
    }
}

// With every block erased, the run's own verify passes and the device ends completed.
TEST(AshcombeVerify, ProgramAndVerifyOfAnErasedDevicePassAndCompleteIt)
{
    for (const PATH_AND_KIND& road : ROADS) {
        SCOPED_TRACE(road.what());
        VERIFY_RIG t(road, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        t.cores[0]->set_word(STALE_WORD, 0x1234);

        EXPECT_TRUE(t.rig.engage());

        EXPECT_TRUE(t.cores[0]->words() == t.rig.ashcombe_programmed(0));
    }
}

// Two devices that both differ, in different chunks: the older path names each.
TEST(AshcombeVerify, TheOlderPathNamesEveryDifferingDevice)
{
    {
        VERIFY_RIG t(ROADS[2], PGM_OP_VERIFY, 2);
        t.hold_completed(0);
        t.hold_completed(1);
        t.cores[0]->set_word(STALE_WORD, 0x1234);
        t.cores[1]->set_word(WORDS_4MBIT - 1, 0x0000);

        EXPECT_FALSE(t.rig.engage());

        const std::vector<std::string> texts = t.rig.texts_between();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Verify failure on device number 1"), 1);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Verify failure on device number 3"), 1);
        EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
    }
}

}  // namespace
