// Flash CPLDs end to end: a host chain, engage in mode 2, the device models on the
// board. Each case checks the messages in order, the result, what the devices hold
// afterwards and that nothing is left open or in ISP.
#include "flash_rig.h"
#include "support/posted_texts.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "virtual_board/vb_counters.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// The request most cases make: write the file, then read it back in the same run, so a false
// result from engage can come from the verify as well as from the write.
constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
// The operation bit of an element whose pins are clamped while it is programmed.
constexpr u32 OP_ISP_CLAMP = 0x40;
// Sizes count 16-bit CFM words. 1700 words are 27200 bits, the figure the wrong-size case expects
// in its message. A size changed here must change there too.
constexpr u32 SMALL_WORDS = 1700;   // GRD-M02
constexpr u32 LARGE_WORDS = 14000;  // GRD-M11



// Gives the last n messages in their order, or all of them when there are fewer. The min keeps the
// iterator from moving ahead of begin(), so a run that stops early shows up as a failed comparison
// and not as an invalid range.
TEXTS tail(const TEXTS& texts, size_t n)
{
    return TEXTS(texts.end() - static_cast<std::ptrdiff_t>(std::min(n, texts.size())), texts.end());
}

bool erased(const VB_ZELMII_MODEL& m)
{
    // Blank means all ones: programming clears bits and an erase sets them back. An empty array
    // would count as blank, because all_of holds for an empty range.
    auto blank = [](const std::vector<u16>& words) {
        return std::all_of(words.begin(), words.end(), [](u16 w) { return w == 0xFFFF; });
    };
    return blank(m.cfm()) && blank(m.ufm());
}

// A word and bit where the file of position holds 1.
std::pair<u32, u32> a_one_bit(const FLASH_RIG& rig, u32 position, u32 from_word)
{
    // Looks at the words of the file, lowest bit first within a word. A 1 in the file is what a
    // stuck or weak bit needs to matter, since a bit that reads 0 where the file holds 0 would
    // never be noticed.
    const std::vector<u16> words = rig.cfm_words(position);
    for (u32 w = from_word; w < words.size(); ++w)
        for (u32 b = 0; b < 16; ++b)
            if ((words[w] >> b) & 1u)
                return {w, b};
    // Word 0, bit 0 also stands for "none found", and callers don't check for it. They start at
    // word 100 or later, which also keeps the fault away from the security bits in word 0 and the
    // marker in word 1.
    return {0, 0};
}

// A small and a large flash CPLD around a device in bypass.
struct TWO_DEVICES {
    // The devices join the chain in the order the members are declared, so small is position 0,
    // other is 1 and large is 2. Messages count from 1: position 2 is "Device 3". No file is
    // written for position 1, which leaves that device in bypass.
    explicit TWO_DEVICES(u32 operations = PROGRAM_VERIFY)
        : small(rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1)),
          other(rig.add_other("GEN-X8")),
          large(rig.add_zelmii("GRD-M11", LARGE_WORDS, "GRDM11AA", 1))
    {
        rig.write_file(0, 1, operations);
        rig.write_file(2, 2, operations);
    }
    // Must stay the first member. The references below are bound to devices created through it,
    // and C++ initializes members in declaration order whatever the initializer list says.
    FLASH_RIG rig;
    VB_ZELMII_MODEL& small;
    VB_BASIC_DEVICE& other;
    VB_ZELMII_MODEL& large;
};

// The closing check of the engage cases, for successful, failed and canceled runs alike. It uses
// EXPECT, so one device left in ISP doesn't hide the state of the others or of the board's
// sessions.
void expect_released(FLASH_RIG& rig, std::initializer_list<const VB_ZELMII_MODEL*> models)
{
    for (const VB_ZELMII_MODEL* model : models)
        EXPECT_FALSE(model->in_isp()) << model->part_name();
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(ZelmiiEngage, TwoDevicesOfDifferentSizesAndABypassedOneAreProgrammedAndVerified)
{
    TWO_DEVICES t;
    EXPECT_TRUE(t.rig.engage());
    // The whole list is compared, so an extra, missing or reordered message fails. The bypassed
    // device must produce none, which is why the numbers go from 1 to 3.
    EXPECT_EQ(t.rig.texts_between(),
              (TEXTS{"Device 1 contains JTAG ID code 0x0A602EFF", "Device 3 contains JTAG ID code 0x020A40DD",
                     "Device 1 silicon ID is GRDM02AA-1", "Device 3 silicon ID is GRDM11AA-1",
                     "Erasing ZELMII/ZELMV configuration device(s)", "Programming device(s)",
                     "Performing verification on device(s)", "Successfully performed operation(s)"}));
    // The arrays hold the files; end cleared the programmed marker, the security bits stay 1.
    EXPECT_EQ(t.small.cfm(), t.rig.programmed_cfm(0));
    EXPECT_EQ(t.large.cfm(), t.rig.programmed_cfm(2));
    EXPECT_EQ(t.small.ufm(), t.rig.ufm_words(0));
    EXPECT_EQ(t.large.ufm(), t.rig.ufm_words(2));
    EXPECT_FALSE(t.large.secured());
    // Each array erased once, with pulses long enough; no word sent while the device was busy.
    for (const VB_ZELMII_MODEL* m : {&t.small, &t.large}) {
        EXPECT_EQ(m->cfm_erases(), 1u);
        EXPECT_EQ(m->ufm_erases(0), 1u);
        EXPECT_EQ(m->ufm_erases(1), 1u);
        EXPECT_EQ(m->incomplete_erases(), 0u);
        EXPECT_EQ(m->lost_words(), 0u);
        EXPECT_EQ(m->reads_past_end(), 0u);
    }
    // The large device's address is shifted again where the small one ends.
    const auto& loads = t.large.address_loads();
    // Only the large device still has words to take from address 1700 on. Its load history must
    // therefore hold that address, besides any load at the start of the array.
    EXPECT_NE(std::find(loads.begin(), loads.end(), SMALL_WORDS), loads.end());
    // All ones is the JTAG bypass instruction, here eight bits wide. Any other value means that
    // instruction bits meant for a neighbor were shifted into this device.
    for (u64 instruction : t.other.instruction_history())
        EXPECT_EQ(instruction, 0xFFu);
    ASSERT_FALSE(t.rig.progress.empty());
    // The assertion above has to stay fatal: back() on an empty list is undefined.
    EXPECT_EQ(t.rig.progress.back(), 100u);
    expect_released(t.rig, {&t.small, &t.large});
}

TEST(ZelmiiEngage, SecureClearsTheSecurityBitsAndTheDeviceReadsZerosPastWord3)
{
    FLASH_RIG rig;
    VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    // Verify is asked for together with secure, and the run must still succeed. The security bits
    // must not make the data comparison fail.
    rig.write_file(0, 3, PROGRAM_VERIFY | PGM_OP_SECURE);
    EXPECT_TRUE(rig.engage());
    std::vector<u16> expected = rig.programmed_cfm(0);
    // programmed_cfm gives the array after a run without secure, where both bits are 1. Secure
    // clears the two of them in word 0 and nothing else, so the remaining words are compared
    // unchanged.
    expected[0] = static_cast<u16>(expected[0] & ~((1u << RIG_SECURITY_1) | (1u << RIG_SECURITY_2)));
    EXPECT_EQ(device.cfm(), expected);
    EXPECT_TRUE(device.secured());
    EXPECT_EQ(tail(rig.texts_between(), 1), TEXTS{"Successfully performed operation(s)"});
    expect_released(rig, {&device});
}

TEST(ZelmiiEngage, ExamineHandsBackTheDeviceImageWithTheMarkerBitsSet)
{
    FLASH_RIG rig;
    VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    rig.add_other("GEN-X8");
    // The device holds a pattern with the marker and one security bit cleared (both
    // cleared would secure it).
    for (u32 w = 0; w < SMALL_WORDS; ++w)
        device.set_cfm_word(w, static_cast<u16>(w * 0x9E37u ^ 0x5A5A));
    device.set_cfm_word(0, static_cast<u16>((device.cfm()[0] & ~(1u << RIG_SECURITY_1)) | (1u << RIG_SECURITY_2)));
    // RIG_MARKER counts bits from the start of the CFM: dividing by 16 gives the word, the
    // remainder gives the bit in it. The word is written as 1 here but computed in the comparison
    // below, so the two must agree if the constant moves.
    device.set_cfm_word(1, static_cast<u16>(device.cfm()[1] & ~(1u << (RIG_MARKER % 16))));
    // The words 1, 4, 7 and so on are all different, so a read that slips by one address or
    // repeats a word can't match by chance.
    for (u32 w = 0; w < RIG_UFM_WORDS; ++w)
        device.set_ufm_word(w, static_cast<u16>(w * 3 + 1));
    // No file is written for this element. Examine needs only the operation bit, and the image
    // comes from the device.
    rig.chain()[0]->set_operation_mask(PGM_OP_EXAMINE);
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (TEXTS{"Device 1 contains JTAG ID code 0x0A602EFF", "Device 1 silicon ID is GRDM02AA-1",
                     "Examining devices", "Successfully performed operation(s)"}));
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    // Fatal, because the checks that follow dereference the pointer. The two size checks are fatal
    // for a similar reason: the loops index the buffers up to these sizes.
    ASSERT_NE(bitfield, nullptr);
    EXPECT_EQ(bitfield->name(), "Programmer");
    ASSERT_EQ(bitfield->get_bit_size(), u64{SMALL_WORDS} * 16);
    ASSERT_EQ(bitfield->get_unvm_bit_size(), u64{RIG_UFM_WORDS} * 16);
    const u8* cfm = bitfield->get_base_address();
    const u8* ufm = bitfield->get_unvm_base_address();
    for (u32 w = 0; w < SMALL_WORDS; ++w) {
        // Starts from what the device holds and sets the bits the engine is expected to set in the
        // image it hands back. In word 0 one security bit was cleared above, so a plain copy of
        // the device's word would fail.
        u16 want = device.cfm()[w];
        if (w == 0)
            want = static_cast<u16>(want | (1u << RIG_SECURITY_1) | (1u << RIG_SECURITY_2));
        if (w == RIG_MARKER / 16)
            want = static_cast<u16>(want | (1u << (RIG_MARKER % 16)));
        // The image stores each word low byte first. Word 2 of the pattern is 0x6634, so cfm[4]
        // must be 0x34 and cfm[5] must be 0x66. The assertion is fatal to stop at the first bad
        // word instead of reporting up to 1700.
        ASSERT_EQ(static_cast<u16>(cfm[2 * w] | cfm[2 * w + 1] << 8), want) << "word " << w;
    }
    for (u32 w = 0; w < RIG_UFM_WORDS; ++w)
        ASSERT_EQ(static_cast<u16>(ufm[2 * w] | ufm[2 * w + 1] << 8), device.ufm()[w]) << "UFM word " << w;
    // Words placed with set_cfm_word and set_ufm_word above don't count as programmed, so any
    // count here would come from the engine writing during an examine.
    EXPECT_EQ(device.words_programmed(), 0u);
    expect_released(rig, {&device});
}

// Ten-pulse silicon ahead of another device: both are matched and programmed, each
// UFM sector of the first gets ten pulses, the other device one.
TEST(ZelmiiEngage, ATenPulseDeviceBeforeAnotherDeviceBothAreProgrammed)
{
    FLASH_RIG rig;
    VB_ZELMII_MODEL& ten = rig.add_zelmii("GRD-M07", 7500, "GRDM07AA", 0, [](VB_ZELMII_PARAMS& p) { p.ten_pulse = true; });
    VB_ZELMII_MODEL& one = rig.add_zelmii("GRD-M11", LARGE_WORDS, "GRDM11AA", 1);
    rig.write_file(0, 4, PROGRAM_VERIFY);
    rig.write_file(1, 5, PROGRAM_VERIFY);
    EXPECT_TRUE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_TRUE(contains(texts, "Device 1 silicon ID is GRDM07AA-0"));
    EXPECT_TRUE(contains(texts, "Device 2 silicon ID is GRDM11AA-1"));
    EXPECT_EQ(ten.cfm(), rig.programmed_cfm(0));
    EXPECT_EQ(one.cfm(), rig.programmed_cfm(1));
    EXPECT_EQ(ten.ufm(), rig.ufm_words(0));
    EXPECT_EQ(one.ufm(), rig.ufm_words(1));
    // CFM one pulse; each UFM sector ten on the ten-pulse device, one on the other.
    EXPECT_EQ(ten.erase_pulses(), 1u + 10u + 10u);
    // One pulse for the CFM and one for each of the two UFM sectors, against 21 on the ten-pulse
    // device. Taking the pulse count of one device for the whole chain would break one of the two
    // sums.
    EXPECT_EQ(one.erase_pulses(), 3u);
    EXPECT_EQ(ten.incomplete_erases(), 0u);
    EXPECT_EQ(one.incomplete_erases(), 0u);
    // The test doesn't set this flag itself. It must end up on the ten-pulse element alone, so the
    // choice is kept for each device and not for the chain.
    EXPECT_TRUE(rig.chain()[0]->get_flag(PGM_FLAG_ERASE_PULSES));
    EXPECT_FALSE(rig.chain()[1]->get_flag(PGM_FLAG_ERASE_PULSES));
    expect_released(rig, {&ten, &one});
}

// Two automotive-grade devices under the stringent verify: each gets the high and the
// low margin pass; a bit weak under one margin fails that pass only.
TEST(ZelmiiEngage, StringentVerifyOfAutomotiveDevices)
{
    struct CASE {
        const char* what;
        bool stringent;
        // 14 selects the read instruction 0x2A6, the high margin, and 13 selects 0x2A5, the low
        // margin. The mapping is made where the bit is weakened below.
        int weak_under;  // instruction symbol, 0 = none
        bool succeeds;
    };
    const CASE cases[] = {
        {"good data", true, 0, true},
        {"weak under the high margin", true, 14, false},
        {"weak under the low margin", true, 13, false},
        {"weak bit, normal verify only", false, 14, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CFG_SCOPED_RESET reset;
        cfg_set_value("dorv_zelmii_es_stringent_verify", c.stringent ? "on" : "off");
        TWO_DEVICES t;
        // Replaces the files the constructor wrote, this time with the automotive property. The
        // two -1 arguments leave the CFM and UFM image sizes as they are.
        t.rig.write_file(0, 6, PROGRAM_VERIFY, -1, -1, {{"automotive", 1}});
        t.rig.write_file(2, 7, PROGRAM_VERIFY, -1, -1, {{"automotive", 1}});
        // The weak bit goes into the large device only and sits where the file holds 1. In the
        // last case it is weak under 0x2A6, but with the stringent verify off that read isn't
        // used, so the run must pass.
        if (c.weak_under != 0) {
            const auto [w, b] = a_one_bit(t.rig, 2, 100);
            t.large.weaken_cfm_bit(w, b, c.weak_under == 14 ? 0x2A6 : 0x2A5);
        }
        EXPECT_EQ(t.rig.engage(), c.succeeds);
        const TEXTS texts = t.rig.texts_between();
        // These messages are expected in the failing cases too: a weak bit in device 3 must not
        // keep device 1 from getting both of its margin passes.
        if (c.stringent) {
            EXPECT_TRUE(contains(texts, "Performing high-margin verification on device 1"));
            EXPECT_TRUE(contains(texts, "Performing low-margin verification on device 1"));
            EXPECT_TRUE(contains(texts, "Performing high-margin verification on device 3"));
        }
        if (c.succeeds) {
            EXPECT_EQ(texts.back(), "Successfully performed operation(s)");
            EXPECT_EQ(t.large.cfm(), t.rig.programmed_cfm(2));
        } else {
            // The failure has to be pinned on the device with the weak bit. Device 1 went through
            // the same passes with good data and must not be named.
            EXPECT_TRUE(contains(texts, "Verify failure on device number 3"));
            EXPECT_FALSE(contains(texts, "Verify failure on device number 1"));
            EXPECT_EQ(texts.back(), "Operation failed");
        }
        expect_released(t.rig, {&t.small, &t.large});
    }
}

TEST(ZelmiiEngage, AStuckBitInTheSecondDeviceFailsVerifyAndErasesBoth)
{
    TWO_DEVICES t;
    // Word 5000 lies beyond the 1700 words of the small device, so the failure comes at a point
    // where only the large one still has data to compare.
    const auto [w, b] = a_one_bit(t.rig, 2, 5000);
    t.large.stick_cfm_bit_at_0(w, b);
    EXPECT_FALSE(t.rig.engage());
    EXPECT_EQ(tail(t.rig.texts_between(), 4),
              (TEXTS{"Performing verification on device(s)", "Verify failure on device number 3",
                     "Erasing ZELMII/ZELMV configuration device(s)", "Operation failed"}));
    // The small device held good data and is erased all the same: one failure clears every device
    // that was programmed. For the large one this relies on cfm() giving the array without the
    // stuck bit, which affects what is read.
    EXPECT_TRUE(erased(t.small));
    EXPECT_TRUE(erased(t.large));
    expect_released(t.rig, {&t.small, &t.large});
}

// A CFM read takes a short way while no fault is armed and the security bits are known;
// a fault that this run never meets (a bit weak only under a margin read it does not
// use, a bit stuck at 0 where the file holds 0) sends every read the full way. Both ways
// read the same words: the same result, messages, flash and board counters.
TEST(ZelmiiEngage, ReadsTheFullWayGiveWhatThePlainReadsGive)
{
    enum class FAULT { NONE, WEAK_UNDER_UNUSED_MARGIN, STUCK_WHERE_ZERO };
    struct OUTCOME {
        bool ok = false;
        TEXTS texts;
        std::vector<u16> cfm, ufm;
        VB_COUNTERS counters;
    };
    // Builds a new board for each fault, so counters and device contents start from the same
    // state. The results are copied out because the board is gone once the lambda returns.
    auto run = [](FAULT fault) {
        TWO_DEVICES t;
        if (fault == FAULT::WEAK_UNDER_UNUSED_MARGIN)
            t.large.weaken_cfm_bit(5000, 3, 0x2A5);
        if (fault == FAULT::STUCK_WHERE_ZERO) {
            // Skips words that are all ones, which offer no 0 to stick. at() throws if the search
            // runs off the end, so a file without a suitable word can't turn into a bad index.
            const std::vector<u16> words = t.rig.cfm_words(2);
            u32 w = 5000;
            while (words.at(w) == 0xFFFF)
                ++w;
            // The count of ones from the bottom is the index of the lowest 0. For 0x0007 it is 3.
            // For 0xFFFF it would be 16, outside the word, which is why the loop above passes over
            // such words.
            const u32 b = static_cast<u32>(std::countr_one(words[w]));
            t.large.stick_cfm_bit_at_0(w, b);
        }
        OUTCOME out;
        out.ok = t.rig.engage();
        out.texts = t.rig.texts_between();
        out.cfm = t.large.cfm();
        out.ufm = t.large.ufm();
        out.counters = t.rig.board.counters();
        EXPECT_EQ(t.large.cfm(), t.rig.programmed_cfm(2));
        return out;
    };
    const OUTCOME plain = run(FAULT::NONE);
    // Checked before the comparison, as otherwise two runs that fail in the same way would count
    // as equal.
    EXPECT_TRUE(plain.ok);
    for (const FAULT fault : {FAULT::WEAK_UNDER_UNUSED_MARGIN, FAULT::STUCK_WHERE_ZERO}) {
        SCOPED_TRACE(static_cast<int>(fault));
        const OUTCOME full = run(fault);
        EXPECT_EQ(full.ok, plain.ok);
        EXPECT_EQ(full.texts, plain.texts);
        EXPECT_EQ(full.cfm, plain.cfm);
        EXPECT_EQ(full.ufm, plain.ufm);
        // The short way must account for the same clocks, scans and calls as the full one. Without
        // these checks it could give the right words and still distort any timing or traffic
        // figure taken from the board.
        EXPECT_EQ(full.counters.tck_cycles, plain.counters.tck_cycles);
        EXPECT_EQ(full.counters.dr_scans, plain.counters.dr_scans);
        EXPECT_EQ(full.counters.bits_shifted, plain.counters.bits_shifted);
        EXPECT_EQ(full.counters.round_trips, plain.counters.round_trips);
        EXPECT_EQ(full.counters.client_calls, plain.counters.client_calls);
    }
}

TEST(ZelmiiEngage, AGrendalCarryingAConfigurationDeviceDesignIsRefused)
{
    struct CASE {
        const char* what;
        bool prevent;
        bool succeeds;
    };
    for (const CASE& c : {CASE{"check on", true, false}, CASE{"check off", false, true}}) {
        SCOPED_TRACE(c.what);
        CFG_SCOPED_RESET reset;
        cfg_set_value("PGM_PREVENT_GRD_ASHCOMBE_ON_GRD", c.prevent ? "on" : "off");
        FLASH_RIG rig;
        VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M11", LARGE_WORDS, "GRDM11AA", 1, [](VB_ZELMII_PARAMS& p) {
            p.hub_info = 0x03806E0008086E0Aull;
        });
        rig.write_file(0, 8, PROGRAM_VERIFY);
        EXPECT_EQ(rig.engage(), c.succeeds);
        const TEXTS texts = rig.texts_between();
        if (!c.succeeds) {
            // The complete list again: the refusal comes ahead of the ID code and silicon ID
            // messages, and long before an erase.
            EXPECT_EQ(texts, (TEXTS{"Device 1 is detected as VANQ device instead of ZELM II/ZELM V.",
                                    "Operation failed"}));
            EXPECT_EQ(device.erase_pulses(), 0u);
            EXPECT_EQ(device.words_programmed(), 0u);
        } else {
            // With the check off, the same hub_info value is no obstacle and the device is
            // programmed as usual. This shows that the setting alone decides the refusal.
            EXPECT_EQ(device.cfm(), rig.programmed_cfm(0));
        }
        expect_released(rig, {&device});
    }
}

TEST(ZelmiiEngage, BlankCheckNamesTheDeviceThatIsNotBlank)
{
    TWO_DEVICES t(PGM_OP_BLANK_CHECK);
    // One 0 in the top bit of one UFM word, with the CFM still blank. The blank check has to cover
    // the UFM and every bit of a word to find it.
    t.large.set_ufm_word(300, 0x7FFF);
    EXPECT_FALSE(t.rig.engage());
    EXPECT_EQ(tail(t.rig.texts_between(), 3),
              (TEXTS{"Blank-checking device(s)", "Blank-Check failure on device number 3", "Operation failed"}));
    expect_released(t.rig, {&t.small, &t.large});

    // Devices nobody has touched, as a counterpart: new models start out blank, so the failure
    // above comes from the one changed word.
    TWO_DEVICES blank(PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(blank.rig.engage());
    EXPECT_EQ(tail(blank.rig.texts_between(), 2),
              (TEXTS{"Blank-checking device(s)", "Successfully performed operation(s)"}));
}

TEST(ZelmiiEngage, SiliconIdsByFamilyAndSoftwareId)
{
    // The message prints the revision in decimal, so 0x24 appears as 36 and 0x41 as 65. With the
    // compatibility switch on, the V40E also accepts 0x40, printed as 64, but still refuses 0x42:
    // the switch admits a listed id and doesn't turn the check off.
    struct CASE {
        const char* device;
        u32 words;
        const char* text;
        u8 revision;
        std::string message;
        bool compatible = false;  // the element's compatibility switch
    };
    // The V40E's device data list the plain V40's silicon as a compatible id.
    const CASE cases[] = {
        {"ZLV-V24", 1700, "ZLVV24AA", 0x24, "Device 1 silicon ID is ZLVV24AA-36"},
        {"ZLV-V24", 1700, "ZLVV24AA", 0x25, SIID_ERROR_1},
        {"GRD-M02", SMALL_WORDS, "GRDM02XX", 1, SIID_ERROR_1},
        {"ZLV-V40E", 3600, "ZLVV40AA", 0x41, "Device 1 silicon ID is ZLVV40AA-65"},
        {"ZLV-V40E", 3600, "ZLVV40AA", 0x40, SIID_ERROR_1, false},
        {"ZLV-V40E", 3600, "ZLVV40AA", 0x40, "Device 1 silicon ID is ZLVV40AA-64", true},
        {"ZLV-V40E", 3600, "ZLVV40AA", 0x42, SIID_ERROR_1, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message + (c.compatible ? ", compatible" : ""));
        FLASH_RIG rig;
        VB_ZELMII_MODEL& device = rig.add_zelmii(c.device, c.words, c.text, c.revision);
        rig.write_file(0, 9, PROGRAM_VERIFY);
        rig.chain()[0]->set_zelm_pof_compatible(c.compatible);
        // The expected message doubles as the expected result: a row succeeds unless it names
        // SIID_ERROR_1.
        const bool ok = c.message != SIID_ERROR_1;
        EXPECT_EQ(rig.engage(), ok);
        const TEXTS texts = rig.texts_between();
        EXPECT_TRUE(contains(texts, c.message)) << ::testing::PrintToString(texts);
        if (!ok) {
            EXPECT_EQ(texts.back(), "Operation failed");
            // The silicon ID has to be settled before the first erase pulse, so a refused device
            // keeps its contents.
            EXPECT_EQ(device.erase_pulses(), 0u);
            EXPECT_EQ(device.words_programmed(), 0u);
        }
        expect_released(rig, {&device});
    }
}

TEST(ZelmiiEngage, AWrongIdCodeWritesNothing)
{
    FLASH_RIG rig;
    // The code differs in a single digit from 0x0A602EFF, the one a GRD-M02 reports in the first
    // case. A comparison that ignored that digit would let the run go on to the erase.
    VB_ZELMII_MODEL& device =
        rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1, [](VB_ZELMII_PARAMS& p) { p.idcode = 0x0A603EFF; });
    rig.write_file(0, 10, PROGRAM_VERIFY);
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between().back(), "Operation failed");
    EXPECT_EQ(device.erase_pulses(), 0u);
    EXPECT_EQ(device.words_programmed(), 0u);
    expect_released(rig, {&device});
}

TEST(ZelmiiEngage, ImagesOfTheWrongSizeAreRefusedBeforeAnyScan)
{
    // A size of -1 keeps the right one, so each row breaks one image by one word: 27200 - 16 =
    // 27184 bits for the CFM, 8192 + 16 = 8208 bits for the UFM. Too short and too long are both
    // refused.
    struct CASE {
        i64 cfm_bits, ufm_bits;
        std::string reason;
    };
    const CASE cases[] = {
        {27200 - 16, -1, "the CFM image holds 27184 bits, device GRD-M02 holds 27200"},
        {-1, 8192 + 16, "the UFM image holds 8208 bits, device GRD-M02 holds 8192"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.reason);
        FLASH_RIG rig;
        VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
        const std::string path = rig.write_file(0, 11, PROGRAM_VERIFY, c.cfm_bits, c.ufm_bits);
        EXPECT_FALSE(rig.engage());
        EXPECT_TRUE(contains(rig.texts_between(), "Programming file " + path + " is not valid: " + c.reason))
            << ::testing::PrintToString(rig.texts_between());
        // Stronger than checking for erases: not even an instruction to read the ID code may have
        // reached the device.
        EXPECT_TRUE(device.instruction_history().empty());
    }
}

// Client errors at the points the steps depend on: the run fails, no device is left
// in ISP, nothing stays open.
TEST(ZelmiiEngage, ClientErrorsFailTheRunAndLeaveIsp)
{
    struct CASE {
        const char* what;
        const char* call;
        u32 nth;
        // Set where nth should fall inside the program loop. The counts depend on how many client
        // calls the engine makes before and within that loop. If that changes, the checks under
        // this flag fail and the counts need adjusting.
        bool in_program;
    };
    const CASE cases[] = {
        {"first lock", "scx_lock", 1, false},
        {"a lock of the program loop", "scx_lock", 300, true},
        {"an unlock of the program loop", "scx_unlock", 300, true},
        {"a flush of the program loop", "scx_flush", 12, true},
        {"a program wait", "scx_delay", 400, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        TWO_DEVICES t;
        t.rig.board.faults().fail_call(c.call, 2, c.nth);
        EXPECT_FALSE(t.rig.engage());
        const TEXTS texts = t.rig.texts_between();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Operation failed");
        EXPECT_FALSE(contains(texts, "Successfully performed operation(s)"));
        ASSERT_GE(texts.size(), 2u);
        // The cause comes first and the closing message last. The fatal size check above keeps
        // this index from wrapping around.
        EXPECT_EQ(texts[texts.size() - 2], "Device not responding");
        if (c.in_program) {
            EXPECT_EQ(texts[texts.size() - 3], "Programming device(s)");
            EXPECT_GT(t.large.words_programmed(), 0u);
        }
        // For the rows in the program loop this, with the check above, shows that the error struck
        // midway: some words written, but not all. Leaving ISP from that state is the harder part.
        EXPECT_LT(t.large.words_programmed(), LARGE_WORDS);
        expect_released(t.rig, {&t.small, &t.large});
    }
}

TEST(ZelmiiEngage, AStopFromAnotherThreadInTheCfmLoopCancels)
{
    // Program alone, without a verify, so that progress from 10 percent on belongs to writing and
    // the word count below can show that the stop came in time.
    TWO_DEVICES t(PGM_OP_PROGRAM);
    bool stopped = false;
    t.rig.on_progress = [&](u32 percent) {
        if (percent >= 10 && !stopped) {
            stopped = true;
            // Joining inside the callback makes the stop visible before the engine goes on. The
            // flag above limits this to one request, although progress keeps being reported.
            std::thread([&] { t.rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(t.rig.engage());
    // A stop by the user has its own closing message and must not be reported as "Operation
    // failed".
    EXPECT_EQ(t.rig.texts_between().back(), "Operation canceled");
    EXPECT_LT(t.large.words_programmed(), LARGE_WORDS);
    expect_released(t.rig, {&t.small, &t.large});
}

}  // namespace

namespace {

// How the devices are put into ISP: background programming and override, the ISP
// clamp from an IPS file, and the all-ones preload of a device without the clamp.
TEST(ZelmiiIsp, BackgroundProgrammingEntersAndLeavesWithItsOwnInstructions)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("zelmii_background_programming", "on");
    cfg_set_value("zelmii_override", "on");
    FLASH_RIG rig;
    VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    rig.write_file(0, 12, PROGRAM_VERIFY);
    bool background_seen = false;
    // The state has to be sampled during the run, since the device has left ISP by the time engage
    // returns. The or keeps an earlier sighting when a later call finds the device outside it.
    rig.on_progress = [&](u32) { background_seen = background_seen || device.background_isp(); };
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(background_seen);
    EXPECT_TRUE(device.override_seen());
    const auto& history = device.instruction_history();
    // No boundary-scan instruction: neither the preload nor the clamp runs.
    EXPECT_EQ(std::count(history.begin(), history.end(), 0x055u), 0);
    const auto override_at = std::find(history.begin(), history.end(), 0x2CFu);
    ASSERT_NE(override_at, history.end());
    // The position matters, not just the presence: 0x2CD must be the very next instruction after
    // 0x2CF. The fatal check above guards against dereferencing end().
    EXPECT_EQ(*(override_at + 1), 0x2CDu);
    EXPECT_NE(std::find(history.begin(), history.end(), 0x202u), history.end());
    EXPECT_EQ(device.short_background_exits(), 0u);
    EXPECT_EQ(device.cfm(), rig.programmed_cfm(0));
    expect_released(rig, {&device});
}

TEST(ZelmiiIsp, TheClampHoldsTheIpsStatesAndADeviceWithoutItGetsAllOnes)
{
    FLASH_RIG rig;
    VB_ZELMII_MODEL& clamped = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    VB_ZELMII_MODEL& plain = rig.add_zelmii("GRD-M04", 3600, "GRDM04AA", 1);
    rig.write_file(0, 13, PROGRAM_VERIFY | OP_ISP_CLAMP);
    rig.write_file(1, 14, PROGRAM_VERIFY);
    // The process id in the name keeps test processes running side by side from overwriting or
    // removing each other's file.
    const std::string ips = (std::filesystem::temp_directory_path() /
                             ("zelmii_clamp_" + std::to_string(::getpid()) + ".ips")).string();
    {
        // The inner block closes the stream, so the text is on disk before engage reads the file.
        std::ofstream out(ips);
        out << "IPS 1\nDEVICE GRD-M02\n0 HIGH\n1 LOW\n2 Z\n";
    }
    rig.chain()[0]->set_ips_path(FIO_PATH(ips));
    bool seen = false;
    std::optional<std::vector<u8>> clamp_during, plain_during;
    rig.on_progress = [&](u32) {
        // Takes both clamps at the first progress call that finds the device in ISP. Later calls
        // are ignored, so the values belong to one moment.
        if (!seen && clamped.in_isp()) {
            seen = true;
            clamp_during = clamped.clamp();
            plain_during = plain.clamp();
        }
    };
    EXPECT_TRUE(rig.engage());
    // The file must outlive engage, which reads it. It goes before the fatal checks, because they
    // return from the test and would leave it behind.
    std::remove(ips.c_str());
    // Cells of input, output, enable: 0 high, 1 low, 2 not driven, 3 as sampled (0).
    ASSERT_TRUE(seen);
    ASSERT_TRUE(clamp_during);
    // Three bits a pin, lowest first: input, output, enable. 0x26 then 0x08 gives 0,1,1 for pin 0
    // (driven high), 0,0,1 for pin 1 (driven low), 0,0,0 for pin 2 (not driven) and 0,0,1 for pin
    // 3, which the file doesn't name and which holds its sampled 0.
    EXPECT_EQ(*clamp_during, (std::vector<u8>{0x26, 0x08}));
    ASSERT_TRUE(plain_during);
    // The same four pins make twelve cells, all ones here, so the upper half of the second byte
    // stays 0.
    EXPECT_EQ(*plain_during, (std::vector<u8>{0xFF, 0x0F}));
    EXPECT_EQ(clamped.cfm(), rig.programmed_cfm(0));
    EXPECT_EQ(plain.cfm(), rig.programmed_cfm(1));
    expect_released(rig, {&clamped, &plain});
}

TEST(ZelmiiIsp, AUfmOnlyRequestLeavesTheCfmAlone)
{
    FLASH_RIG rig;
    VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    rig.write_file(0, 15, PROGRAM_VERIFY);
    // A known pattern that is neither blank nor taken from the file, so an erase as well as a
    // write of the CFM would change it.
    for (u32 w = 0; w < SMALL_WORDS; ++w)
        device.set_cfm_word(w, static_cast<u16>(0x1234 + w));
    const std::vector<u16> before = device.cfm();
    // Loads the images while the element still has its path, which is cleared below. The UFM data
    // expected at the end can then only come from this load.
    ASSERT_TRUE(rig.load_files());
    PGM_CHAIN_ELEMENT& element = *rig.chain()[0];
    // Clears the request on the element itself, leaving the child elements to say what is wanted.
    // They count by position: the first is the CFM, the second the UFM.
    element.set_operation_mask(0);
    element.add_child(PGM_CHILD_ELEMENT{});                 // CFM: nothing asked
    PGM_CHILD_ELEMENT ufm;
    ufm.operation_mask = PROGRAM_VERIFY;
    element.add_child(ufm);
    element.m_file_path = FIO_PATH();
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(device.cfm(), before);
    EXPECT_EQ(device.cfm_erases(), 0u);
    EXPECT_EQ(device.ufm(), rig.ufm_words(0));
    expect_released(rig, {&device});
}

TEST(ZelmiiIsp, ZerosProgrammingWritesAndExpectsZeros)
{
    CFG_SCOPED_RESET reset;
    cfg_set_value("pgm_enable_zeros_programming", "on");
    FLASH_RIG rig;
    VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    rig.write_file(0, 16, PROGRAM_VERIFY);
    EXPECT_TRUE(rig.engage());
    // The file holds ones as well, so the verify in this run passes only if it too expects zeros.
    // begin() and end() come from separate calls, so cfm() has to return a reference to one and
    // the same vector.
    EXPECT_TRUE(std::all_of(device.cfm().begin(), device.cfm().end(), [](u16 w) { return w == 0; }));
    EXPECT_TRUE(std::all_of(device.ufm().begin(), device.ufm().end(), [](u16 w) { return w == 0; }));
    expect_released(rig, {&device});
}

}  // namespace

namespace {

// An automotive device whose only request is a CFM verify gets the normal pass under
// the stringent verify: it is verified, and a bad bit fails it.
TEST(ZelmiiStringent, AVerifyOnlyAutomotiveDeviceGetsTheNormalPass)
{
    for (const bool bad_bit : {false, true}) {
        SCOPED_TRACE(bad_bit ? "bad bit" : "good data");
        CFG_SCOPED_RESET reset;
        cfg_set_value("dorv_zelmii_es_stringent_verify", "on");
        FLASH_RIG rig;
        VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
        rig.write_file(0, 17, PGM_OP_VERIFY, -1, -1, {{"automotive", 1}});
        // The array as a finished run leaves it, with the marker cleared, and not the bare file
        // words: the verify is to meet a device that was really programmed.
        const std::vector<u16> held = rig.programmed_cfm(0);
        for (u32 w = 0; w < SMALL_WORDS; ++w)
            device.set_cfm_word(w, held[w]);
        for (u32 w = 0; w < RIG_UFM_WORDS; ++w)
            device.set_ufm_word(w, rig.ufm_words(0)[w]);
        if (bad_bit) {
            const auto [w, b] = a_one_bit(rig, 0, 700);
            device.stick_cfm_bit_at_0(w, b);
        }
        ASSERT_TRUE(rig.load_files());
        PGM_CHAIN_ELEMENT& element = *rig.chain()[0];
        // One child only, for the CFM, and no program bit in it. The UFM isn't part of this
        // request.
        PGM_CHILD_ELEMENT cfm;
        cfm.operation_mask = PGM_OP_VERIFY;
        element.add_child(cfm);
        element.m_file_path = FIO_PATH();
        EXPECT_EQ(rig.engage(), !bad_bit);
        const TEXTS texts = rig.texts_between();
        // The message names the device by number, unlike the "device(s)" form of the ordinary
        // verify, because the normal pass is here run for one automotive device.
        EXPECT_TRUE(contains(texts, "Performing verification on device 1")) << ::testing::PrintToString(texts);
        EXPECT_FALSE(contains(texts, "Performing high-margin verification on device 1"));
        EXPECT_EQ(contains(texts, "Verify failure on device number 1"), bad_bit);
        // The contents were placed directly in the model, so the count stays 0 unless a
        // verify-only run writes something, even after a failure.
        EXPECT_EQ(device.words_programmed(), 0u);
        expect_released(rig, {&device});
    }
}

}  // namespace

// A device this engine programmed passes a later verify-only run of its file; one stale
// word fails it.
TEST(ZelmiiEngage, AVerifyOnlyRunPassesOnAProgrammedDeviceAndFailsOnOneStaleWord)
{
    FLASH_RIG rig;
    VB_ZELMII_MODEL& device = rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1);
    rig.write_file(0, 21, PROGRAM_VERIFY);
    ASSERT_TRUE(rig.engage());
    // The order matters: both passes use the same programmed device and the changed word isn't put
    // back, so the good run has to come first.
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "one stale word" : "as programmed");
        // Flipping bit 6 makes the word differ whatever the file holds there, with no need to
        // search for a suitable bit.
        if (stale)
            device.set_cfm_word(900, static_cast<u16>(device.cfm()[900] ^ 0x0040));
        rig.write_file(0, 21, PGM_OP_VERIFY);
        // Drops the messages of the earlier run, so a "Verify failure" found below can only come
        // from this one.
        rig.recorder.clear();
        EXPECT_EQ(rig.engage(), !stale);
        const TEXTS texts = rig.texts_between();
        EXPECT_EQ(contains(texts, "Verify failure on device number 1"), stale) << ::testing::PrintToString(texts);
        expect_released(rig, {&device});
    }
}
