// The unified algorithm end to end through the board: an FPGA configured through its
// secure device manager in a chain with a classic FPGA and a bypassed device, the
// flash behind the SDM, and the chain changes a configuration makes.
#include "unified_rig.h"

#include "prog_fileio/pgm_device_index.h"
#include "support/pseudo_random_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

using ::testing::ElementsAre;

u32 sdm_fabric_word(const UNIFIED_RIG& rig, std::size_t k)
{
    const std::vector<u8>& memory = rig.sdm->configuration_memory();
    return memory.at(k);
}

// True when no session on the board is still open. Tests call it after engage, on success and on
// failure alike, to see that the chain was released.
bool chain_unlocked(UNIFIED_RIG& rig)
{
    return rig.board.sessions().idle();
}

// One engage call has to take a different route for each device: mailbox configuration for the SDM
// device, JTAG SRAM configuration for the classic one. Both input files must be written before
// engage.
TEST(UnifiedEngage, SdmFpgaClassicFpgaAndBypassedDeviceAreConfiguredOnce)
{
    UNIFIED_RIG rig;
    rig.write_sdm_file();
    rig.write_classic_file();

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    // The SDM device holds its fabric section and runs it; configured once.
    EXPECT_TRUE(rig.sdm->user_mode());
    EXPECT_TRUE(rig.sdm->conf_done());
    // Exactly one configuration shows that the JTAG route did not configure the SDM device a
    // second time.
    EXPECT_EQ(rig.sdm->configurations(), 1u);
    // Section 1 of the stream is the fabric data. It is compared from the start of the
    // configuration memory for its own length, so whatever lies behind it does not matter.
    const std::vector<u8>& fabric = rig.stream.sections.at(1).data;
    EXPECT_TRUE(std::equal(fabric.begin(), fabric.end(), rig.sdm->configuration_memory().begin()));
    EXPECT_EQ(rig.sdm->program_count(), 0u) << "the SDM device got no PROGRAM instruction";
    // The classic FPGA went through JTAG SRAM configuration.
    EXPECT_TRUE(rig.classic->user_mode());
    EXPECT_EQ(rig.classic->valid_images(), 1u);
    // Messages count devices from 1, and the configuration messages cover only the classic FPGA,
    // hence index 2 and a count of one device although two were configured.
    EXPECT_THAT(rig.texts_between(), ElementsAre("Configuring device index 2", testing::StartsWith("Device 2 contains JTAG ID code 0x"),
                                                 "Configuration succeeded -- 1 device(s) configured",
                                                 "Successfully performed operation(s)"));
    // Calling back() on an empty vector is undefined, so the test ends here if no progress was
    // reported.
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(chain_unlocked(rig));
    (void)sdm_fabric_word;
}

}  // namespace

namespace {

TEST(UnifiedEngage, FlashBehindTheSdmIsProgrammedAndVerified)
{
    UNIFIED_RIG rig(false, true);
    // 100 * 1024 + 17 bytes is 400 full pages of 256 bytes plus 17, so the last page is only
    // partly filled.
    rig.write_sdm_file(0, 100 * 1024 + 17, PGM_OP_PROGRAM | PGM_OP_VERIFY);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    EXPECT_EQ(rig.flash->read_range(0, rig.flash_image.size()), rig.flash_image);
    // Past the image the flash stays erased.
    EXPECT_EQ(rig.flash->peek(rig.flash_image.size()), 0xFF);
    EXPECT_TRUE(rig.sdm->user_mode());
    EXPECT_GT(rig.flash->counters().page_programs, 0u);
    EXPECT_THAT(rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(chain_unlocked(rig));
}

TEST(UnifiedEngage, VerifyCatchesAFlippedFlashBit)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file(0, 8 * 1024, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // A cell that reads 0 whatever is written: program cannot set it, verify must see it.
    u32 address = 0;
    // Mask 0x10 is bit 4, the bit forced to 0 below. The loop needs a byte where that bit is set:
    // 0x3C would read back as 0x2C and fail verify, while 0x2C would read back unchanged and hide
    // the fault. It relies on the image holding such a byte.
    while ((rig.flash_image[address] & 0x10) == 0)
        ++address;
    rig.flash->set_stuck_bit(address, 4, false);

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts_between(), ElementsAre("Verify failure on device number 1", "Operation failed"));
    EXPECT_TRUE(chain_unlocked(rig));
}

}  // namespace

namespace {

// The callbacks are plain functions and cannot capture a test's locals, so what they see is kept
// in these globals. The pointers are not owned.
std::vector<PGM_CHAIN_ELEMENT*> g_done_chain;
std::vector<u32> g_done_positions;
void record_done_chain(std::vector<PGM_CHAIN_ELEMENT*> chain)
{
    g_done_chain = chain;
    // Positions are copied while the callback runs, so the test checks the numbering as it was at
    // that moment, whatever happens to the elements later.
    g_done_positions.clear();
    for (PGM_CHAIN_ELEMENT* element : chain)
        g_done_positions.push_back(element->get_chain_position());
}

// Must point to the running test's rig before engage, because record_removed reaches the host
// chain through it.
UNIFIED_RIG* g_remove_rig = nullptr;
std::vector<PGM_CHAIN_ELEMENT*> g_removed;
void record_removed(PGM_CHAIN_ELEMENT* element)
{
    g_removed.push_back(element);
    // The host drops it from its chain; the engine deletes it.
    auto& host = g_remove_rig->host;
    // The element must still be in the host chain: erasing the end iterator that find returns for
    // a missing one is undefined.
    host.erase(std::find(host.begin(), host.end(), element));
}

// One companion TAP that appears during configuration. An ID code of 0 gives the device shown as
// SA7-HPS. 0x0BADC0DF belongs to no known device, so its name is built from the eight hex digits.
struct JOIN_CASE {
    const char* name;
    u32 companion_idcode;
    const char* shown_as;
};
// The case's name, not a byte dump, in test listings and failures.
void PrintTo(const JOIN_CASE& c, std::ostream* os) { *os << c.name; }

class UnifiedChainJoin : public testing::TestWithParam<JOIN_CASE> {};

// The bitstream switches a TAP in ahead of the SDM device while engage runs. The engine must then
// insert an element at the front of the host's vector and renumber the rest.
TEST_P(UnifiedChainJoin, ATapSwitchedInFrontJoinsTheHostsChain)
{
    UNIFIED_RIG::OPTIONS options;
    options.classic = false;
    options.bypassed = false;
    options.companion_idcode = GetParam().companion_idcode;
    UNIFIED_RIG rig(options);
    rig.write_sdm_file(PGMIO_SDM_BITSTREAM::DESIGN_COMPANION_JOIN);
    rig.programmer.set_programming_done_device_chain_callback(&record_done_chain);
    // Kept because the insertion moves this element from index 0 to index 1.
    PGM_CHAIN_ELEMENT* configured = rig.host[0];

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    const std::string added = std::string("Added ") + GetParam().shown_as +
                              " at device index 1 after configuration succeeded.";
    EXPECT_THAT(rig.texts_between(), ElementsAre(added, "Successfully performed operation(s)"));
    // The vector passed to engage grows in place. Its size is asserted before the elements are
    // indexed.
    ASSERT_EQ(rig.host.size(), 2u);
    EXPECT_EQ(rig.host[0]->get_name(), GetParam().shown_as);
    // The same pointer shows that the old element was shifted along, not replaced by a new one.
    EXPECT_EQ(rig.host[1], configured);
    EXPECT_EQ(g_done_chain.size(), 2u);
    EXPECT_THAT(g_done_positions, ElementsAre(0u, 1u));
    EXPECT_TRUE(rig.board.is_connected(*rig.companion));
    EXPECT_TRUE(rig.sdm->user_mode());
    EXPECT_TRUE(chain_unlocked(rig));
    // The device index is shared by the whole process, so a user device entered under this name is
    // taken out again, or later tests would find it. A built-in device stays.
    if (const PGM_DEVICE* user = PGM_DEVICE_INDEX::lookup_device(std::string(GetParam().shown_as)); user && user->is_user_device())
        PGM_DEVICE_INDEX::remove_user_device(user);
}

INSTANTIATE_TEST_SUITE_P(Ids, UnifiedChainJoin,
                         testing::Values(JOIN_CASE{"known", 0, "SA7-HPS"},
                                         JOIN_CASE{"unknown", 0x0BADC0DF, "UNKNOWN_0BADC0DF"}),
                         [](const testing::TestParamInfo<JOIN_CASE>& info) { return std::string(info.param.name); });

TEST(UnifiedChainLeave, ATapTakenOutInFrontLeavesTheChainAndReachesTheCallback)
{
    UNIFIED_RIG::OPTIONS options;
    options.classic = false;
    options.bypassed = false;
    options.companion_on_chain = true;
    UNIFIED_RIG rig(options);
    rig.write_sdm_file(PGMIO_SDM_BITSTREAM::DESIGN_COMPANION_LEAVE);
    g_remove_rig = &rig;
    // The list is global and would otherwise carry removals over from an earlier run.
    g_removed.clear();
    rig.programmer.set_remove_element_callback(&record_removed);
    // The engine deletes this element during engage, so afterwards the pointer may be compared but
    // not dereferenced.
    PGM_CHAIN_ELEMENT* companion = rig.host[0];

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    EXPECT_THAT(rig.texts_between(), ElementsAre("Removed SA7-HPS from device index 1 after reconfiguration.",
                                                 "Successfully performed operation(s)"));
    EXPECT_THAT(g_removed, ElementsAre(companion));
    ASSERT_EQ(rig.host.size(), 1u);
    EXPECT_EQ(rig.host[0]->get_name(), UNIFIED_RIG::SDM_DEVICE);
    EXPECT_FALSE(rig.board.is_connected(*rig.companion));
    EXPECT_TRUE(chain_unlocked(rig));
    g_remove_rig = nullptr;
}

}  // namespace

namespace {

TEST(UnifiedEngage, ExamineAtChipSelectTwoFillsTheSecondaryBitField)
{
    UNIFIED_RIG::OPTIONS options;
    options.classic = false;
    options.bypassed = false;
    options.flash_chip_select = 2;
    options.flash_variant = "VANQH8";
    options.flash_name = "QSPI8MB";
    UNIFIED_RIG rig(options);
    rig.write_sdm_file(0, 4096, PGM_OP_EXAMINE);
    // The chip select asked for here has to match the one the flash is wired to in the options
    // above.
    rig.host[0]->sdm().chip_select = 2;
    const std::vector<u8> content = pseudo_random_bytes(1u << 20, 5);
    // The content is put straight into the flash model and does not count as page programs, which
    // lets the last check show that examine wrote nothing.
    rig.flash->fill(0, content);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    const PGMIO_BITFIELD* bitfield = rig.host[0]->get_bitfield();
    ASSERT_NE(bitfield, nullptr);
    ASSERT_EQ(bitfield->get_sec_bit_size(0), content.size() * 8);
    const u8* read = bitfield->get_sec_base_address(0);
    // The bit field holds the file's byte order: each flash byte reversed.
    for (std::size_t k = 0; k < content.size(); k += 4099) {
        u8 expected = 0;
        // Bit b moves to bit 7 - b: 0x01 becomes 0x80, and 0xB0 becomes 0x0D.
        for (u32 b = 0; b < 8; ++b)
            expected |= static_cast<u8>(((content[k] >> b) & 1) << (7 - b));
        ASSERT_EQ(read[k], expected) << "at " << k;
    }
    EXPECT_TRUE(rig.host[0]->is_sfl());
    EXPECT_EQ(rig.flash->counters().page_programs, 0u);
}

}  // namespace
