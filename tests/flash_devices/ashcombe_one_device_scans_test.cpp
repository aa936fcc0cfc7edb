// A configuration device that takes part alone has its words moved by shorter roads:
// the older path reads each 18-bit record itself, and the default path with a fixed
// word wait writes each word's scan straight from the image. The same device beside
// others goes the chain's way. Both ways must hand back, and leave in the device,
// exactly the words of the file or of the flash.
#include "flash_rig.h"

#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "virtual_board/vb_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr u32 WORDS_4MBIT = 262144;
constexpr u32 CONFIGURATION_WORD = 0x8000;
// Data in the first boot block, across a chunk's end, and in the last chunk.
const std::vector<std::pair<u32, u32>> RANGES = {{0, 1500}, {4000, 200}, {WORDS_4MBIT - 300, 300}};

// Words that put a one, and a zero, at every bit of the word, so every bit of the 18-bit
// record (two status bits, then the word) crosses its byte boundary both ways.
std::vector<u16> walking_words()
{
    std::vector<u16> words;
    for (u32 bit = 0; bit < 16; ++bit) {
        words.push_back(static_cast<u16>(1u << bit));
        words.push_back(static_cast<u16>(~(1u << bit)));
    }
    words.push_back(0x0000);
    words.push_back(0xA5C3);
    return words;
}

struct PLACEMENT {
    const char* what;
    std::vector<bool> taking_part;  // by position: a configuration device, or a bypassed one of another family
};
const PLACEMENT PLACEMENTS[] = {
    {"one device alone", {true}},
    {"one device after a bypassed device", {false, true}},
    {"two devices around a bypassed device", {true, false, true}},
};

// The placement's devices on the rig's board, by position (null for a bypassed one).
std::vector<VB_ASHCOMBE_MODEL*> place(FLASH_RIG& rig, const PLACEMENT& placement)
{
    std::vector<VB_ASHCOMBE_MODEL*> devices(placement.taking_part.size(), nullptr);
    for (size_t p = 0; p < devices.size(); ++p) {
        if (placement.taking_part[p])
            devices[p] = &rig.add_ashcombe("ASH-F04", 0x00A4);
        else
            rig.add_other("GEN-X8");
    }
    return devices;
}

// The older path's examine hands back each device's flash word for word, whether the
// device is read alone or with another in the same scans.
TEST(AshcombeOneDeviceScans, TheOlderPathExaminesEveryBitOfEveryWord)
{
    const std::vector<u16> walking = walking_words();
    for (const PLACEMENT& placement : PLACEMENTS) {
        SCOPED_TRACE(placement.what);
        CFG_SCOPED_RESET reset;
        cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        FLASH_RIG rig;
        const std::vector<VB_ASHCOMBE_MODEL*> devices = place(rig, placement);
        for (size_t p = 0; p < devices.size(); ++p) {
            if (devices[p] == nullptr)
                continue;
            // The walking words at the start, at the end of the first chunk and at the
            // device's end; other words from the position, so no two devices match.
            for (u32 i = 0; i < walking.size(); ++i) {
                devices[p]->set_word(i, walking[i]);
                devices[p]->set_word(2048 - 17 + i, walking[i]);
                devices[p]->set_word(WORDS_4MBIT - static_cast<u32>(walking.size()) + i, walking[i]);
            }
            for (u32 w = 5000; w < 9000; ++w)
                devices[p]->set_word(w, static_cast<u16>(w * 7919u + p * 104729u));
        }
        // The operations once the chain is whole: the host's chain is built from the board's.
        for (size_t p = 0; p < devices.size(); ++p)
            if (devices[p] != nullptr)
                rig.chain()[static_cast<u32>(p)]->set_operation_mask(PGM_OP_EXAMINE);

        EXPECT_TRUE(rig.engage());

        for (size_t p = 0; p < devices.size(); ++p) {
            if (devices[p] == nullptr)
                continue;
            const PGMIO_BITFIELD* bitfield = rig.chain()[static_cast<u32>(p)]->get_bitfield();
            ASSERT_NE(bitfield, nullptr);
            ASSERT_EQ(bitfield->get_bit_size(), u64{WORDS_4MBIT} * 16);
            const u8* image = bitfield->get_base_address();
            for (u32 w = 0; w < WORDS_4MBIT; ++w)
                ASSERT_EQ(static_cast<u16>(image[2 * w] | image[2 * w + 1] << 8), devices[p]->words()[w])
                    << "device " << p + 1 << ", word " << w;
            EXPECT_FALSE(devices[p]->in_isp());
        }
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// The shorter roads on the board's fast path, walked edge by edge, and watched (the
// operation log on): the same board counters, flash and messages every way (but the
// client calls a watched cable counts one by one).
TEST(AshcombeOneDeviceScans, FastEdgeByEdgeAndWatchedBoardsAgree)
{
    enum class BOARD_WAY { FAST, EDGES, WATCHED };
    struct OUTCOME {
        bool ok = false;
        VB_COUNTERS counters;
        std::vector<u16> words;
        std::vector<std::string> texts;
    };
    auto run = [](bool older_path, BOARD_WAY way) {
        CFG_SCOPED_RESET reset;
        if (older_path)
            cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        FLASH_RIG rig;
        rig.hardware_name = "USB-Vextor [USB-0]";
        rig.board.log().set_enabled(way == BOARD_WAY::WATCHED);
        rig.board.set_fast_path(way != BOARD_WAY::EDGES);
        VB_ASHCOMBE_MODEL& device = rig.add_ashcombe("ASH-F04", 0x00A4);
        rig.write_ashcombe_file(0, 9, PGM_OP_PROGRAM | PGM_OP_VERIFY, RANGES);
        OUTCOME out;
        out.ok = rig.engage();
        out.counters = rig.board.counters();
        out.words = device.words();
        out.texts = rig.texts_between();
        EXPECT_EQ(out.words, rig.ashcombe_programmed(0));
        return out;
    };
    for (const bool older_path : {true, false}) {
        SCOPED_TRACE(older_path ? "older path" : "default path, fixed wait");
        const OUTCOME fast = run(older_path, BOARD_WAY::FAST);
        EXPECT_TRUE(fast.ok);
        for (const BOARD_WAY way : {BOARD_WAY::EDGES, BOARD_WAY::WATCHED}) {
            SCOPED_TRACE(way == BOARD_WAY::EDGES ? "edge by edge" : "watched");
            const OUTCOME other = run(older_path, way);
            EXPECT_EQ(other.ok, fast.ok);
            EXPECT_EQ(other.counters.tck_cycles, fast.counters.tck_cycles);
            EXPECT_EQ(other.counters.shift_cycles, fast.counters.shift_cycles);
            EXPECT_EQ(other.counters.rti_cycles, fast.counters.rti_cycles);
            EXPECT_EQ(other.counters.ir_scans, fast.counters.ir_scans);
            EXPECT_EQ(other.counters.dr_scans, fast.counters.dr_scans);
            EXPECT_EQ(other.counters.bits_shifted, fast.counters.bits_shifted);
            EXPECT_EQ(other.counters.round_trips, fast.counters.round_trips);
            // A watched cable gets the client's quiet pairs (an unlock and its lock) as
            // the two calls they are; an unwatched one counts them once.
            if (way == BOARD_WAY::EDGES)
                EXPECT_EQ(other.counters.client_calls, fast.counters.client_calls);
            else
                EXPECT_GE(other.counters.client_calls, fast.counters.client_calls);
            EXPECT_TRUE(other.words == fast.words);
            EXPECT_EQ(other.texts, fast.texts);
        }
    }
}

// The default path with a fixed wait after each word: the device ends holding the file
// (its start bit cleared) and the run's verify passes.
TEST(AshcombeOneDeviceScans, TheFixedWaitPathProgramsTheFileAloneAndBesideOthers)
{
    for (const PLACEMENT& placement : PLACEMENTS) {
        SCOPED_TRACE(placement.what);
        CFG_SCOPED_RESET reset;
        FLASH_RIG rig;
        rig.hardware_name = "USB-Vextor [USB-0]";
        const std::vector<VB_ASHCOMBE_MODEL*> devices = place(rig, placement);
        // The files once the chain is whole: the host's chain is built from the board's.
        for (size_t p = 0; p < devices.size(); ++p)
            if (devices[p] != nullptr)
                rig.write_ashcombe_file(static_cast<u32>(p), static_cast<u8>(3 + p), PGM_OP_PROGRAM | PGM_OP_VERIFY,
                                        RANGES, {{"initiate_configuration", 1}});

        EXPECT_TRUE(rig.engage());

        const std::vector<std::string> texts = rig.texts_between();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Successfully performed operation(s)") << ::testing::PrintToString(texts);
        for (size_t p = 0; p < devices.size(); ++p) {
            if (devices[p] == nullptr)
                continue;
            const std::vector<u16> expected = rig.ashcombe_programmed(static_cast<u32>(p));
            EXPECT_TRUE(devices[p]->words() == expected) << "device " << p + 1;
            EXPECT_EQ(devices[p]->words()[CONFIGURATION_WORD], expected[CONFIGURATION_WORD]);
            EXPECT_EQ(devices[p]->configurations_started(), 1u) << "device " << p + 1;
            EXPECT_FALSE(devices[p]->in_isp());
        }
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

}  // namespace
