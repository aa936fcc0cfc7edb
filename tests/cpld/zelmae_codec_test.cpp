// The ZELMAE register layout, information words, silicon-ID match, timing choice
// and mismatch count as pure functions. Positions and values are derived by hand
// from the layout rules, cell by cell.
#include "cpld/dorv_zelmae_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// The base record of these tests. With 2 rows and no GIA bits it passes check(), so a test can
// change one thing and blame the outcome on that. The number of masks has to equal gia.
PGMIO_ZELMAE_INFO geometry(u32 rows, u32 gia, std::vector<u32> masks)
{
    PGMIO_ZELMAE_INFO info;
    info.rows = rows;
    info.gia = gia;
    info.gia_masks = std::move(masks);
    info.address_bits = 8;
    info.addresses = 6;
    return info;
}

// Rounds the length up to whole bytes and numbers bits from the lowest of byte 0: bit 79 is byte
// 9, mask 0x80. set_bit must lie below bits, as nothing checks it.
std::vector<u8> register_with(u32 bits, u32 set_bit)
{
    std::vector<u8> reg((bits + 7) / 8, 0);
    reg[set_bit / 8] |= static_cast<u8>(1u << (set_bit % 8));
    return reg;
}

struct CELL {
    const char* what;
    u32 rows, gia;
    std::vector<u32> masks;
    // Selects the row order: 2091 and 2101 are plain, 711 is group B and 712 is group A.
    u32 code;
    u32 reg_bit;  // the one register bit set
    u32 word;     // where it lands
    u32 value;    // the word's value
};

TEST(ZelmaeCodec, EachRegisterCellLandsInItsWordAndBack)
{
    // In these values a first-half slot s is word bit H + s and a second-half slot s is word bit
    // s. With R 32, H is 16: first-half slot 1 gives 1 << 17 and second-half slot 2 gives 1 << 2.
    // The register position is the start of the half, plus 80 per row, plus 79 - k for word k:
    // group A first-half slot 1 is row 7, so word 0 sits at 7 * 80 + 79 = 639.
    const std::vector<CELL> cells = {
        // plain R 2, G 3 (H 1): first-half row at 79 - k, GIA bits at 82 - j, second half at 162 - k.
        {"plain first half, word 0", 2, 3, {1, 1, 2}, 2091, 79, 0, 0x2},
        {"plain first half, word 79", 2, 3, {1, 1, 2}, 2091, 0, 79, 0x2},
        {"plain second half, word 0", 2, 3, {1, 1, 2}, 2091, 162, 0, 0x1},
        {"plain second half, word 79", 2, 3, {1, 1, 2}, 2091, 83, 79, 0x1},
        {"GIA bit 0: word 80 under mask 1", 2, 3, {1, 1, 2}, 2091, 82, 80, 0x1},
        {"GIA bit 1: same mask, word 81", 2, 3, {1, 1, 2}, 2091, 81, 81, 0x1},
        {"GIA bit 2: new mask, word 80 again", 2, 3, {1, 1, 2}, 2091, 80, 80, 0x2},
        // plain R 4 (H 2): first-half slot 1 is row 0 (bit 3 of the word), second-half slot 1 row 1.
        {"plain R 4 first half slot 1", 4, 0, {}, 2101, 79 - 5, 5, 0x8},
        {"plain R 4 second half slot 1", 4, 0, {}, 2101, 160 + 80 + 79 - 5, 5, 0x2},
        // group B R 16 (H 8): slot 0 is row 4; slot 5 is row 1.
        {"group B first half slot 0", 16, 0, {}, 711, 4 * 80 + 79, 0, 1u << 8},
        {"group B second half slot 5", 16, 0, {}, 711, 640 + 80 + 79 - 10, 10, 1u << 5},
        // group A R 32 (H 16): first-half slot 1 is row 16 - 8 - 1; second-half slot 2 is row 9.
        {"group A first half slot 1", 32, 0, {}, 712, 7 * 80 + 79, 0, 1u << 17},
        {"group A second half slot 2", 32, 0, {}, 712, 1280 + 9 * 80 + 79 - 3, 3, 1u << 2},
    };
    for (const CELL& c : cells) {
        SCOPED_TRACE(c.what);
        const PGMIO_ZELMAE_INFO info = geometry(c.rows, c.gia, c.masks);
        const std::vector<u8> reg = register_with(info.register_bits(), c.reg_bit);
        // Filled with a value no case expects, so a word the decoder leaves unwritten shows up as
        // a mismatch.
        std::vector<u32> words(info.words_per_address(), 0xDEAD);
        dorv_zelmae_decode_register(reg.data(), words.data(), info, c.code);
        for (u32 w = 0; w < words.size(); ++w)
            EXPECT_EQ(words[w], w == c.word ? c.value : 0u) << "word " << w;
        // Starts with every bit set, so the encoder has to clear each cell that is 0. That
        // includes the spare bits of the last byte: 163 register bits take 21 bytes and leave 5
        // over.
        std::vector<u8> back(reg.size(), 0xFF);
        dorv_zelmae_encode_register(words.data(), back.data(), info, c.code);
        EXPECT_EQ(back, reg);
    }
}

TEST(ZelmaeCodec, GeometriesGiveTheirWordCounts)
{
    // Equal masks in a row take successive words from 80 on, and a new mask starts at 80 again.
    // Masks 1, 1, 2 use words 80, 81, 80, so the count is 82.
    EXPECT_EQ(geometry(2, 3, {1, 1, 2}).words_per_address(), 82u);
    // Two rows of 80 cells plus 3 GIA bits. Each GIA bit has its own register cell even where two
    // of them share a word.
    EXPECT_EQ(geometry(2, 3, {1, 1, 2}).register_bits(), 163u);
    EXPECT_EQ(geometry(4, 0, {}).words_per_address(), 80u);
    // A one-row device has only GIA bits in its register.
    EXPECT_EQ(geometry(0, 3, {4, 4, 4}).register_bits(), 3u);
    // Three equal masks fill words 80 to 82. The 80 row words are counted although this device has
    // no rows.
    EXPECT_EQ(geometry(0, 3, {4, 4, 4}).words_per_address(), 83u);
}

// Plain order: info word k reads bit b = (k >> 1) mod R of words s, s+5, ..., s+35,
// s = (k odd ? 40 : 0) + k / 2R, most significant first.
TEST(ZelmaeCodec, InformationWordsReadEightBitsFiveWordsApart)
{
    const PGMIO_ZELMAE_INFO info = geometry(2, 0, {});
    std::vector<u32> words(80, 0);
    // Word 8 (R 2): bit 0 of words 2, 7, ..., 37; 0xA5 = 1010 0101.
    const u32 w8[] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (u32 m = 0; m < 8; ++m)
        words[2 + 5 * m] |= w8[m];
    // Word 3: bit 1 of words 40, 45, ..., 75; 0x81.
    words[40] |= 2;
    // For word 3, s is 40, so word 40 gives the top bit and word 75 the lowest: 1000 0001.
    words[75] |= 2;
    EXPECT_EQ(dorv_zelmae_read_info_word(words.data(), 8, info, 2091), 0xA5u);
    EXPECT_EQ(dorv_zelmae_read_info_word(words.data(), 3, info, 2091), 0x81u);
    // Word 9 has b = 4 mod 2 = 0 and s = 40 + 9 / 4 = 42. It reads words 42, 47, ..., 77, none of
    // which was set.
    EXPECT_EQ(dorv_zelmae_read_info_word(words.data(), 9, info, 2091), 0x00u);
}

TEST(ZelmaeCodec, TimingFromTheStoredCodesOrTheIspDefaults)
{
    struct CASE {
        const char* what;
        // In these cases the low five bits of w8 are the program code, its top three the erase
        // code, and the top three of w9 the voltage code. 0x0E with 0x20 gives 14, 0 and 1. The
        // voltage rises by 250 mV a step from 11250 mV, so code 7 gives 13000 mV.
        u32 w8, w9;
        bool stored;
        u32 tprogram, terase, vpp;
        std::vector<std::string> lines;
    };
    const CASE cases[] = {
        {"codes 0", 0x00, 0x00, true, 2, 10, 11250,
         {"Using VUDEV tables", "Vpp = 11.25v (0)", "Tprogram = 2.0ms (0)", "Terase = 10.0ms (0)"}},
        {"program code 31, erase code 7, voltage code 7", 0xFF, 0xE0, true, 200, 500, 13000,
         {"Using VUDEV tables", "Vpp = 13.00v (7)", "Tprogram = 200.0ms (31)", "Terase = 500.0ms (7)"}},
        {"program code 14: 30.0 ms", 0x0E, 0x20, true, 30, 10, 11500,
         {"Using VUDEV tables", "Vpp = 11.50v (1)", "Tprogram = 30.0ms (14)", "Terase = 10.0ms (0)"}},
        {"no stored codes", 0xFF, 0xE0, false, 10, 100, 13000,
         {"Using VUDEV tables", "Vpp = 13.00v (7)", "Tprogram = 200.0ms (31)", "Terase = 500.0ms (7)",
          "Using ISP Tprogram of 10.0ms", "Using ISP Terase of 100.0ms"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        PGMIO_ZELMAE_INFO info = geometry(2, 0, {});
        // The second and the last case hold the same two words and differ only in this flag.
        // Without it the pulse times become 10 ms and 100 ms, while the voltage still comes from
        // its code and the table lines are still reported.
        info.flags = c.stored ? PGMIO_ZELMAE_INFO::FLAG_STORED_TIMING : 0;
        const DORV_ZELMAE_TIMING t = dorv_zelmae_select_timing(c.w8, c.w9, info);
        EXPECT_EQ(t.tprogram_ms, c.tprogram);
        EXPECT_EQ(t.terase_ms, c.terase);
        EXPECT_EQ(t.vpp_mv, c.vpp);
        // The whole list is compared, so an extra line or another order fails too.
        EXPECT_EQ(t.debug, c.lines);
    }
}

// Builds twelve words: eight characters, then the number with its low byte first. text must hold
// at least eight characters, which is why the short names are padded with blanks. 0x12345678 ends
// in 0x78, 0x56, 0x34, 0x12, so the last word is the number's top byte.
std::vector<u32> id_words(const char* text, u32 number)
{
    std::vector<u32> w;
    for (u32 i = 0; i < 8; ++i)
        w.push_back(static_cast<u8>(text[i]));
    for (u32 i = 0; i < 4; ++i)
        w.push_back((number >> (8 * i)) & 0xFF);
    return w;
}

// Full 0xFF masks make every bit of each word count in the match.
PGMIO_ZELMAE_CANDIDATE candidate(const char* text, u32 number, bool tolerant)
{
    PGMIO_ZELMAE_CANDIDATE c;
    for (u32 word : id_words(text, number))
        c.expected.push_back(static_cast<u16>(word));
    c.masks.assign(c.expected.size(), 0xFF);
    c.tolerant = tolerant;
    return c;
}

TEST(ZelmaeCodec, SiliconIdMatchesACandidateOrATolerantOneWithoutItsLastWord)
{
    PGMIO_ZELMAE_INFO info = geometry(2, 0, {});
    info.candidates = {candidate("ZLX-1   ", 0x12345678, false), candidate("ZLX-2   ", 0x00ABCDEF, true)};
    // The padding of the name stays in the text, followed by one more blank and the number in hex.
    EXPECT_EQ(dorv_zelmae_match_silicon_id(id_words("ZLX-1   ", 0x12345678), info), "ZLX-1    (12345678)");
    EXPECT_FALSE(dorv_zelmae_match_silicon_id(id_words("ZLX-1   ", 0x22345678), info));
    // The tolerant candidate: only with tolerance value 1, only the last word.
    EXPECT_FALSE(dorv_zelmae_match_silicon_id(id_words("ZLX-2   ", 0x01ABCDEF), info));
    info.tolerance = 1;
    // The number shown is the one read, 0x01ABCDEF, not the candidate's 0x00ABCDEF, and it has no
    // leading zero.
    EXPECT_EQ(dorv_zelmae_match_silicon_id(id_words("ZLX-2   ", 0x01ABCDEF), info), "ZLX-2    (1ABCDEF)");
    // Here the low byte differs, which is the ninth word. Tolerance covers the twelfth only.
    EXPECT_FALSE(dorv_zelmae_match_silicon_id(id_words("ZLX-2   ", 0x00ABCDEE), info));
    EXPECT_FALSE(dorv_zelmae_match_silicon_id({1, 2, 3}, info));
}

TEST(ZelmaeCodec, MismatchesCountOnlyWhenASideShowsData)
{
    struct CASE {
        const char* what;
        u32 tolerance;
        u32 file, read;
        // The bits in which the file and read words are compared. 0x4 lies outside the verify mask
        // on purpose, so a word can differ without showing data.
        u32 program_verify_mask;
        u32 expected;
    };
    // One table of one word; verify mask 0x3.
    const CASE cases[] = {
        {"equal words", 0, 0x3, 0x3, 0x3, 0},
        {"one word differs, the file has mask bits", 0, 0x3, 0x1, 0x3, 1},
        {"differs under the program-verify mask, neither side shows data: 0", 0, 0x4, 0x0, 0x4, 0},
        {"the same with data on the read side: 1", 0, 0x4, 0x1, 0x4, 1},
        {"tolerant: file lacks a mask bit", 1, 0x1, 0x3, 0x3, 1},
        {"tolerant: both sides full: nothing shows", 1, 0x3, 0x3, 0x3, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        PGMIO_ZELMAE_INFO info = geometry(2, 0, {});
        info.tolerance = c.tolerance;
        PGMIO_ZELMAE_TREE tree;
        tree.info = &info;
        PGMIO_ZELMAE_TABLE t;
        t.word_count = 1;
        t.file = {c.file};
        t.read = {c.read};
        t.program_verify_mask = {c.program_verify_mask};
        // This mask decides whether a side shows data. File 0x4 against read 0x0 differs under
        // 0x4, but neither has a bit in 0x3, so it counts 0; with read 0x1 one side has such a bit
        // and it counts 1. For tolerant devices the sense turns round: a side shows data when it
        // lacks a mask bit.
        t.verify_mask = {0x3};
        tree.tables = {t};
        EXPECT_EQ(dorv_zelmae_count_mismatches(true, tree), c.expected);
    }
}

TEST(ZelmaeCodec, SpecialColumnsAreSetForTolerantDevicesAndClearedOtherwise)
{
    PGMIO_ZELMAE_INFO info = geometry(2, 0, {});
    // Covers addresses 2 and 3, words 5 and 6 and bit 1, as the checks below trace out.
    info.special = {PGMIO_ZELMAE_SPECIAL_COLUMN{PGMIO_ZELMAE_COLUMN_ENTRY::SPECIAL, 2, 2, 5, 2, 0x2}};
    std::string reason;
    for (u32 tolerance : {0u, 1u}) {
        info.tolerance = tolerance;
        PGMIO_ZELMAE_TREE tree;
        // Built without an image, so only the record shapes the tables. The test stops here on
        // failure because it indexes those tables next.
        ASSERT_TRUE(PGMIO_ZELMAE_TREE::create_pcf_tree(info, nullptr, 0, tree, reason)) << reason;
        for (auto& t : tree.tables)
            std::fill(t.read.begin(), t.read.end(), 0x1u);
        dorv_zelmae_fix_special_columns(tree);
        // The fill is 0x1 and the column's mask 0x2: setting gives 0x3, clearing leaves 0x1. Bit 0
        // lies outside the mask and has to survive both.
        const u32 inside = tolerance ? 0x3u : 0x1u;
        EXPECT_EQ(tree.tables[2].read[5], inside);
        EXPECT_EQ(tree.tables[3].read[6], inside);
        // Word 7 is just past the last word of the column, and table 4 just past its last address;
        // both keep the fill.
        EXPECT_EQ(tree.tables[3].read[7], 0x1u);
        EXPECT_EQ(tree.tables[4].read[5], 0x1u);
    }
}

TEST(ZelmaeInfo, BrokenRecordsAreRefusedWithTheirReason)
{
    struct CASE {
        const char* what;
        // Makes one change to a valid record, so the reason can only come from that change. The
        // first two limits are the register's 8 bits themselves, not the 256 values that 8 bits
        // could count.
        std::function<void(PGMIO_ZELMAE_INFO&)> breaks;
        std::string reason;
    };
    const CASE cases[] = {
        {"more addresses than the register", [](PGMIO_ZELMAE_INFO& i) { i.addresses = 9; },
         "9 addresses do not fit an address register of 8 bits"},
        {"silicon-ID address past the register", [](PGMIO_ZELMAE_INFO& i) { i.siid = {{8, 0, {0xFF}}}; },
         "silicon-ID address 8 is not below 8"},
        {"GIA masks missing", [](PGMIO_ZELMAE_INFO& i) { i.gia = 2; }, "0 GIA masks for 2 GIA bits"},
        {"column over 256 words",
         [](PGMIO_ZELMAE_INFO& i) {
             // The reason gives the kind as a number, so renumbering the enum changes the expected
             // text.
             i.columns = {{PGMIO_ZELMAE_COLUMN_ENTRY::PROGRAM_DONE, 250, std::vector<u32>(7, 0), {}}};
         },
         "column of kind 0 holds more than 80 words"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        PGMIO_ZELMAE_INFO info = geometry(2, 0, {});
        std::string reason;
        EXPECT_TRUE(info.check(reason)) << reason;
        c.breaks(info);
        EXPECT_FALSE(info.check(reason));
        EXPECT_EQ(reason, c.reason);
        PGMIO_ZELMAE_TREE tree;
        // The tree builder has to refuse the record too, without relying on its caller to run
        // check() first.
        EXPECT_FALSE(PGMIO_ZELMAE_TREE::create_pcf_tree(info, nullptr, 0, tree, reason));
    }
}

}  // namespace
