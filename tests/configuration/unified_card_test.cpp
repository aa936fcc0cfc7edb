// The SD/MMC card behind an FPGA's secure device manager (engine type 10), end to end
// through the board: program, verify, examine, and a card too small for the image.
#include "unified_rig.h"

#include "support/pseudo_random_bytes.h"
#include "virtual_board/models/sdmmc_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using ::testing::ElementsAre;

constexpr u64 CARD_BLOCKS = 8192;       // 4 MiB, the part's size
constexpr u64 BLOCK_BUSY_NS = 200'000;  // after each block written

struct CARD_RIG {
    explicit CARD_RIG(u64 blocks = CARD_BLOCKS) : rig(options()), card(blocks, BLOCK_BUSY_NS)
    {
        rig.sdm->attach_card(&card);
    }
    // The flash name stays the same whatever block count the card gets, so a smaller card still
    // stands behind a part the host knows by this name.
    static UNIFIED_RIG::OPTIONS options()
    {
        UNIFIED_RIG::OPTIONS o;
        o.classic = false;
        o.bypassed = false;
        o.flash_name = "SDMMC_4MB";
        return o;
    }
    UNIFIED_RIG rig;
    VB_SDMMC_CARD card;
};

// Moves bit k to bit 7 - k, so 0x01 becomes 0x80 and 0x13 becomes 0xC8. Applying it twice gives
// the byte back.
u8 reversed(u8 b)
{
    u8 r = 0;
    for (u32 k = 0; k < 8; ++k)
        r |= static_cast<u8>(((b >> k) & 1) << (7 - k));
    return r;
}

TEST(UnifiedCard, CardEqualsTheFileAfterProgramAndVerify)
{
    CARD_RIG c;
    // Neither end on a block boundary: the blocks cut by the image keep the card's other bytes.
    c.rig.flash_start = 1000;
    // Longer than the image and its offset together, so there are known bytes on both sides of the
    // written range to compare afterwards.
    const std::vector<u8> before = pseudo_random_bytes(200 * 1024, 9);
    c.card.fill(0, before);
    c.rig.write_sdm_file(0, 100 * 1024 + 17, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // One past the last image byte. For an image of 102417 bytes it is 103417: the image then
    // touches blocks 1 to 201, and the count below gives (103417 + 511) / 512 - 1 = 201, the 1
    // being the untouched block 0.
    const u64 end = 1000 + c.rig.flash_image.size();

    ASSERT_TRUE(c.rig.engage()) << testing::PrintToString(c.rig.recorder.texts());

    EXPECT_EQ(c.card.read_range(1000, c.rig.flash_image.size()), c.rig.flash_image);
    EXPECT_EQ(c.card.read_range(0, 1000), std::vector<u8>(before.begin(), before.begin() + 1000));
    EXPECT_EQ(c.card.read_range(end, before.size() - end), std::vector<u8>(before.begin() + end, before.end()));
    // Only the blocks the image touches were written, each waiting for the one before.
    EXPECT_EQ(c.card.blocks_written(), (end + 511) / 512 - 1);
    EXPECT_FALSE(c.card.busy(c.rig.board.now_ns())) << "the host waits until the card is done";
    EXPECT_TRUE(c.rig.sdm->user_mode());
    EXPECT_THAT(c.rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
    EXPECT_EQ(c.rig.progress.back(), 100u);
    EXPECT_TRUE(c.rig.board.sessions().idle());
}

TEST(UnifiedCard, VerifyCatchesAFlippedCardBit)
{
    CARD_RIG c;
    c.rig.write_sdm_file(0, 8 * 1024, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // A cell that reads the opposite of the image's bit: program cannot set it, verify must see it.
    const bool bit = (c.rig.flash_image[5000] & 0x08) != 0;
    // Mask 0x08 is bit 3 of the byte. Taking the value from the image makes the mismatch certain,
    // whatever the generated file holds there.
    c.card.set_stuck_bit(5000, 3, !bit);

    EXPECT_FALSE(c.rig.engage());

    EXPECT_THAT(c.rig.texts_between(), ElementsAre("Verify failure on device number 1", "Operation failed"));
    // Blocks were written, so the failure comes from the comparison and not from a refusal to
    // program.
    EXPECT_GT(c.card.blocks_written(), 0u);
    EXPECT_TRUE(c.rig.board.sessions().idle());
}

TEST(UnifiedCard, ExamineFillsTheSecondaryBitFieldWithTheCardsBytes)
{
    CARD_RIG c;
    c.rig.flash_start = 4096;
    const std::vector<u8> content = pseudo_random_bytes(12 * 1024, 21);
    c.card.fill(4096, content);
    c.rig.write_sdm_file(0, content.size(), PGM_OP_EXAMINE);

    ASSERT_TRUE(c.rig.engage()) << testing::PrintToString(c.rig.recorder.texts());

    const PGMIO_BITFIELD* bitfield = c.rig.host[0]->get_bitfield();
    ASSERT_NE(bitfield, nullptr);
    // The size is in bits: 12 KiB of content makes 98304.
    ASSERT_EQ(bitfield->get_sec_bit_size(0), content.size() * 8);
    const u8* read = bitfield->get_sec_base_address(0);
    // The bit field holds the file's byte order: each card byte reversed.
    for (std::size_t k = 0; k < content.size(); ++k)
        ASSERT_EQ(read[k], reversed(content[k])) << "at " << k;
    // Examine has to leave the card as it was.
    EXPECT_EQ(c.card.blocks_written(), 0u);
}

TEST(UnifiedCard, ACardTooSmallForTheImageIsRefusedBeforeAnyWrite)
{
    // 64 blocks of 512 bytes are the 32768 bytes of the message below; an image of 40 * 1024 bytes
    // ends at 40960, past the card's end.
    CARD_RIG c(64);  // 32 KiB
    c.rig.write_sdm_file(0, 40 * 1024, PGM_OP_PROGRAM);

    EXPECT_FALSE(c.rig.engage());

    EXPECT_THAT(c.rig.texts_between(),
                ElementsAre("Programming error: the card holds 32768 bytes; a partition ends at byte 40960 (device 1)",
                            "Operation failed"));
    // No block written shows that the size is compared before the first write, so a refused card
    // keeps its contents.
    EXPECT_EQ(c.card.blocks_written(), 0u);
    EXPECT_TRUE(c.rig.board.sessions().idle());
}

TEST(UnifiedCard, AStopFromASecondThreadDuringALongCardWriteCancels)
{
    CARD_RIG c;
    c.rig.write_sdm_file(0, 512 * 1024, PGM_OP_PROGRAM);
    bool asked = false;
    c.rig.on_progress = [&](u32) {
        // Waits until at least one block is on the card, so the stop falls inside the write, and
        // asks only once although progress goes on being reported.
        if (asked || c.card.blocks_written() == 0)
            return;
        asked = true;
        // The join makes sure the stop is set before the callback returns to the programmer. It
        // also means that set_user_stop() must not wait for the engage to end, since that would
        // block both threads.
        std::thread([&] { c.rig.programmer.set_user_stop(true); }).join();
    };

    EXPECT_FALSE(c.rig.engage());

    EXPECT_TRUE(asked);
    EXPECT_THAT(c.rig.texts_between(), ElementsAre("Operation canceled"));
    // The whole image would take 1024 blocks; fewer means the write was cut short.
    EXPECT_LT(c.card.blocks_written(), 512u * 1024 / 512);
    EXPECT_TRUE(c.rig.board.sessions().idle()) << c.rig.board.sessions().describe();
}

TEST(UnifiedCard, NoCardOrARefusedCardCommandFailsWithItsReason)
{
    struct CASE {
        const char* name;
        std::function<void(CARD_RIG&)> arrange;
        const char* message;
    };
    const CASE cases[] = {
        {"no card", [](CARD_RIG& c) { c.rig.sdm->attach_card(nullptr); },
         "Programming error: The SDM refused command 64: no flash at the chip select (device 1)"},
        {"size refused", [](CARD_RIG& c) { c.rig.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_SDMMC_SIZE, 0x07); },
         "Programming error: The SDM refused command 65"},
        {"write refused", [](CARD_RIG& c) { c.rig.sdm->fail_command(VB_SDM_FPGA_MODEL::CMD_SDMMC_WRITE, 0x07); },
         "Programming error: The SDM answered command 66 with status flash error"},
    };
    // Each case gets a rig and a card of its own, so a refusal arranged for one command does not
    // reach the next case. The arranging comes after the file is written and right before the
    // engage.
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.name);
        CARD_RIG c;
        c.rig.write_sdm_file(0, 4 * 1024, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        k.arrange(c);

        EXPECT_FALSE(c.rig.engage());

        const std::vector<std::string> texts = c.rig.texts_between();
        ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
        // The table holds only the start of each message, in two cases without the reason and the
        // device number that may follow.
        EXPECT_THAT(texts[0], testing::StartsWith(k.message));
        EXPECT_EQ(texts[1], "Operation failed");
        EXPECT_TRUE(c.rig.board.sessions().idle());
    }
}

}  // namespace
