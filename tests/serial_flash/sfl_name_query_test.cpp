// The engine's generic name of the serial flash behind a device's loader, through the
// board: from the part database by the flash's JEDEC bytes, from the loader's part
// table through the generic quad-SPI name, and from the legacy signature table.
#include "sfl_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr u64 MBIT = 1024 * 1024 / 8;  // bytes

VB_SFL_LOADER_PARAMS loader(u32 version, u32 chip_selects = 1)
{
    VB_SFL_LOADER_PARAMS p;
    p.version = version;
    p.chip_selects = chip_selects;
    return p;
}

std::vector<std::string> query_lines(const std::vector<std::string>& debug)
{
    std::vector<std::string> out;
    for (const std::string& line : debug)
        if (line.rfind("Found flash name", 0) == 0 || line.rfind("Generic flash name", 0) == 0)
            out.push_back(line);
    return out;
}

using SflNameQuery = SFL_TEST;

TEST_F(SflNameQuery, TheFlashIsNamedFromThePartDatabaseOrTheLoadersTable)
{
    struct CASE {
        const char* what;
        bool legacy_flow;
        u32 loader_version;
        std::vector<std::string> parts;  // on the board
        const char* file_device;
        u32 cascade;
        const char* answer;
        std::vector<std::string> lines;
        bool from_database;
    };
    const CASE cases[] = {
        // C2 20 19 is a part of the database.
        {"database part", false, 3, {"MX25Z256"}, "ASC-M256", 1, "QSPI256MB_A",
         {"Found flash name QSPI256MB_A from gfdb", "Generic flash name = QSPI256MB_A"}, true},
        {"table part", false, 3, {"VANQQ256"}, "ASC-Q256", 1, "QSPI256MB",
         {"Found flash name VANQQ256 from legacy database", "Generic flash name = QSPI256MB"}, false},
        {"two table parts", false, 3, {"VANQQ256", "VANQQ256"}, "ASC-Q512", 2, "QSPI512MB",
         {"Found flash name VANQQ256*2 from legacy database", "Generic flash name = QSPI512MB"}, false},
        // No quad-SPI name form: the part's name.
        {"signature part", false, 2, {"VANQS64"}, "ASC-S64", 1, "VANQS64",
         {"Found flash name VANQS64 from legacy database", "Generic flash name = VANQS64"}, false},
        // The legacy flow names the part by its signature 0x20 (32).
        {"legacy flow", true, 3, {"N25Q512"}, "ASC-Q512", 1, "QSPI512MB",
         {"Found flash name VANQQ512 from legacy database", "Generic flash name = QSPI512MB"}, false},
        {"legacy flow off", false, 3, {"N25Q512"}, "ASC-Q512", 1, "N25Q512",
         {"Found flash name N25Q512 from legacy database", "Generic flash name = N25Q512"}, false},
        // Signature 21 names a 32-Mbit part.
        {"legacy flow, signature part", true, 2, {"VANQS32"}, "ASC-S32", 1, "VANQS32",
         {"Found flash name VANQS32 from legacy database", "Generic flash name = VANQS32"}, false},
        {"no flash", false, 3, {""}, "ASC-Q256", 1, "", {}, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CFG_SCOPED_RESET settings;
        if (c.legacy_flow)
            cfg_set_value("dorv_sfl_legacy_auto_detect_flow", "1");
        SFL_RIG rig;
        rig.add_other();
        rig.add_dummy();
        const u32 fpga = rig.add_fpga(loader(c.loader_version, static_cast<u32>(c.parts.size())), c.parts);
        std::map<std::string, u32> options;
        if (c.cascade > 1)
            options["sfl_cascade_count"] = c.cascade;
        const std::string sized = c.parts[0].empty() ? "VANQQ256" : c.parts[0];
        rig.set_file(fpga, c.file_device, PGM_OP_PROGRAM,
                     SFL_RIG::make_image(spi_nor_variant(sized).size_bytes * c.cascade, 0, 0), options);
        rig.chain().get()->at(fpga)->set_name_from_part_database(!c.from_database);

        const std::string answer = rig.jic_name(fpga);

        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(query_lines(rig.recorder.debug_lines()), c.lines);
        EXPECT_EQ(rig.chain().get()->at(fpga)->has_name_from_part_database(), c.from_database);
        EXPECT_TRUE(rig.texts().empty()) << testing::PrintToString(rig.texts());
        EXPECT_TRUE(rig.handles_released());
        // The host's chain keeps its own positions (no dummy element left in it).
        EXPECT_EQ(rig.chain().get()->size(), 2u);
        EXPECT_EQ(rig.chain().get()->at(fpga)->get_chain_position(), fpga);
    }
}

TEST_F(SflNameQuery, APositionWithoutALoaderOrPastTheChainHasNoName)
{
    SFL_RIG rig;
    const u32 bare = rig.add_fpga(std::nullopt, {});
    rig.set_file(bare, "ASC-S16", PGM_OP_PROGRAM, SFL_RIG::make_image(16 * MBIT, 0, 0));
    EXPECT_EQ(rig.jic_name(bare), "");
    EXPECT_EQ(rig.jic_name(1), "");
    EXPECT_TRUE(query_lines(rig.recorder.debug_lines()).empty());
    EXPECT_TRUE(rig.handles_released());
}

// A host checks its chain before it engages: a file naming a flash the device table
// does not know is refused with the name and the position; a known one passes; engage
// refuses the same chain with the same message and leaves the flash as it was.
TEST_F(SflNameQuery, AHostChecksTheFlashNamesOfItsChainBeforeItEngages)
{
    SFL_RIG rig;
    rig.add_other();
    const u32 fpga = rig.add_fpga(loader(2), {"VANQH8"});
    rig.set_file(fpga, "ASC-S16", PGM_OP_PROGRAM, SFL_RIG::make_image(16 * MBIT, 100, 1));
    EXPECT_TRUE(rig.programmer.check_sfl_flash_devices(rig.chain().get()));
    EXPECT_TRUE(rig.texts().empty()) << testing::PrintToString(rig.texts());

    rig.set_file(fpga, "NOSUCHFLASH", PGM_OP_PROGRAM, SFL_RIG::make_image(16 * MBIT, 100, 1));
    const std::string refusal = "Cannot recognize the flash device NOSUCHFLASH that is attached to the device index 2. "
                                "If this is a custom-defined flash device, ensure that you have set the correct custom "
                                "database directory.";
    EXPECT_FALSE(rig.programmer.check_sfl_flash_devices(rig.chain().get()));
    EXPECT_EQ(rig.texts(), std::vector<std::string>{refusal});
    EXPECT_FALSE(rig.engage());
    const std::vector<std::string> texts = rig.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), refusal), 2) << testing::PrintToString(texts);
    EXPECT_EQ(rig.read_back(fpga, 1 * MBIT), std::vector<u8>(1 * MBIT, 0xFF));
}

}  // namespace

