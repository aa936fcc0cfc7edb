// The operations asked of the flash and the SD/MMC card behind an FPGA's secure device
// manager, end to end through the board: every combination runs in its natural order
// (erase, blank check, program, verify, examine), each section of the file reaches
// the flash with its own bytes, an image past the end of the flash is refused before
// anything is sent, and an examine of the card tells where each partition came from.
#include "unified_rig.h"

#include "support/pseudo_random_bytes.h"
#include "virtual_board/models/sdmmc_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;

constexpr u32 E = PGM_OP_ERASE, B = PGM_OP_BLANK_CHECK, P = PGM_OP_PROGRAM, V = PGM_OP_VERIFY, X = PGM_OP_EXAMINE;
constexpr u64 SECTOR = 64 * 1024;
const std::string OK = "Successfully performed operation(s)";
const std::string FAILED = "Operation failed";

u8 reversed(u8 b)
{
    u8 r = 0;
    for (u32 k = 0; k < 8; ++k)
        r |= static_cast<u8>(((b >> k) & 1) << (7 - k));
    return r;
}

std::string names(u32 mask)
{
    std::string text;
    for (const auto& [bit, name] : {std::pair{E, "erase"}, std::pair{B, "blank_check"}, std::pair{P, "program"},
                                    std::pair{V, "verify"}, std::pair{X, "examine"}})
        if ((mask & bit) != 0)
            text += (text.empty() ? "" : "+") + std::string(name);
    return text;
}

// Every non-empty combination of the given operation bits.
std::vector<u32> combinations(const std::vector<u32>& bits)
{
    std::vector<u32> masks;
    for (u32 pick = 1; pick < (1u << bits.size()); ++pick) {
        u32 mask = 0;
        for (u32 k = 0; k < bits.size(); ++k)
            if ((pick >> k) & 1)
                mask |= bits[k];
        masks.push_back(mask);
    }
    return masks;
}

// The file's bytes as the element holds them after an examine: each byte bit-reversed.
void expect_examined(const PGM_CHAIN_ELEMENT& element, const std::vector<u8>& device_bytes)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    ASSERT_NE(bitfield, nullptr);
    ASSERT_EQ(bitfield->get_sec_bit_size(0), device_bytes.size() * 8);
    const u8* read = bitfield->get_sec_base_address(0);
    for (std::size_t k = 0; k < device_bytes.size(); ++k)
        ASSERT_EQ(read[k], reversed(device_bytes[k])) << "at " << k;
}

UNIFIED_RIG::OPTIONS small_flash()
{
    UNIFIED_RIG::OPTIONS o;
    o.classic = false;
    o.bypassed = false;
    o.flash_variant = "VANQH8";  // 1 MiB
    o.flash_name = "QSPI8MB";
    return o;
}

// A written flash (neither blank nor the file's image) takes each combination of
// operations; what it holds after, the messages and the examine's output follow from
// running them in their natural order and stopping at the first failure.
TEST(UnifiedFlashOperations, EveryCombinationRunsInItsNaturalOrder)
{
    constexpr u64 FLASH_BYTES = 1u << 20;
    constexpr u64 START = SECTOR + 100;
    constexpr u64 IMAGE_BYTES = 6000;
    const std::vector<u8> old = pseudo_random_bytes(3 * SECTOR, 77);
    for (u32 mask : combinations({E, B, P, V, X})) {
        SCOPED_TRACE(names(mask));
        UNIFIED_RIG rig(small_flash());
        rig.sdm->boot_firmware();
        rig.flash->fill(0, old);
        rig.flash_start = START;
        rig.write_sdm_file(0, IMAGE_BYTES, mask, UNIFIED_RIG::SUBDEVICE_ID, UNIFIED_RIG::FABRIC_BITS, 0);
        const std::vector<u8>& image = rig.flash_image;

        std::vector<u8> flash(FLASH_BYTES, 0xFF);
        std::copy(old.begin(), old.end(), flash.begin());
        std::vector<std::string> texts;
        bool ok = true;
        if (mask & E)
            std::fill(flash.begin(), flash.end(), 0xFF);
        if ((mask & B) && std::any_of(flash.begin(), flash.end(), [](u8 b) { return b != 0xFF; })) {
            ok = false;
            texts.push_back("Blank-check failure on device number 1");
        }
        if (ok && (mask & P)) {
            // Programming erases the 64-KB sectors the image touches, then writes it.
            std::fill(flash.begin() + START / SECTOR * SECTOR,
                      flash.begin() + (START + IMAGE_BYTES + SECTOR - 1) / SECTOR * SECTOR, 0xFF);
            std::copy(image.begin(), image.end(), flash.begin() + START);
        }
        if (ok && (mask & V) && !std::equal(image.begin(), image.end(), flash.begin() + START)) {
            ok = false;
            texts.push_back("Verify failure on device number 1");
        }
        texts.push_back(ok ? OK : FAILED);

        EXPECT_EQ(rig.engage(), ok);

        EXPECT_EQ(rig.texts_between(), texts);
        EXPECT_TRUE(rig.flash->read_range(0, FLASH_BYTES) == flash) << "the flash differs from the expected contents";
        if (ok && (mask & X))
            expect_examined(*rig.host[0], flash);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// Sections of one file, each with its own bytes and operations; two of them share a
// sector, which is erased once, before either is written.
TEST(UnifiedFlashOperations, EverySectionReachesTheFlash)
{
    UNIFIED_RIG rig(false, false);
    rig.sdm->boot_firmware();
    const std::vector<UNIFIED_RIG::FLASH_SECTION> sections = {
        {0, 4096, P | V}, {0x100000, 4096, P}, {0x100000 + 6000, 1000, P | V}};
    rig.write_sdm_file_with_sections(sections, 0);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    for (std::size_t k = 0; k < sections.size(); ++k)
        EXPECT_EQ(rig.flash->read_range(sections[k].start, sections[k].bytes), rig.section_images[k]) << "section " << k;
    // Between the sections the flash stays erased.
    EXPECT_EQ(rig.flash->read_range(0x100000 + 4096, 6000 - 4096), std::vector<u8>(6000 - 4096, 0xFF));
    EXPECT_THAT(rig.texts_between(), ElementsAre(OK));
}

// Verify reads the sections that ask for it, each against its own bytes.
TEST(UnifiedFlashOperations, VerifyComparesEachSectionThatAsksForIt)
{
    UNIFIED_RIG rig(false, false);
    rig.sdm->boot_firmware();
    rig.write_sdm_file_with_sections({{0, 4096, P}, {0x100000, 4096, P | V}}, 0);
    // A cell of the second section that reads the opposite of the image's bit.
    const bool bit = (rig.section_images[1][100] & 0x04) != 0;
    rig.flash->set_stuck_bit(0x100000 + 100, 2, !bit);

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts_between(), ElementsAre("Verify failure on device number 1", FAILED));
    EXPECT_EQ(rig.flash->read_range(0, 4096), rig.section_images[0]);
}

// A blank check and a verify read their range to its end and tell where its first
// differing byte lies: in the first read, at a read's edge, in a later scan's reads,
// at the range's last byte; two differences tell the first.
TEST(UnifiedFlashOperations, AFailedCheckTellsItsFirstDifferingAddress)
{
    constexpr u64 FLASH_BYTES = 1u << 20;
    constexpr u64 START = SECTOR + 100;
    constexpr u64 IMAGE_BYTES = 2 * SECTOR;
    struct CASE {
        u32 ops;
        std::vector<u64> at;  // offsets from START of the bytes that differ
        u64 first;
    };
    const CASE cases[] = {
        {B, {0}, 0},
        {B, {8192}, 8192},
        {B, {9 * 8192 + 5, 3 * 8192}, 3 * 8192},
        {B, {IMAGE_BYTES - 1}, IMAGE_BYTES - 1},
        {V, {0}, 0},
        {V, {8191, 40000}, 8191},
        {V, {8 * 8192 + 1}, 8 * 8192 + 1},
        {V, {IMAGE_BYTES - 1}, IMAGE_BYTES - 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(names(c.ops) + " first at " + std::to_string(c.first));
        UNIFIED_RIG rig(small_flash());
        rig.sdm->boot_firmware();
        rig.flash_start = START;
        rig.write_sdm_file(0, IMAGE_BYTES, c.ops, UNIFIED_RIG::SUBDEVICE_ID, UNIFIED_RIG::FABRIC_BITS, 0);
        // Blank: erased flash but the chosen bytes; verify: the image, but for one bit of each.
        std::vector<u8> flash(FLASH_BYTES, 0xFF);
        if (c.ops == V)
            std::copy(rig.flash_image.begin(), rig.flash_image.end(), flash.begin() + START);
        for (u64 at : c.at)
            flash[START + at] ^= 0x10;
        rig.flash->fill(0, flash);
        std::vector<std::string> debug;
        MSG_DEBUG_SINK previous = msg_set_debug_sink([&](const char*, int, const std::string& line) {
            if (line.find("differs at address") != std::string::npos)
                debug.push_back(line);
        });

        EXPECT_FALSE(rig.engage());

        msg_set_debug_sink(std::move(previous));
        const std::string what = c.ops == V ? "Verify" : "Blank-check";
        EXPECT_THAT(rig.texts_between(), ElementsAre(what + " failure on device number 1", FAILED));
        char address[64];
        std::snprintf(address, sizeof address, "flash at chip select 0 differs at address 0x%08llX",
                      static_cast<unsigned long long>(START + c.first));
        EXPECT_THAT(debug, ElementsAre(address));
        // The whole range was read: the progress reached the end of the check.
        ASSERT_FALSE(rig.progress.empty());
        EXPECT_EQ(rig.progress.back(), 100u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// The flash behind the SDM is known before the run: an image that does not fit is
// refused before anything reaches the device.
TEST(UnifiedFlashOperations, AnImagePastTheEndOfTheFlashIsRefusedBeforeAnythingIsSent)
{
    UNIFIED_RIG rig(false, false);  // 64 Mbit
    rig.flash_start = (8u << 20) - 4096;
    rig.write_sdm_file(0, 8192, P | V);

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: the flash image of device 1 ends at byte 8392704, past the end of its "
                            "8388608-byte flash",
                            FAILED));
    EXPECT_EQ(rig.sdm->commands_received(), 0u);
    EXPECT_EQ(rig.flash->counters().page_programs, 0u);
    EXPECT_TRUE(rig.board.sessions().idle());
}

// ---- the SD/MMC card ----

struct CARD_RIG {
    CARD_RIG() : rig(options()), card(8192, 200'000) { rig.sdm->attach_card(&card); }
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

// Two partitions on a written card take each combination of program, verify and
// examine (the operations of a card); the examine hands back both partitions and
// where each came from.
TEST(UnifiedCardOperations, EveryCombinationRunsInItsNaturalOrder)
{
    const std::vector<UNIFIED_RIG::FLASH_SECTION> partitions = {{1000, 3000, 0}, {70000, 5000, 0}};
    const std::vector<u8> old = pseudo_random_bytes(128 * 1024, 78);
    for (u32 mask : combinations({P, V, X})) {
        SCOPED_TRACE(names(mask));
        CARD_RIG c;
        c.rig.sdm->boot_firmware();
        c.card.fill(0, old);
        std::vector<UNIFIED_RIG::FLASH_SECTION> asked = partitions;
        for (auto& p : asked)
            p.ops = mask;
        c.rig.write_sdm_file_with_sections(asked, 0);

        std::vector<u8> card = old;
        bool ok = true;
        if (mask & P)
            for (std::size_t k = 0; k < partitions.size(); ++k)
                std::copy(c.rig.section_images[k].begin(), c.rig.section_images[k].end(),
                          card.begin() + static_cast<std::ptrdiff_t>(partitions[k].start));
        if (mask & V)
            for (std::size_t k = 0; k < partitions.size(); ++k)
                ok = ok && std::equal(c.rig.section_images[k].begin(), c.rig.section_images[k].end(),
                                      card.begin() + static_cast<std::ptrdiff_t>(partitions[k].start));
        std::vector<std::string> texts;
        if (!ok)
            texts.push_back("Verify failure on device number 1");
        texts.push_back(ok ? OK : FAILED);

        EXPECT_EQ(c.rig.engage(), ok);

        EXPECT_EQ(c.rig.texts_between(), texts);
        EXPECT_TRUE(c.card.read_range(0, card.size()) == card) << "the card differs from the expected contents";
        if (ok && (mask & X)) {
            std::vector<u8> examined;
            for (const auto& p : partitions)
                examined.insert(examined.end(), card.begin() + static_cast<std::ptrdiff_t>(p.start),
                                card.begin() + static_cast<std::ptrdiff_t>(p.start + p.bytes));
            expect_examined(*c.rig.host[0], examined);
            EXPECT_THAT(c.rig.host[0]->sdm().logical_addr_data,
                        ElementsAre(std::pair<u64, u64>{1000, 3000}, std::pair<u64, u64>{70000, 5000}));
        }
        EXPECT_TRUE(c.rig.board.sessions().idle()) << c.rig.board.sessions().describe();
    }
}

// Partitions of every shape against the card's 512-byte blocks and its writes of 128
// blocks: inside one block, across a write's edge, over several writes with partial
// blocks at both ends, whole blocks. The card's other bytes stay; verify reads back
// the file's bytes, and one changed byte of the card fails it at that byte.
TEST(UnifiedCardOperations, PartitionsOfAnyShapeReachTheCardAndAreVerified)
{
    struct CASE {
        u64 start, bytes;
    };
    const CASE cases[] = {{511, 2}, {600, 100}, {65536 - 10, 20}, {100, 200000}, {1024, 131072}, {3 * 65536, 65536 + 1}};
    const std::vector<u8> old = pseudo_random_bytes(512 * 1024, 79);
    for (const CASE& k : cases) {
        for (const bool spoil : {false, true}) {
            SCOPED_TRACE(std::to_string(k.start) + "+" + std::to_string(k.bytes) + (spoil ? " spoiled" : ""));
            CARD_RIG c;
            c.rig.sdm->boot_firmware();
            c.card.fill(0, old);
            c.rig.write_sdm_file_with_sections({{k.start, k.bytes, P | V}}, 0);
            std::vector<u8> card = old;
            const std::vector<u8>& image = c.rig.section_images[0];
            std::copy(image.begin(), image.end(), card.begin() + static_cast<std::ptrdiff_t>(k.start));
            std::vector<std::string> debug;
            MSG_DEBUG_SINK previous = msg_set_debug_sink([&](const char*, int, const std::string& line) {
                if (line.find("card differs") != std::string::npos)
                    debug.push_back(line);
            });
            // Spoiled: the card's last byte of the partition reads otherwise once written.
            if (spoil)
                c.rig.on_progress = [&](u32 percent) {
                    if (percent >= 95 && c.card.read_range(k.start + k.bytes - 1, 1)[0] == image.back())
                        c.card.fill(k.start + k.bytes - 1, std::vector<u8>{static_cast<u8>(~image.back())});
                };

            EXPECT_EQ(c.rig.engage(), !spoil);

            msg_set_debug_sink(std::move(previous));
            if (spoil) {
                card[k.start + k.bytes - 1] = static_cast<u8>(~image.back());
                char line[64];
                std::snprintf(line, sizeof line, "card differs at byte 0x%llX",
                              static_cast<unsigned long long>(k.start + k.bytes - 1));
                EXPECT_THAT(debug, ElementsAre(line));
                EXPECT_THAT(c.rig.texts_between(), ElementsAre("Verify failure on device number 1", FAILED));
            } else {
                EXPECT_THAT(debug, ElementsAre());
                EXPECT_THAT(c.rig.texts_between(), ElementsAre(OK));
            }
            EXPECT_TRUE(c.card.read_range(0, card.size()) == card) << "the card differs from the expected contents";
            EXPECT_TRUE(c.rig.board.sessions().idle()) << c.rig.board.sessions().describe();
        }
    }
}

}  // namespace
