// Which library operations an element asks for (its operation map), and what
// create_elements makes of an element whose fuse path has an unknown extension.
#include "configuration/dorv_unified_algorithm.h"

#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "support/message_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace {

using OPERATIONS = std::map<std::string, PGMALGO_ENGINE_TYPE>;

// One row of the table: describe sets up a fresh element of the named device, and expected is the
// complete map that must come back, not just a part of it.
struct OPTION_CASE {
    const char* name;
    const char* device;
    std::function<void(PGM_CHAIN_ELEMENT&)> describe;
    OPERATIONS expected;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const OPTION_CASE& c, std::ostream* os) { *os << c.name; }

// The fixture holds nothing: each case builds its own element, chain and algorithm in the test
// body, so no case depends on another.
class UnifiedOptions : public testing::TestWithParam<OPTION_CASE> {};

TEST_P(UnifiedOptions, GiveTheKeysOfTheElement)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    MESSAGE_RECORDER recorder;
    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(std::string(GetParam().device)));
    GetParam().describe(element);
    // The algorithm is given pointers to the chain and, through it, to the element. Both are
    // declared before it and so outlive it.
    std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
    DORV_UNIFIED_ALGORITHM unified(nullptr, &chain, nullptr);
    // The map starts with an entry that no case expects, so the call must replace the contents and
    // not add to them. Cases that expect an empty map show that it is cleared even when nothing is
    // asked for.
    OPERATIONS map{{"stale", PGMALGO_CUSTOM}};

    // An element that asks for no operation is still a success; the empty map alone says so.
    EXPECT_TRUE(unified.get_operation_options(&element, map));

    EXPECT_EQ(map, GetParam().expected);
    EXPECT_TRUE(recorder.texts().empty());
}

// The tests here create no file at these paths, so the outcome rests on the path's text and the
// mask.
void configure_file(PGM_CHAIN_ELEMENT& e, const char* path, u32 mask)
{
    e.m_file_path = FIO_PATH(path);
    e.set_operation_mask(mask);
}

// The flash is named twice, in the child that carries the operations and as secondary device 0.
// The element's own operation mask is left alone.
void flash_child(PGM_CHAIN_ELEMENT& e, const char* flash, u32 mask)
{
    PGM_CHILD_ELEMENT child;
    child.operation_mask = mask;
    child.device_name = flash;
    e.add_child(child);
    e.set_sec_device(0, PGM_DEVICE_INDEX::lookup_device(std::string(flash)));
}

// The first part of each expected key follows the device: SA7M40 gives FENNICK and HL1P25 gives
// HURDEL10LP. The last part follows the operation, so a program and verify mask gives two entries
// with the same engine type.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnifiedOptions,
    testing::Values(
        OPTION_CASE{"configuration_file", "SA7M40", [](PGM_CHAIN_ELEMENT& e) { configure_file(e, "/d/a.sci", 1); },
                    {{"FENNICK:CONFIGURATION:PROGRAM", PGMALGO_CONFIGURATION}}},
        OPTION_CASE{"configuration_file_upper_case", "SA7M40",
                    [](PGM_CHAIN_ELEMENT& e) { configure_file(e, "/d/a.SCI", 1); },
                    {{"FENNICK:CONFIGURATION:PROGRAM", PGMALGO_CONFIGURATION}}},
        OPTION_CASE{"substitute_file_decides", "SA7M40",
                    [](PGM_CHAIN_ELEMENT& e) {
                        // A .pgf path by itself gives an empty map, as the next case shows. The
                        // entry expected here can therefore come only from the substitute file.
                        configure_file(e, "/d/a.pgf", 1);
                        e.sdm().substitute_file = "/d/sdm_only.sci";
                    },
                    {{"FENNICK:CONFIGURATION:PROGRAM", PGMALGO_CONFIGURATION}}},
        OPTION_CASE{"other_file_kind", "SA7M40", [](PGM_CHAIN_ELEMENT& e) { configure_file(e, "/d/a.pgf", 1); }, {}},
        OPTION_CASE{"flash_through_the_sdm", "SA7M40",
                    [](PGM_CHAIN_ELEMENT& e) { flash_child(e, "QSPI64MB", PGM_OP_PROGRAM | PGM_OP_VERIFY); },
                    {{"FENNICK:QSPI:PROGRAM", PGMALGO_SDM_QSPI}, {"FENNICK:QSPI:VERIFY", PGMALGO_SDM_QSPI}}},
        OPTION_CASE{"flash_examined", "SA7M40",
                    [](PGM_CHAIN_ELEMENT& e) { flash_child(e, "QSPI64MB", PGM_OP_EXAMINE); },
                    {{"FENNICK:QSPI:EXAMINE", PGMALGO_SDM_QSPI}}},
        OPTION_CASE{"classic_fpga_configuration_file", "HL1P25",
                    [](PGM_CHAIN_ELEMENT& e) { configure_file(e, "/d/b.sci", 1); },
                    {{"HURDEL10LP:CONFIGURATION:PROGRAM", PGMALGO_CONFIGURATION}}},
        OPTION_CASE{"fuse_file_without_operations", "SA7M40",
                    [](PGM_CHAIN_ELEMENT& e) { e.sdm().fuse_paths = {"/d/a.fuse"}; }, {}}),
    [](const testing::TestParamInfo<OPTION_CASE>& info) { return std::string(info.param.name); });

TEST(UnifiedOptions, AnUnknownFuseExtensionFailsTheElementWithAMessage)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    MESSAGE_RECORDER recorder;
    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(std::string("SA7M40")));
    // The case of a fuse extension matters: .FUSE is refused although .fuse is a known kind.
    // Configuration files differ, since .SCI is taken like .sci in the table above.
    element.sdm().fuse_paths = {"/d/keys.FUSE"};
    element.sdm().fuse_operation_mask = PGM_OP_PROGRAM;
    std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
    DORV_UNIFIED_ALGORITHM unified(nullptr, &chain, nullptr);

    EXPECT_FALSE(unified.create_elements());

    // The message repeats the extension as the path spells it, in capitals.
    EXPECT_THAT(recorder.texts(), testing::ElementsAre("Invalid .FUSE input file '/d/keys.FUSE'. The file extension "
                                                       "is not supported for the target device."));
    EXPECT_THAT(recorder.ids(), testing::ElementsAre(22502u));
    // The count the drive asks before posts nothing.
    EXPECT_EQ(unified.work(~0u, ~0u), 0u);
    // Still only the message posted by create_elements.
    EXPECT_EQ(recorder.texts().size(), 1u);
}

// A stage with nothing of its type to run succeeds and says the chain did not
// change, whatever the caller's flag held before.
TEST(UnifiedOptions, AStageWithoutWorkLeavesTheChainUnchanged)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    MESSAGE_RECORDER recorder;
    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(std::string("SA7M40")));
    std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
    DORV_UNIFIED_ALGORITHM unified(nullptr, &chain, nullptr);
    // An element with no file, flash or fuse path is accepted, which leaves the stage below with
    // nothing to run.
    ASSERT_TRUE(unified.create_elements());
    // Starting from true makes the check below fail if program_stage leaves the flag unwritten.
    bool chain_changed = true;

    EXPECT_EQ(unified.program_stage(PGMALGO_CONFIGURATION, &chain_changed), 1);

    EXPECT_FALSE(chain_changed);
    EXPECT_TRUE(recorder.texts().empty());
}

}  // namespace
