// The flash behind a classic FPGA's serial flash loader, through our algorithm library
// (engine type 8): every combination of erase, blank check, program, verify and examine
// on a written flash runs in its natural order, stopping at the first failure.
#include "sfl_rig.h"

#include "prog_fileio/pgm_chain_element.h"
#include "support/bit_reversed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr u32 E = PGM_OP_ERASE, B = PGM_OP_BLANK_CHECK, P = PGM_OP_PROGRAM, V = PGM_OP_VERIFY, X = PGM_OP_EXAMINE;
constexpr u64 FLASH_BYTES = 4 * 1024 * 1024 / 8;

VB_SFL_LOADER_PARAMS loader()
{
    VB_SFL_LOADER_PARAMS p;
    p.version = 2;
    return p;
}

using SflUnifiedOperations = SFL_TEST;

// For each combination the test works out the expected flash contents and first failure on a plain
// byte vector, then compares them with what the engine did.
TEST_F(SflUnifiedOperations, EveryCombinationRunsInItsNaturalOrder)
{
    // What the flash holds before (in the file's byte order) and the file's image.
    const std::vector<u8> old = SFL_RIG::make_image(FLASH_BYTES, 40 * 1024, 9);
    // Shorter than the old contents (24 KiB against 40 KiB) and from another seed, so programming
    // has to clear the old tail as well, even when no erase was asked for.
    const std::vector<u8> image = SFL_RIG::make_image(FLASH_BYTES, 24 * 1024, 3);
    // Bits 0 to 4 of pick choose E, B, P, V and X, and zero, which asks for nothing, is left out.
    // For example, pick 9 is erase and verify: the flash becomes all 0xFF, verify finds it unlike
    // the image, and the run must fail.
    for (u32 pick = 1; pick < 32; ++pick) {
        u32 mask = 0;
        for (u32 k = 0; k < 5; ++k)
            if ((pick >> k) & 1)
                mask |= std::vector<u32>{E, B, P, V, X}[k];
        SCOPED_TRACE(testing::Message() << "operations 0x" << std::hex << mask);
        SFL_RIG rig;
        rig.set_flash_time_percent(2);
        rig.add_fpga(loader(), {"VANQS4"});
        std::vector<u8> raw(old.size());
        // The flash stores each byte bit-reversed, so the old contents are reversed here to match
        // what read_back returns.
        std::transform(old.begin(), old.end(), raw.begin(), reverse8);
        rig.flash(0).fill(0, raw);
        rig.set_file(0, "ASC-S4", mask, image);
        rig.chain()[0]->sdm().use_gfpdb = true;

        // The model follows the order erase, blank check, program, verify. Pick 6, blank check and
        // program, fails at the blank check, so the program step is skipped and the old contents
        // must survive.
        std::vector<u8> flash = old;
        std::string failure;
        if (mask & E)
            std::fill(flash.begin(), flash.end(), 0xFF);
        if ((mask & B) && std::any_of(flash.begin(), flash.end(), [](u8 b) { return b != 0xFF; }))
            failure = "Blank-Check failed on device 1";
        if (failure.empty() && (mask & P))
            flash = image;
        if (failure.empty() && (mask & V) && flash != image)
            failure = "Verification failed for device number 1";

        EXPECT_EQ(rig.engage(), failure.empty());

        const std::vector<std::string> texts = rig.texts();
        ASSERT_FALSE(texts.empty());
        if (failure.empty()) {
            EXPECT_EQ(texts.back(), "Successfully performed operation(s)") << testing::PrintToString(texts);
        } else {
            EXPECT_EQ(texts.back(), "Operation failed");
            // The last message is the same for both failures, so the specific one is looked for
            // anywhere in the list.
            EXPECT_NE(std::find(texts.begin(), texts.end(), failure), texts.end()) << testing::PrintToString(texts);
        }
        // Checked after failed runs too: steps before the failure must have taken effect, and
        // later ones must not.
        EXPECT_TRUE(rig.read_back(0, FLASH_BYTES) == flash) << "the flash differs from the expected contents";
        // With examine alone the flash holds the old contents while the element was loaded with
        // the image, so a match shows that the data really came from the flash.
        if (failure.empty() && (mask & X)) {
            const u8* data = rig.chain()[0]->get_child_data(0);
            ASSERT_NE(data, nullptr);
            EXPECT_TRUE(std::equal(flash.begin(), flash.end(), data)) << "the examine's output differs from the flash";
        }
        EXPECT_TRUE(rig.handles_released());
    }
}

}  // namespace
