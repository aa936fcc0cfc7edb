// The ICB of an examined ZELM 10: the device does not give its ICB back, so examine
// rebuilds it from the backup ICB a flash image keeps at the start of a CFM block and
// the ICB option list, and names the flash areas in the mapping text. The option lists,
// backup bits and expected ICB bytes below are worked out by hand.
#include "zelm10_rig.h"
#include "support/posted_texts.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

bool contains_part(const TEXTS& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&part](const std::string& t) { return t.find(part) != std::string::npos; });
}

// ICB bit i is image bit 31 - (i mod 32) of its 32-bit word: bits 0..2 clear the top
// three bits of byte 3, and so on.
const std::vector<PGMIO_ICB_OPTION> OPTIONS = {
    {1, 0, 3, 0, 0, false},    // cleared
    {2, 3, 2, 0, 0, true},     // kept
    {22, 40, 4, 0, 4, false},  // backup bits 0..3
    {23, 64, 32, 4, 1, false}, // backup bit 4: the done-word pattern
    {33, 96, 1, 5, 1, false},  // backup bit 5
    {36, 97, 2, 6, 2, false},  // backup bits 6, 7: CFM_ADD
    {37, 99, 1, 8, 1, false},  // backup bit 8: dual image
};

// A ZL10-M08 holding a programmed image whose CFM0 block starts with a backup ICB of
// the given odd bytes 1 and 3 (the other odd bytes 0xC3), its even bytes their complement.
struct EXAMINED {
    EXAMINED(u8 byte1, u8 byte3, const std::vector<PGMIO_ICB_OPTION>& options)
    {
        device = &rig.add_zelm10("ZL10-M08");
        rig.write_file(0, 12, PGM_OP_EXAMINE, {}, [&options](PGMIO_PROGRAMMING_FILE& f) {
            if (!options.empty())
                f.add_icb_option_list(options);
        });
        flash = rig.programmed(0);
        const u32 backup = zelm10_layout("ZL10-M08").start[5];
        for (u32 i = 1; i < 16; i += 2)
            flash[backup + i] = i == 1 ? byte1 : i == 3 ? byte3 : 0xC3;
        for (u32 i = 0; i < 16; i += 2)
            flash[backup + i] = static_cast<u8>(~flash[backup + i + 1]);
        device->set_flash(0, flash);
    }
    ZELM10_RIG rig;
    VB_ZELM10_MODEL* device = nullptr;
    std::vector<u8> flash;
};

TEST(Zelm10Icb, ExamineRebuildsTheIcbFromTheBackupAndMapsTheFlash)
{
    struct CASE {
        const char* what;
        u8 byte1, byte3;
        const char* mapping;
        u8 icb[16];
    };
    // Block starts (bytes) 0x1000 UFM1, 0x2000 UFM0, 0x3000 CFM2, 0x5000 CFM1, 0x7000 CFM0;
    // sizes 0x1000, 0x1000, 0x2000, 0x2000, 0x4000 bytes; sizes in the text are bits.
    const CASE cases[] = {
        {"CFM_ADD 1: configuration from CFM0", 0x5A, 0x00,
         "bICB 00000000 00004000;mCFM0 00007000 00020000;tUFM 00001000 00030000;",
         {0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0x5F, 0xFF, 0x0F, 0xA5, 0x48, 0x6C, 0xFF, 0xFF, 0xFF, 0x4F}},
        {"CFM_ADD 2: configuration from CFM2", 0x9A, 0x00,
         "bICB 00000000 00004000;mCFM0 00003000 00040000;tUFM 00001000 00010000;",
         {0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0x5F, 0xFF, 0x0F, 0xA5, 0x48, 0x6C, 0xFF, 0xFF, 0xFF, 0x2F}},
        {"CFM_ADD 3: configuration from CFM2", 0xDA, 0x00,
         "bICB 00000000 00004000;mCFM0 00003000 00040000;tUFM 00001000 00010000;",
         {0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0x5F, 0xFF, 0x0F, 0xA5, 0x48, 0x6C, 0xFF, 0xFF, 0xFF, 0x6F}},
        {"CFM_ADD 0: configuration from CFM1", 0x1A, 0x00,
         "bICB 00000000 00004000;mCFM0 00005000 00030000;tUFM 00001000 00020000;",
         {0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0x5F, 0xFF, 0x0F, 0xA5, 0x48, 0x6C, 0xFF, 0xFF, 0xFF, 0x0F}},
        {"dual image", 0x5A, 0x01,
         "bICB 00000000 00004000;mCFM0 00007000 00020000;mCFM1 00003000 00020000;tUFM 00001000 00010000;",
         {0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0x5F, 0xFF, 0x0F, 0xA5, 0x48, 0x6C, 0xFF, 0xFF, 0xFF, 0x5F}},
        {"no pattern, backup bits 0..3 all set", 0x4F, 0x00,
         "bICB 00000000 00004000;mCFM0 00007000 00020000;tUFM 00001000 00030000;",
         {0xFF, 0xFF, 0xFF, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x4F}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        EXAMINED t(c.byte1, c.byte3, OPTIONS);
        ASSERT_TRUE(t.rig.engage());
        EXPECT_EQ(t.rig.texts_between(), (TEXTS{"Device 1 contains JTAG ID code 0x05F08EFF", "Examining devices",
                                                "Successfully performed operation(s)"}));
        const PGMIO_BITFIELD* examined = t.rig.chain()[0]->get_bitfield();
        ASSERT_NE(examined, nullptr);
        EXPECT_EQ(examined->get_flash_mapping_text(), c.mapping);
        // The ICB area starts at byte 0.
        const u8* image = examined->get_base_address();
        EXPECT_EQ(std::vector<u8>(image, image + 16), std::vector<u8>(c.icb, c.icb + 16));
        // The rest of the ICB area is all ones; the flash blocks are what the device holds.
        const ZELM10_LAYOUT& l = zelm10_layout("ZL10-M08");
        EXPECT_TRUE(std::all_of(image + 16, image + l.bytes[6], [](u8 b) { return b == 0xFF; }));
        const u32 end = l.start[5] + l.bytes[5];
        EXPECT_TRUE(std::equal(image + l.start[1], image + end, t.flash.begin() + l.start[1]));
        // The examined image keeps the list its ICB came from.
        ASSERT_NE(examined->get_icb_options(), nullptr);
        EXPECT_EQ(*examined->get_icb_options(), OPTIONS);
        EXPECT_FALSE(t.device->in_isp());
        EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
    }
}

// A list that fits the file format but not this device's ICB (16,384 bits) is the
// device data's fault: a message and a failed run, the device out of ISP.
TEST(Zelm10Icb, AnOptionListPastTheDevicesIcbFailsTheExamineCleanly)
{
    EXAMINED t(0x5A, 0x00, {{1, 16380, 8, 0, 0, false}});
    EXPECT_FALSE(t.rig.engage());
    EXPECT_EQ(t.rig.texts_between(),
              (TEXTS{"Device 1 contains JTAG ID code 0x05F08EFF", "Examining devices",
                     "Programming error: can't map the examined flash of device 1: ICB option type 1 reaches bit "
                     "16388 of an ICB of 16384 bits",
                     "Operation failed"}));
    EXPECT_FALSE(t.device->in_isp());
    EXPECT_EQ(t.device->flash(), t.flash);
    EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
}

// A programming file carries the list; a malformed one refuses the file with the reason.
TEST(Zelm10Icb, TheFileCarriesTheOptionListAndRefusesAMalformedOne)
{
    {
        PGMIO_PROGRAMMING_FILE f;
        f.device_name = "ZL10-M08";
        f.add_icb_option_list(OPTIONS);
        const std::vector<u8> bytes = f.to_bytes();
        PGMIO_PROGRAMMING_FILE back;
        std::string error;
        ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), back, error)) << error;
        ASSERT_NE(back.find_section(PGMIO_PROGRAMMING_FILE::SECTION_ICB_OPTIONS), nullptr);
        EXPECT_EQ(back.find_section(PGMIO_PROGRAMMING_FILE::SECTION_ICB_OPTIONS)->icb_options, OPTIONS);
    }
    struct CASE {
        std::vector<PGMIO_ICB_OPTION> list;
        const char* reason;
    };
    const CASE cases[] = {
        {{{43, 0, 1, 0, 1, false}}, "ICB option 0 (type 43) is not an option type (1 to 42)"},
        {{{0, 0, 1, 0, 1, false}}, "ICB option 0 (type 0) is not an option type (1 to 42)"},
        {{{5, 0, 1, 0, 1, false}}, "ICB option 0 (type 5) has backup bits, none expected"},
        {{{22, 0, 4, 0, 3, false}}, "ICB option 0 (type 22) must have as many backup bits as ICB bits"},
        {{{36, 0, 3, 0, 3, false}}, "ICB option 0 (type 36) gives more than two CFM_ADD bits"},
        {{{1, 0, 1, 0, 0, false}, {24, 0, 31, 0, 1, false}},
         "ICB option 1 (type 24) must have one backup bit and 32 ICB bits"},
        {{{40, 0, 2, 0, 1, false}}, "ICB option 0 (type 40) must have one backup bit and one ICB bit"},
        {{{32, 0, 8, 60, 8, false}}, "ICB option 0 (type 32) reaches past the 64 backup bits"},
        {{}, "the ICB option list holds 0 records, 1 to 1024 expected"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.reason);
        ZELM10_RIG rig;
        rig.add_zelm10("ZL10-M08");
        rig.write_file(0, 13, PGM_OP_EXAMINE, {}, [&c](PGMIO_PROGRAMMING_FILE& f) { f.add_icb_option_list(c.list); });
        EXPECT_FALSE(rig.load_files());
        EXPECT_TRUE(contains_part(rig.recorder.texts(), c.reason)) << ::testing::PrintToString(rig.recorder.texts());
    }
    {
        // A count the records don't match: one record, the count patched to two.
        PGMIO_PROGRAMMING_FILE f;
        f.device_name = "ZL10-M08";
        f.add_icb_option_list({{0x0BADF00D, 0, 1, 0, 1, false}});
        std::vector<u8> bytes = f.to_bytes();
        const u8 record[8] = {1, 0, 0, 0, 0x0D, 0xF0, 0xAD, 0x0B};  // count 1, type
        auto at = std::search(bytes.begin(), bytes.end(), std::begin(record), std::end(record));
        ASSERT_NE(at, bytes.end());
        *at = 2;
        boost::crc_32_type crc;
        crc.process_bytes(bytes.data(), bytes.size() - 4);
        for (u32 i = 0; i < 4; ++i)
            bytes[bytes.size() - 4 + i] = static_cast<u8>(crc.checksum() >> (8 * i));
        PGMIO_PROGRAMMING_FILE back;
        std::string error;
        EXPECT_FALSE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), back, error));
        EXPECT_EQ(error, "section 0 (ICB option list) does not hold the records its count gives");
    }
}

}  // namespace
