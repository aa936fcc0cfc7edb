// The CFI flash model against the command sequences of the standard and of both
// command-set families; expected values come from the query layout of JESD68 and
// the parameters the model was made with.
#include "pfl_rig.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 US = 1000;

// Writes a whole command sequence at one time point.
void cycles(VB_CFI_FLASH& f, std::initializer_list<std::pair<u64, u32>> seq, u64 now = 0)
{
    for (const auto& [address, data] : seq) f.write(address, data, now);
}

TEST(CfiFlashModel, QueryTableFollowsTheStandardLayout)
{
    VB_CFI_FLASH f(kelvo_x16(512));
    cycles(f, {{0x55, 0x98}});
    EXPECT_EQ(f.read(0x10, 0), 'Q');
    EXPECT_EQ(f.read(0x11, 0), 'R');
    EXPECT_EQ(f.read(0x12, 0), 'Y');
    EXPECT_EQ(f.read(0x13, 0) | f.read(0x14, 0) << 8, 1u);      // primary command set
    EXPECT_EQ(f.read(0x15, 0) | f.read(0x16, 0) << 8, 0x31u);   // primary table address
    EXPECT_EQ(f.read(0x27, 0), 26u);                            // 2^26 bytes = 512 Mbit
    EXPECT_EQ(f.read(0x2A, 0), 6u);                             // 64-byte buffer
    EXPECT_EQ(f.read(0x2C, 0), 1u);                             // one erase region
    EXPECT_EQ(f.read(0x2D, 0) | f.read(0x2E, 0) << 8, 511u);    // blocks - 1
    EXPECT_EQ(f.read(0x2F, 0) | f.read(0x30, 0) << 8, 512u);    // 128 KiB / 256
    EXPECT_EQ(f.read(0x31, 0), 'P');
    EXPECT_EQ(f.read(0x1F, 0), 5u);                             // 2^5 µs word program
    cycles(f, {{0, 0xFF}});
    EXPECT_EQ(f.read(0x10, 0), 0xFFFFu);
}

TEST(CfiFlashModel, EightBitPartsAnswerTheQueryOnEvenBytesOrPacked)
{
    VB_CFI_FLASH even(kelvo_x8(8, false));
    cycles(even, {{0xAA, 0x98}});
    EXPECT_EQ(even.read(0x20, 0), 'Q');
    EXPECT_EQ(even.read(0x21, 0), 0u);
    EXPECT_EQ(even.read(0x22, 0), 'R');
    VB_CFI_FLASH packed(kelvo_x8(8, true));
    cycles(packed, {{0xAA, 0x98}});
    EXPECT_EQ(packed.read(0x10, 0), 'Q');
    EXPECT_EQ(packed.read(0x11, 0), 'R');
}

TEST(CfiFlashModel, KelvoWordProgramOnlyClearsBitsAndIsBusyForItsTimingWord)
{
    VB_CFI_FLASH f(kelvo_x16(16));
    f.set_bytes(0x100, {0xF0, 0x0F});
    cycles(f, {{0x80, 0x40}, {0x80, 0x3C3C}}, 1000 * US);
    const u64 busy_ns = 32 * US;  // 2^5 µs
    EXPECT_EQ(f.read(0x80, 1000 * US) & 0x80, 0u) << "status: busy";
    EXPECT_EQ(f.read(0x80, 1000 * US + busy_ns) & 0x80, 0x80u) << "status: ready";
    cycles(f, {{0, 0xFF}}, 2000 * US);
    EXPECT_EQ(f.byte_at(0x100), 0x30);
    EXPECT_EQ(f.byte_at(0x101), 0x0C);
}

TEST(CfiFlashModel, KelvoBufferProgramAndBlockErase)
{
    VB_CFI_FLASH f(kelvo_x16(64));
    cycles(f, {{0x1000, 0xE8}, {0x1000, 3}, {0x1000, 0x1111}, {0x1001, 0x2222}, {0x1002, 0x3333}, {0x1003, 0x4444},
               {0x1000, 0xD0}});
    EXPECT_EQ(f.read(0, 0) & 0x80, 0u);
    const u64 later = 1000 * US;
    cycles(f, {{0, 0xFF}}, later);
    EXPECT_EQ(f.bytes(0x2000, 8), (std::vector<u8>{0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44}));
    cycles(f, {{0x1000, 0x20}, {0x1000, 0xD0}}, later);
    EXPECT_EQ(f.read(0, later + f.block_erase_ns() - 1) & 0x80, 0u);
    EXPECT_EQ(f.read(0, later + f.block_erase_ns()) & 0x80, 0x80u);
    EXPECT_EQ(f.byte_at(0x2000), 0xFF);
    EXPECT_EQ(f.block_erases(0x2000), 1u);
}

// A buffer's words must all lie in the block its command names: one word past the block's
// end or before its start refuses the whole sequence (both error bits, nothing written);
// the block's last words alone are written.
TEST(CfiFlashModel, KelvoBufferWithAWordOutsideItsBlockIsRefusedWhole)
{
    VB_CFI_FLASH f(kelvo_x16(64));
    const u64 later = 1000 * US;
    // Three words at the end of block 0 and one at the start of block 1; three at the start
    // of block 1 and one at the end of block 0.
    for (const u64 first : {u64{0xFFFD}, u64{0x10000}}) {
        SCOPED_TRACE(first);
        const u64 stray = first == 0xFFFD ? 0x10000 : 0xFFFF;
        cycles(f, {{0x50, 0x50}, {first, 0xE8}, {first, 3}, {first, 0x1111}, {first + 1, 0x2222}, {first + 2, 0x3333},
                   {stray, 0x4444}, {first, 0xD0}});
        EXPECT_EQ(f.read(0, later) & 0x30, 0x30u);
        EXPECT_EQ(f.bytes(0x1FFF8, 16), std::vector<u8>(16, 0xFF));
    }
    cycles(f, {{0x50, 0x50}, {0xFFFD, 0xE8}, {0xFFFD, 2}, {0xFFFD, 0x1111}, {0xFFFE, 0x2222}, {0xFFFF, 0x3333},
               {0xFFFD, 0xD0}},
           later);
    EXPECT_EQ(f.read(0, 2 * later) & 0xB0, 0x80u);
    EXPECT_EQ(f.bytes(0x1FFFA, 8), (std::vector<u8>{0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0xFF, 0xFF}));
}

TEST(CfiFlashModel, KelvoStatusReportsErrorsUntilCleared)
{
    VB_CFI_FLASH f(kelvo_x16(16));
    f.fail_program_in_block(0);
    cycles(f, {{0, 0x40}, {0, 0x1234}});
    EXPECT_EQ(f.read(0, 0) & 0xB0, 0x90u) << "ready with the program error bit";
    EXPECT_EQ(f.byte_at(0), 0xFF);
    cycles(f, {{0, 0x50}});
    EXPECT_EQ(f.read(0, 0) & 0x30, 0u);
    // A wrong confirm is a command-sequence error: both error bits.
    cycles(f, {{0x10000, 0x20}, {0x10000, 0xFF}});
    EXPECT_EQ(f.read(0, 0) & 0x30, 0x30u);
}

TEST(CfiFlashModel, InstantBlockLockingRefusesUntilUnlocked)
{
    VB_CFI_FLASH_PARAMS p = kelvo_x16(16);
    p.pri_bytes[0] = 0x20;
    VB_CFI_FLASH f(p);
    cycles(f, {{0, 0x40}, {0, 0x0000}});
    EXPECT_EQ(f.read(0, 0) & 0x12, 0x12u);
    EXPECT_EQ(f.byte_at(0), 0xFF);
    cycles(f, {{0, 0x50}, {0, 0x60}, {0, 0xD0}, {0, 0x40}, {0, 0x0000}});
    EXPECT_EQ(f.byte_at(0), 0x00);
}

TEST(CfiFlashModel, AmdUnlockCyclesAutoselectProgramAndDq7Polling)
{
    VB_CFI_FLASH f(amd_x16(128));
    cycles(f, {{0x555, 0xAA}, {0x2AA, 0x55}, {0x555, 0x90}});
    EXPECT_EQ(f.read(0, 0), 0x01u);
    EXPECT_EQ(f.read(1, 0), 0x227Eu);
    EXPECT_EQ(f.read(0x0E, 0), 0x2221u);
    EXPECT_EQ(f.read(0x0F, 0), 0x0001u);
    cycles(f, {{0, 0xF0}, {0x555, 0xAA}, {0x2AA, 0x55}, {0x555, 0xA0}, {0x40, 0x0012}});
    // Busy: DQ7 is the complement of the bit programmed (bit 7 of 0x12 is 0).
    EXPECT_EQ(f.read(0x40, 0) & 0x80, 0x80u);
    EXPECT_EQ(f.read(0x40, 16 * US), 0x0012u);
    // A wrong second unlock address: no command.
    cycles(f, {{0x555, 0xAA}, {0x2AB, 0x55}, {0x555, 0xA0}, {0x41, 0x0000}}, 100 * US);
    EXPECT_EQ(f.read(0x41, 200 * US), 0xFFFFu);
}

TEST(CfiFlashModel, AmdSectorEraseAndWriteBufferAbort)
{
    VB_CFI_FLASH f(amd_x16(128));
    f.set_bytes(0x10000, {0x00, 0x00});
    cycles(f, {{0x555, 0xAA}, {0x2AA, 0x55}, {0x555, 0x80}, {0x555, 0xAA}, {0x2AA, 0x55}, {0x8000, 0x30}});
    EXPECT_EQ(f.read(0x8000, 0) & 0x80, 0u) << "DQ7 0 while erasing";
    EXPECT_EQ(f.read(0x8000, f.block_erase_ns()), 0xFFFFu);
    // A buffer confirmed outside its sector aborts; the part waits for a reset.
    cycles(f, {{0x555, 0xAA}, {0x2AA, 0x55}, {0x100, 0x25}, {0x100, 0}, {0x100, 0x0000}, {0x9000, 0x29}},
           f.block_erase_ns());
    EXPECT_EQ(f.read(0x100, f.block_erase_ns() * 2) & 0x20, 0x20u) << "DQ5";
    cycles(f, {{0, 0xF0}}, f.block_erase_ns() * 2);
    EXPECT_EQ(f.read(0x100, f.block_erase_ns() * 2), 0xFFFFu);
}

TEST(CfiFlashModel, EightBitAmdUnlockUsesByteAddresses)
{
    VB_CFI_FLASH f(kelvo_x8(8, false));
    cycles(f, {{0xAAA, 0xAA}, {0x555, 0x55}, {0xAAA, 0xA0}, {0x7, 0x5A}});
    EXPECT_EQ(f.read(7, f.word_program_ns()), 0x5Au);
}

// An array read is the word's bytes, lowest address in the low byte, on every bus width;
// a word never written reads all ones, and a fault flips the bits of a byte programmed
// (set_bytes stands for an earlier program) but leaves an erased byte at ones.
struct WIDTH_CASE {
    const char* label;
    VB_CFI_FLASH_PARAMS params;
    u32 word_bytes;
};

TEST(CfiFlashModel, ArrayReadsGiveTheWordsBytesOnEveryBusWidth)
{
    const WIDTH_CASE cases[] = {
        {"8-bit AMD-style", kelvo_x8(8, false), 1},
        {"16-bit KELVO-style", kelvo_x16(16), 2},
        {"32-bit KELVO-style", maker20_x32(0x8839), 4},
    };
    const std::vector<u8> bytes = {0x11, 0x22, 0x33, 0x44};
    const u32 words[] = {0, 0x11, 0x2211, 0, 0x44332211};
    for (const WIDTH_CASE& c : cases) {
        SCOPED_TRACE(c.label);
        VB_CFI_FLASH f(c.params);
        const u32 ones = c.word_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * c.word_bytes)) - 1;
        EXPECT_EQ(f.read(0x12345, 0), ones) << "a page never written";
        const u64 word = 0x40;
        f.set_bytes(word * c.word_bytes, std::vector<u8>(bytes.begin(), bytes.begin() + c.word_bytes));
        EXPECT_EQ(f.read(word, 0), words[c.word_bytes]);
        EXPECT_EQ(f.read(word + 1, 0), ones) << "the next word of the same page";
        f.corrupt_after_program(word * c.word_bytes, 0x81);
        f.corrupt_after_program((word + 1) * c.word_bytes, 0x01);
        EXPECT_EQ(f.read(word, 0), words[c.word_bytes] ^ 0x81u);
        EXPECT_EQ(f.read(word + 1, 0), ones) << "an erased byte reads ones whatever its fault";
    }
}

TEST(CfiFlashModel, SilentFlashFloatsHigh)
{
    VB_CFI_FLASH_PARAMS p = kelvo_x16(16);
    p.silent = true;
    VB_CFI_FLASH f(p);
    cycles(f, {{0x55, 0x98}});
    EXPECT_EQ(f.read(0x10, 0), 0xFFFFu);
}

}  // namespace
