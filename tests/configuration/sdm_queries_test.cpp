// The engine's questions to a device's secure device manager, through the board's SDM
// model and the flash behind it: status and trampoline checks answered and not, and
// the quad-SPI flash named from the part database or the loaders' part table, the
// SD/MMC card by its size.
#include "unified_rig.h"

#include "support/message_recorder.h"
#include "virtual_board/models/sdmmc_card.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Used twice, for the registration and for set_hardware, which finds the board by it.
constexpr u32 HARDWARE_ID = 28119;

// The unified rig's board with the programmer on its hardware and the debug lines.
class SDM_QUERY_RIG {
public:
    // The caller picks just the flash part on the board; the other options are the same for each
    // test.
    explicit SDM_QUERY_RIG(const char* flash_variant = UNIFIED_RIG::FLASH_VARIANT)
        : rig(UNIFIED_RIG::OPTIONS{true, true, 0, 0, false, flash_variant, UNIFIED_RIG::FLASH_NAME, {}, {}}),
          hardware(HARDWARE_ID, "USB-Vextor [USB-0]", rig.board)
    {
        // A constructor can't use ASSERT, so a rig without hardware is reported by an exception,
        // which ends the test.
        if (!rig.programmer.set_hardware(HARDWARE_ID))
            throw std::runtime_error("set_hardware failed");
    }
    // Debug lines that begin with the prefix, in the order they came. rfind with position 0
    // matches at the start of the line and nowhere else.
    std::vector<std::string> lines(const char* prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : recorder.debug_lines())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }
    bool released() { return rig.board.sessions().idle(); }

    // The order matters: the hardware registration refers to the rig's board, so it is declared
    // after the rig and destroyed before it.
    UNIFIED_RIG rig;
    SCX_HARDWARE_REGISTRATION hardware;
    MESSAGE_RECORDER recorder{true};
};

TEST(SdmQueries, TheStatusCheckAnswersWhetherTheSdmResponds)
{
    struct CASE {
        const char* what;
        std::function<void(SDM_QUERY_RIG&)> setup;
        bool answer;
    };
    // No case boots the firmware, and the first still expects true: the status check works without
    // it. The last fault makes locking the device fail, so no command can be sent.
    const CASE cases[] = {
        {"answering", [](SDM_QUERY_RIG&) {}, true},
        {"silent", [](SDM_QUERY_RIG& q) { q.rig.sdm->set_silent(true); }, false},
        {"refusing", [](SDM_QUERY_RIG& q) { q.rig.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_CONFIG_STATUS, 0x05); },
         false},
        {"device locked elsewhere", [](SDM_QUERY_RIG& q) { q.rig.board.faults().fail_call("scx_lock", 43); }, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, so a fault set in one can't reach the next.
        SDM_QUERY_RIG q;
        c.setup(q);
        EXPECT_EQ(q.rig.programmer.check_sdm_status(q.rig.host, q.rig.sdm_position), c.answer);
        // Exactly one line is written, also when the check fails, and it repeats the returned
        // answer.
        EXPECT_EQ(q.lines("Check SDM status"),
                  std::vector<std::string>{c.answer ? "Check SDM status = 1" : "Check SDM status = 0"});
        // A failed check is an answer and no error: it shows in the debug lines, while nothing is
        // posted to the user.
        EXPECT_TRUE(q.recorder.texts().empty()) << testing::PrintToString(q.recorder.texts());
        EXPECT_TRUE(q.released());
    }
}

TEST(SdmQueries, TheTrampolineCheckOpensTheQuadSpiController)
{
    struct CASE {
        const char* what;
        std::function<void(SDM_QUERY_RIG&)> setup;
        bool answer;
    };
    const CASE cases[] = {
        {"firmware up", [](SDM_QUERY_RIG& q) { q.rig.sdm->boot_firmware(); }, true},
        // Without its firmware the SDM refuses the controller.
        {"no firmware", [](SDM_QUERY_RIG&) {}, false},
        // An engine that did not start answers no command.
        {"open refused",
         [](SDM_QUERY_RIG& q) {
             // The firmware is up here, so the refused open is the one reason left for the answer
             // false.
             q.rig.sdm->boot_firmware();
             q.rig.board.faults().fail_call("scx_open_device", 86);
         },
         false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SDM_QUERY_RIG q;
        c.setup(q);
        // Booting the firmware may already have counted commands, so the test compares the
        // difference.
        const u32 before = q.rig.sdm->commands_received();
        EXPECT_EQ(q.rig.programmer.check_sdm_trampoline(q.rig.host, q.rig.sdm_position), c.answer);
        EXPECT_EQ(q.lines("Check SDM trampoline status"),
                  std::vector<std::string>{c.answer ? "Check SDM trampoline status = 1"
                                                    : "Check SDM trampoline status = 0"});
        if (c.answer) {
            // The controller has to be closed again after the check; a count of 1 would mean that
            // it was left open.
            EXPECT_EQ(q.rig.sdm->commands_received() - before, 2u) << "open and close";
        }
        EXPECT_TRUE(q.recorder.texts().empty()) << testing::PrintToString(q.recorder.texts());
        EXPECT_TRUE(q.released());
    }
}

TEST(SdmQueries, TheQuadSpiFlashIsNamedFromItsJedecBytes)
{
    struct CASE {
        const char* flash;  // the board's part
        const char* answer;
        std::vector<std::string> lines;
    };
    // The ID is printed with the first byte lowest: EF 40 17 becomes 0x1740ef. The answer is the
    // generic name by size, which may differ from the part's own: VANQQ512 is found, QSPI512MB is
    // returned. For the last part the ID was read, so its line appears, but no name follows.
    const CASE cases[] = {
        // EF 40 17: a part of the database.
        {"GENQ64", "QSPI64MB",
         {"Auto detect found flash ID = 0x1740ef", "Found flash name QSPI64MB from gfpdb",
          "Generic flash name = QSPI64MB"}},
        // 20 BA 20: known only to the loaders' table, a 512-Mbit part.
        {"VANQQ512", "QSPI512MB",
         {"Auto detect found flash ID = 0x20ba20", "Found flash name VANQQ512 from legacy database",
          "Generic flash name = QSPI512MB"}},
        // BF 25 8E: in the table, but not a part the SDM drives.
        {"VANQW8", "", {"Auto detect found flash ID = 0x8e25bf"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.flash);
        SDM_QUERY_RIG q(c.flash);
        q.rig.sdm->boot_firmware();
        EXPECT_EQ(q.rig.programmer.get_sdm_qspi_flash_name(q.rig.host, q.rig.sdm_position), c.answer);
        // The lines are collected prefix by prefix, so the test fixes their texts and number but
        // not how the three kinds follow one another in the log.
        std::vector<std::string> lines = q.lines("Auto detect");
        for (const char* prefix : {"Found flash name", "Generic flash name"})
            for (const std::string& line : q.lines(prefix))
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(q.recorder.texts().empty()) << testing::PrintToString(q.recorder.texts());
        EXPECT_TRUE(q.released());
    }
}

TEST(SdmQueries, NoAnswerGivesNoName)
{
    struct CASE {
        const char* what;
        std::function<void(SDM_QUERY_RIG&)> setup;
        bool other_device;
    };
    const CASE cases[] = {
        {"silent SDM", [](SDM_QUERY_RIG& q) { q.rig.sdm->set_silent(true); }, false},
        {"no firmware", [](SDM_QUERY_RIG&) {}, false},
        {"read refused",
         [](SDM_QUERY_RIG& q) { q.rig.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_QSPI_READ_ID, 0x05); }, false},
        // The classic FPGA has no SDM: no engine is made.
        {"device without SDM", [](SDM_QUERY_RIG&) {}, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SDM_QUERY_RIG q;
        // Told apart by the case's name. The firmware boots before setup runs, so a silent SDM or
        // a refused command strikes the query and not the boot.
        if (std::string(c.what) != "no firmware")
            q.rig.sdm->boot_firmware();
        c.setup(q);
        const u32 index = c.other_device ? q.rig.classic_position : q.rig.sdm_position;
        EXPECT_EQ(q.rig.programmer.get_sdm_qspi_flash_name(q.rig.host, index), "");
        // Not even the ID line is written, unlike for a flash that was read but has no name.
        EXPECT_TRUE(q.lines("Auto detect").empty());
        EXPECT_TRUE(q.lines("Generic flash name").empty());
        // A device without an SDM must give false from the other two checks as well, on the same
        // index.
        if (c.other_device) {
            EXPECT_FALSE(q.rig.programmer.check_sdm_status(q.rig.host, index));
            EXPECT_FALSE(q.rig.programmer.check_sdm_trampoline(q.rig.host, index));
        }
        EXPECT_TRUE(q.recorder.texts().empty()) << testing::PrintToString(q.recorder.texts());
        EXPECT_TRUE(q.released());
    }
}

TEST(SdmQueries, TheSdmmcCardIsNamedFromItsSize)
{
    struct CASE {
        const char* what;
        // Size is blocks times 512: 8192 blocks are 4 MiB, 0x400000, and 2097152 blocks are 1 GiB,
        // 0x40000000.
        u64 blocks;  // the card's capacity register, in 512-byte blocks
        const char* answer;
        std::vector<std::string> lines;
    };
    // The size line pads the hexadecimal size to 16 places with spaces.
    const CASE cases[] = {
        {"4 MiB, known", 8192, "SDMMC_4MB",
         {"Auto detect found flash size = 0x          400000", "Found flash name SDMMC_4MB from gfpdb",
          "Generic flash name = SDMMC_4MB"}},
        {"1 GiB, known", 2097152, "SDMMC_1GB",
         {"Auto detect found flash size = 0x        40000000", "Found flash name SDMMC_1GB from gfpdb",
          "Generic flash name = SDMMC_1GB"}},
        {"2 MiB, unknown", 4096, "", {"Auto detect found flash size = 0x          200000"}},
        // Past 4 GiB the size's high word counts: 4 GiB + 4 MiB is not the 4 MiB part.
        {"4 GiB + 4 MiB, unknown", 8388608 + 8192, "", {"Auto detect found flash size = 0x       100400000"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SDM_QUERY_RIG q;
        // The model is given the card's address, so the card has to stay alive while the queries
        // run.
        VB_SDMMC_CARD card(c.blocks, 0);
        q.rig.sdm->attach_card(&card);
        q.rig.sdm->boot_firmware();
        EXPECT_EQ(q.rig.programmer.get_sdm_sdmmc_flash_name(q.rig.host, q.rig.sdm_position), c.answer);
        // Gathered by prefix as for the quad-SPI flash; the order between the kinds is not
        // checked.
        std::vector<std::string> lines = q.lines("Auto detect");
        for (const char* prefix : {"Found flash name", "Generic flash name"})
            for (const std::string& line : q.lines(prefix))
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(q.recorder.texts().empty()) << testing::PrintToString(q.recorder.texts());
        EXPECT_TRUE(q.released());
    }
}

TEST(SdmQueries, NoCardAnswerGivesNoName)
{
    // Card and firmware are switched separately, so that each case lacks one thing and has the
    // rest in place.
    struct CASE {
        const char* what;
        bool card;
        bool firmware;
        std::function<void(SDM_QUERY_RIG&)> setup;
        bool other_device;
    };
    const CASE cases[] = {
        {"no card", false, true, [](SDM_QUERY_RIG&) {}, false},
        {"silent SDM", true, true, [](SDM_QUERY_RIG& q) { q.rig.sdm->set_silent(true); }, false},
        {"no firmware", true, false, [](SDM_QUERY_RIG&) {}, false},
        {"size refused", true, true,
         [](SDM_QUERY_RIG& q) { q.rig.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_SDMMC_SIZE, 0x05); }, false},
        // An engine that did not start answers no command.
        {"open refused", true, true, [](SDM_QUERY_RIG& q) { q.rig.board.faults().fail_call("scx_open_device", 86); },
         false},
        // The classic FPGA has no SDM: no engine is made.
        {"device without SDM", true, true, [](SDM_QUERY_RIG&) {}, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SDM_QUERY_RIG q;
        // With this size the query would find SDMMC_4MB, so an empty name comes from the case's
        // fault and not from an unknown card.
        VB_SDMMC_CARD card(8192, 0);  // a size the part database knows
        if (c.card)
            q.rig.sdm->attach_card(&card);
        if (c.firmware)
            q.rig.sdm->boot_firmware();
        // Runs after card and firmware are in place, so its fault meets the size query and not the
        // preparation.
        c.setup(q);
        const u32 index = c.other_device ? q.rig.classic_position : q.rig.sdm_position;
        EXPECT_EQ(q.rig.programmer.get_sdm_sdmmc_flash_name(q.rig.host, index), "");
        // No size line either: the size was not obtained, which differs from a card whose size is
        // read but unknown.
        EXPECT_TRUE(q.lines("Auto detect").empty());
        EXPECT_TRUE(q.lines("Generic flash name").empty());
        EXPECT_TRUE(q.recorder.texts().empty()) << testing::PrintToString(q.recorder.texts());
        EXPECT_TRUE(q.released());
    }
}

}  // namespace
