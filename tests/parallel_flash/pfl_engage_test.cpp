// The parallel flash loader end to end through the board: engage, then the flash
// models compared with the file.
#include "pfl_rig.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_messages.h"

#include <gtest/gtest.h>

namespace {

// Runs whole programming jobs against modelled flash parts and checks what the flash then holds
// and what was posted. The tests build a PFL_RIG, add a flash and then a loader node, load a file
// made of one flash section, and call engage. Old flash content, slowed blocks and settings have
// to be in place before engage, since that call does the erasing, programming and verifying.
// Results are read back from the flash model, the message texts, the debug lines and the loader
// node. A table of part and loader pairs covers the ordinary paths, and the later tests cover boot
// sectors and the state machine's retries.
TEST(PflEngage, ProgramsAndVerifiesA16MbitKelvoFlashInWordMode)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(kelvo_x16(16));
    rig.add_loader(loader(6, 16, 20));
    const std::vector<u8> image = flash_image(16, 40000, 1);
    // Old content: programming alone (which only clears bits) cannot give the image.
    flash.set_bytes(0, flash_image(16, 300000, 9));
    // No partition is listed here, and the comparison after engage spans the whole image, well
    // past its 40000 bytes of data.
    ASSERT_TRUE(rig.load_file({flash_section("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image)}));
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(flash.bytes(0, image.size()), image);
    EXPECT_TRUE(rig.has_text("Device 1 CFI Flash 1 is KV-P16W (16 bits data bus)")) << ::testing::PrintToString(rig.texts());
    EXPECT_TRUE(rig.has_text("Programming status: programming flash device 1 (KV-P16W) at device chain position 1"));
    EXPECT_TRUE(rig.has_text("Erasing CFI Flash configuration device(s)"));
    EXPECT_TRUE(rig.has_text("Successfully performed operation(s)"));
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    // The rig is still alive at this point, so zero counts mean engage itself closed its hub and
    // nodes, not a destructor.
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
}

}  // namespace

namespace {

struct PATH_CASE {
    const char* label;
    VB_CFI_FLASH_PARAMS flash;
    // Sizes the image and forms the section's device name, 16 giving CFI_16Mb, so it must agree
    // with the size of the flash model in the same row.
    u32 mbit;
    VB_PFL_NODE_PARAMS node;
    const char* name;            // the flash database's name
    // A row may leave this out. A bare name is set to "on", while NAME=value sets that value,
    // which is how one row turns a setting off.
    const char* setting = "";    // an on/off setting turned on for the case
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const PATH_CASE& c, std::ostream* os) { *os << c.label; }

class PflPaths : public ::testing::TestWithParam<PATH_CASE> {};

// GoogleTest builds the test names from these labels, so they must be unique and hold no spaces or
// punctuation.
std::string case_label(const ::testing::TestParamInfo<PATH_CASE>& info) { return info.param.label; }

// The parameters come in by value, so the edit stays in the copy: the locked-blocks row differs
// from KelvoWord in this one byte.
VB_CFI_FLASH_PARAMS locking(VB_CFI_FLASH_PARAMS p)
{
    p.pri_bytes[0] = 0x20;
    return p;
}

// Neighbouring rows often differ in one thing only, such as the loader version (the first loader
// argument) or a setting, so a failure points at that difference. In the 16-bit rows the third
// loader argument follows the flash size: 16 Mbit is 2^20 words of 16 bits, hence 20, and 64 Mbit
// gives 22.
const PATH_CASE PATH_CASES[] = {
    {"KelvoWord", kelvo_x16(16), 16, loader(6, 16, 20), "KV-P16W"},
    {"KelvoWordLockedBlocks", locking(kelvo_x16(16)), 16, loader(6, 16, 20), "KV-P16W"},
    {"KelvoBuffered", kelvo_x16(64), 64, loader(6, 16, 22), "KV-P64E"},
    {"KelvoBufferedLoaderVersion3", kelvo_x16(64), 64, loader(3, 16, 22), "KV-P64E"},
    {"AmdBuffered", amd_x16(128), 128, loader(6, 16, 23), "AM-P128S"},
    {"AmdWord", amd_x16(128), 128, loader(6, 16, 23), "AM-P128S", "PGM_FLASH_USE_WORD_PGM_MODE"},
    {"StateMachineKelvoBuffered", kelvo_x16(64), 64, loader(8, 16, 22), "KV-P64E"},
    {"StateMachineKelvoWord", kelvo_x16(16), 16, loader(8, 16, 20), "KV-P16W"},
    {"StateMachineVersion7AmdBuffered", amd_x16(128), 128, loader(7, 16, 23), "AM-P128S"},
    {"StateMachineVersion5AmdWord", amd_x16(128), 128, loader(5, 16, 23), "AM-P128S", "PGM_FLASH_USE_WORD_PGM_MODE"},
    {"AreaFlashBuffered", area_x16(), 512, loader(6, 16, 25), "KV-P512A"},
    {"AreaFlashStateMachine", area_x16(), 512, loader(8, 16, 25), "KV-P512A", "DORV_PFL_G18_AREA_PROGRAMMING=off"},
    {"Maker20TopBoot", maker20_x16(), 128, loader(6, 16, 23), "ZR-P128T"},
    {"AmdEightBitEvenQuery", kelvo_x8(8, false), 8, loader(6, 8, 19), "AM-P8B8"},
    {"AmdEightBitPackedQuery", kelvo_x8(8, true), 8, loader(6, 8, 19), "AM-P8B8"},
};

TEST_P(PflPaths, ErasesProgramsAndVerifiesAPartition)
{
    const PATH_CASE& c = GetParam();
    PFL_RIG rig;
    if (*c.setting) {
        const std::string setting = c.setting;
        const auto equals = setting.find('=');
        // Without an equals sign, find returns npos and substr(0, npos) keeps the whole string as
        // the name.
        cfg_set_value(setting.substr(0, equals).c_str(), equals == std::string::npos ? "on" : setting.substr(equals + 1));
    }
    VB_CFI_FLASH& flash = rig.add_flash(c.flash);
    rig.add_loader(c.node);
    const u64 partition = 256 * 1024;
    // The data is shorter than the 262144-byte partition, so the comparison after engage also
    // covers the partition's tail beyond byte 70000.
    std::vector<u8> image = flash_image(c.mbit, 70000, 3);
    flash.set_bytes(0, flash_image(c.mbit, partition, 4));
    // Must be read after the old content is set and before engage, or it would not show a change
    // made by the run.
    const std::vector<u8> outside = flash.bytes(partition, 4096);
    PFL_FLASH_SECTION section = flash_section("CFI_" + std::to_string(c.mbit) + "Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    section.partitions.push_back({"boot", 0, partition});
    ASSERT_TRUE(rig.load_file({section}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, partition), std::vector<u8>(image.begin(), image.begin() + partition));
    EXPECT_EQ(flash.bytes(partition, 4096), outside) << "nothing outside the partition is touched";
    const std::string bus = std::to_string(c.flash.data_width);
    EXPECT_TRUE(rig.has_text(std::string("Device 1 CFI Flash 1 is ") + c.name + " (" + bus + " bits data bus)"));
    EXPECT_TRUE(rig.has_text(std::string("Programming status: programming flash device 1 (") + c.name +
                             ") at device chain position 1"));
    EXPECT_EQ(rig.texts().back(), "Successfully performed operation(s)");
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_EQ(sld_get_handle_counts().hubs, 0u);
    EXPECT_EQ(sld_get_handle_counts().locked_nodes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, PflPaths, ::testing::ValuesIn(PATH_CASES), case_label);

}  // namespace

namespace {

// A 64-Mbit KELVO part with 8-KiB blocks, so that a few blocks hold little data.
VB_CFI_FLASH_PARAMS small_blocks()
{
    VB_CFI_FLASH_PARAMS p = kelvo_x16(64);
    // 1024 blocks of 8 KiB make 8 MiB, the same 64 Mbit as before; a new block size needs a count
    // that keeps this total.
    p.regions = {{1024, 8 * 1024}};
    return p;
}

u32 count_texts(const PFL_RIG& rig, const std::string& prefix)
{
    // rfind with position 0 matches only at the start of a text, so "programming" and
    // "reprogramming" status lines are counted apart.
    u32 n = 0;
    for (const std::string& t : rig.texts())
        n += t.rfind(prefix, 0) == 0;
    return n;
}

bool has_debug(const PFL_RIG& rig, const std::string& line)
{
    // Matches anywhere in a line, so callers can leave out variable parts such as the number of
    // attempts.
    for (const std::string& d : rig.recorder.debug_lines())
        if (d.find(line) != std::string::npos)
            return true;
    return false;
}

TEST(PflBootBlocks, TopBootSectorsAreErasedOneByOne)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(amd_top_boot_x16());
    rig.add_loader(loader(6, 16, 22));
    // The last 64 KiB of the 8 MiB part, at 0x7F0000, which this part divides into smaller
    // sectors.
    const u64 top = 127 * 64 * 1024;
    std::vector<u8> image(u64(64) << 17, 0xFF);
    for (u64 i = top; i < top + 3 * 8192; ++i)
        image[i] = static_cast<u8>(i * 29);
    PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"boot", top, 3 * 8192});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(top, 3 * 8192), std::vector<u8>(image.begin() + top, image.begin() + top + 3 * 8192));
    for (u32 k = 0; k < 3; ++k)
        EXPECT_EQ(flash.block_erases(top + k * 8192), 1u) << k;
    // The fourth sector, at 0x7F6000, starts where the partition ends, so it must not be erased
    // along with its neighbours.
    EXPECT_EQ(flash.block_erases(top + 3 * 8192), 0u);
    // This is the second sector's address, 0x7F0000 + 0x2000, showing that the erase steps by 8
    // KiB here.
    EXPECT_TRUE(rig.has_text("Programming status: erasing flash memory at byte address 0x007F2000"));
}

TEST(PflStateMachine, TwoBlocksNeedingTheTypicalDelayMakeItTheDefault)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(small_blocks());
    VB_PFL_NODE_PARAMS p = loader(8, 16, 22);
    p.fifo_words = 64;  // two buffers
    rig.add_loader(p);
    const std::vector<u8> image = flash_image(64, 4 * 8192, 12);
    PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"p", 0, 4 * 8192});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(flash.bytes(0, 4 * 8192), std::vector<u8>(image.begin(), image.begin() + 4 * 8192));
    // Four blocks but only two reprogrammings: once two blocks have failed without a delay, the
    // remaining two start with the typical delay and pass the first time.
    EXPECT_EQ(count_texts(rig, "Programming status: reprogramming flash memory"), 2u);
    EXPECT_TRUE(has_debug(rig, "2 or more previous blocks programming attempts using no delay failed, typical delay is "
                               "used as default value"));
    // Shows that the retries came from a FIFO that really overflowed.
    EXPECT_GT(rig.node->fifo_overflows(), 0u);
    EXPECT_FALSE(rig.node->in_state_machine());
}

TEST(PflStateMachine, FifoOverflowOnEveryAttemptFailsAfterThreeProgrammings)
{
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(small_blocks());
    flash.slow_program_in_block(0, 20000 * 1000ull);  // 20 ms per buffer
    VB_PFL_NODE_PARAMS p = loader(8, 16, 22);
    p.fifo_words = 32;  // one buffer
    rig.add_loader(p);
    PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM, flash_image(64, 8192, 13));
    s.partitions.push_back({"p", 0, 8192});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(count_texts(rig, "Programming status: programming flash memory"), 1u);
    // One first programming and two reprogrammings make the three attempts, after which the step
    // gives up.
    EXPECT_EQ(count_texts(rig, "Programming status: reprogramming flash memory"), 2u);
    EXPECT_TRUE(has_debug(rig, "reprogramming attempt(s) failed"));
    EXPECT_TRUE(has_debug(rig, "error: DORV_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted"));
    EXPECT_FALSE(rig.node->in_state_machine()) << "the machine is left after a failure";
    EXPECT_EQ(rig.texts().back(), "Operation failed");
}

TEST(PflStateMachine, ConfigurationWordIsCutToTheLoaderVersion)
{
    for (const u32 version : {5u, 7u, 8u}) {
        PFL_RIG rig;
        rig.add_flash(kelvo_x16(64));
        rig.add_loader(loader(version, 16, 22));
        // A fast cable leaves the machine to version 8 on.
        if (version >= 8) {
            cfg_set_value("PGM_IP_FAST_CABLE_EXTRA_CLK", "3");
            cfg_set_value("PGM_IP_FORCE_USE_FAST_VEXTOR", "on");
        }
        // 64 bytes are 32 words of 16 bits, exactly one write buffer, which gives the word counts
        // expected below.
        PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM, flash_image(64, 64, 14));
        s.partitions.push_back({"p", 0, 8192});
        ASSERT_TRUE(rig.load_file({s}));
        EXPECT_TRUE(rig.engage()) << version << ::testing::PrintToString(rig.texts());
        // 32 words + 3 cycles and the KELVO word command; the extra-clock field needs 15 bits.
        const u32 expected = version >= 8 ? 35 | (1u << 10) | (3u << 13) : 35 | (1u << 10);
        // Worked out, 35 + 0x400 is 0x423 for versions 5 and 7; version 8 adds the extra clocks, 3
        // << 13 = 0x6000, giving 0x6423.
        EXPECT_EQ(rig.node->sm_config(), expected) << version;
        // The upper byte holds the word count less one: 32 words give 31, so the value is 0x1FE8.
        EXPECT_EQ(rig.node->sm_command(), 0xE8u | (31u << 8)) << version;
    }
}

}  // namespace

namespace {

TEST(PflStateMachine, ReprogrammingABlockRewritesWhatEarlierStepsProgrammedInIt)
{
    // The partition starts inside a write buffer: the first step goes word by word to
    // the buffer boundary, the next streams buffers. When that next step must be
    // reprogrammed, the re-erase takes the whole block, the first step's words too.
    PFL_RIG rig;
    VB_CFI_FLASH& flash = rig.add_flash(small_blocks());
    VB_PFL_NODE_PARAMS p = loader(8, 16, 22);
    p.fifo_words = 64;  // two buffers
    rig.add_loader(p);
    // 0x20 is halfway into a 64-byte buffer, so the first step covers 0x20 to 0x3F, 16 words, and
    // the buffers start at 0x40.
    const u64 start = 0x20, end = 0x2000;
    const std::vector<u8> image = flash_image(64, end, 23);
    PFL_FLASH_SECTION s = flash_section("CFI_64Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    s.partitions.push_back({"p", start, end - start});
    ASSERT_TRUE(rig.load_file({s}));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // Without at least one reprogramming, the comparison that follows would not exercise the
    // re-erase at all.
    EXPECT_GT(count_texts(rig, "Programming status: reprogramming flash memory"), 0u);
    // Starts at the partition's first byte, so first-step words lost to the re-erase and not
    // written again would show up here.
    EXPECT_EQ(flash.bytes(start, end - start), std::vector<u8>(image.begin() + start, image.begin() + end));
}

}  // namespace
