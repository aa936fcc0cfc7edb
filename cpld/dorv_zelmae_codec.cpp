/*
 * Translates between the packed data register of one address and its table of 32-bit words, and
 * interprets information words taken from such tables. for_each_row_cell holds the single mapping
 * of row cells; decode and encode both walk it and then place the GIA bits themselves, so a change
 * to the mapping reaches both directions. Silicon ID matching and timing selection work on 8-bit
 * information words, while the last two functions work on a whole tree of tables. Nothing is kept
 * between calls.
 */
#include "cpld/dorv_zelmae_codec.h"
#include "cpld/dorv_special_columns.h"

#include "engine/dorv_format.h"

#include <algorithm>

namespace {

constexpr u32 ROW_WORDS = PGMIO_ZELMAE_INFO::ROW_WORDS;
constexpr u32 INFO_BITS = 8;
// The eight bits of one information word lie this many words apart: s, s + 5, and so on up to s +
// 35.
constexpr u32 INFO_STRIDE = 5;

// Erase times (ms) and program times (0.1 ms) by code.
constexpr u32 ERASE_TABLE[8] = {10, 20, 30, 40, 60, 100, 200, 500};
constexpr u32 PROGRAM_TABLE[32] = {20,  40,  60,  80,  100, 120, 140, 160, 180, 200, 220,
                                   240, 260, 280, 300, 340, 360, 380, 400, 440, 480, 520,
                                   560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
constexpr u32 ISP_TPROGRAM = 100;  // 0.1 ms
constexpr u32 ISP_TERASE = 100;    // ms
constexpr u32 MIN_TPROGRAM = 10;   // 0.1 ms

// Register bits count from the least significant bit of byte 0, so bit 10 is bit 2 of byte 1; put
// uses the same order.
bool get(const u8* bits, u32 n) { return ((bits[n >> 3] >> (n & 7)) & 1u) != 0; }
void put(u8* bits, u32 n, bool value)
{
    const u8 m = static_cast<u8>(1u << (n & 7));
    bits[n >> 3] = value ? static_cast<u8>(bits[n >> 3] | m) : static_cast<u8>(bits[n >> 3] & ~m);
}

// Slots 0 to 7 give 0, 8, 9, 1, 2, 10, 11, 3. Slots 0 to 15 reach each of 0 to 15 once, so a
// shorter half gets some results past its end, which callers must drop.
u32 group_a_slot(u32 i) { return (((i & 3u) % 3u) > 0 ? 8u : 0u) | (i >> 1); }

// Row of the first-half slot i, or ~0 when the order has no row for it.
u32 first_half_row(DORV_ZELMAE_ROW_ORDER order, u32 h, u32 i)
{
    switch (order) {
    case DORV_ZELMAE_ROW_ORDER::GROUP_A: {
        const u32 s = group_a_slot(i);
        // With h = 10, slot 1 gives s = 8 and row 1, while slot 5 gives s = 10 and has no row.
        return s < h ? h - s - 1 : ~0u;
    }
    case DORV_ZELMAE_ROW_ORDER::GROUP_B:
        // Flips bit 2 and keeps the low two: slots 0 to 3 take rows 4 to 7, and slots 4 to 7 take
        // rows 0 to 3.
        return (~i & 4u) | (i & 3u);
    default:
        return h - i - 1;
    }
}

u32 second_half_row(DORV_ZELMAE_ROW_ORDER order, u32 i)
{
    switch (order) {
    case DORV_ZELMAE_ROW_ORDER::GROUP_A:
        return group_a_slot(i);
    case DORV_ZELMAE_ROW_ORDER::GROUP_B:
        return (~i & 4u) | (i & 3u);
    default:
        return i;
    }
}

// Calls f(register bit, word, bit of the word) for every row cell of the register.
template <typename F>
void for_each_row_cell(const PGMIO_ZELMAE_INFO& info, u32 device_code, F f)
{
    const DORV_ZELMAE_ROW_ORDER order = dorv_zelmae_row_order(device_code);
    const u32 h = info.rows / 2;
    const u32 second = h * ROW_WORDS + info.gia;
    for (u32 i = 0; i < h; ++i) {
        const u32 p = first_half_row(order, h, i);
        const u32 q = second_half_row(order, i);
        for (u32 k = 0; k < ROW_WORDS; ++k) {
            // Cells run backwards within a row, word k at offset 79 - k. In plain order with h =
            // 10, slot 0 maps register bit 799 to bit 10 of word 0, and bit 79 of the second half
            // to bit 0 of word 0.
            if (p < h)
                f(p * ROW_WORDS + ROW_WORDS - 1 - k, k, h + i);
            if (q < h)
                f(second + q * ROW_WORDS + ROW_WORDS - 1 - k, k, i);
        }
    }
}

}  // namespace

DORV_ZELMAE_ROW_ORDER dorv_zelmae_row_order(u32 device_code)
{
    switch (device_code) {
    case 712:
    case 719:
    case 724:
        return DORV_ZELMAE_ROW_ORDER::GROUP_A;
    case 711:
    case 718:
    case 723:
        return DORV_ZELMAE_ROW_ORDER::GROUP_B;
    default:
        return DORV_ZELMAE_ROW_ORDER::PLAIN;
    }
}

void dorv_zelmae_decode_register(const u8* reg, u32* words, const PGMIO_ZELMAE_INFO& info, u32 device_code)
{
    // The callback below only sets bits, so the words must start at zero.
    std::fill(words, words + info.words_per_address(), 0u);
    for_each_row_cell(info, device_code, [&](u32 bit, u32 word, u32 slot) {
        if (get(reg, bit))
            words[word] |= 1u << slot;
    });
    const u32 h = info.rows / 2;
    // GIA bits are reversed as well: j = 0 is the last bit before the second half.
    for (u32 j = 0; j < info.gia; ++j)
        if (get(reg, h * ROW_WORDS + info.gia - 1 - j))
            words[info.gia_word(j)] |= info.get_gia_mask(j);
}

void dorv_zelmae_encode_register(const u32* words, u8* reg, const PGMIO_ZELMAE_INFO& info, u32 device_code)
{
    // Clears the padding in the last byte and any cell the row order does not reach.
    std::fill(reg, reg + (info.register_bits() + 7) / 8, u8{0});
    for_each_row_cell(info, device_code,
                      [&](u32 bit, u32 word, u32 slot) { put(reg, bit, ((words[word] >> slot) & 1u) != 0); });
    const u32 h = info.rows / 2;
    for (u32 j = 0; j < info.gia; ++j)
        put(reg, h * ROW_WORDS + info.gia - 1 - j, (words[info.gia_word(j)] & info.get_gia_mask(j)) != 0);
}

u32 dorv_zelmae_read_info_word(const u32* words, u32 index, const PGMIO_ZELMAE_INFO& info, u32 device_code)
{
    if (info.rows == 0)
        return 0;
    // Group B takes index >> 2 and adds 4 when bits 1 and 2 of index are equal: index 0 gives bit
    // 4, index 4 gives bit 1.
    const u32 b = dorv_zelmae_row_order(device_code) == DORV_ZELMAE_ROW_ORDER::GROUP_B
                      ? ((~((2 * index) ^ index) & 4u) | (index >> 2))
                      : (index >> 1) % info.rows;
    // Odd indexes use the upper 40 words. With 16 rows, index 33 gives b = 0 and s = 41, so its
    // bits come from words 41, 46, up to 76.
    const u32 s = ((index & 1u) ? 40u : 0u) + index / (2 * info.rows);
    const u32 n_words = info.words_per_address();
    u32 value = 0;
    for (u32 m = 0; m < INFO_BITS; ++m) {
        const u32 k = s + INFO_STRIDE * m;
        // The first word supplies the most significant bit; a position outside the table or the
        // word reads as 0.
        const bool bit = k < n_words && b < 32 && ((words[k] >> b) & 1u) != 0;
        value = (value << 1) | (bit ? 1u : 0u);
    }
    return value;
}

std::optional<std::string> dorv_zelmae_match_silicon_id(const std::vector<u32>& id_words,
                                                         const PGMIO_ZELMAE_INFO& info)
{
    for (const PGMIO_ZELMAE_CANDIDATE& c : info.candidates) {
        const size_t n = c.expected.size();
        if (n == 0 || id_words.size() < n)
            continue;
        size_t first_difference = n;
        for (size_t i = 0; i < n && first_difference == n; ++i)
            if ((id_words[i] & c.masks[i]) != (u32{c.expected[i]} & c.masks[i]))
                first_difference = i;
        // The first difference being at the last word means that all earlier words matched, so
        // just that one may deviate.
        const bool tolerated = c.tolerant && info.tolerance == 1 && first_difference == n - 1;
        if (first_difference != n && !tolerated)
            continue;
        std::string text;
        for (size_t i = 0; i < 8 && i < n; ++i)
            text += static_cast<char>(id_words[i] & c.masks[i] & 0xFF);
        u32 number = 0;
        // Words 8 to 11 form a number, low byte first: 0x34, 0x12, 0, 0 print as 1234.
        for (size_t i = 8; i < 12 && i < n; ++i)
            number |= (id_words[i] & c.masks[i] & 0xFF) << (8 * (i - 8));
        return dorv_format_to_string("%s (%X)", text.c_str(), number);
    }
    return std::nullopt;
}

DORV_ZELMAE_TIMING dorv_zelmae_select_timing(u32 w8, u32 w9, const PGMIO_ZELMAE_INFO& info)
{
    DORV_ZELMAE_TIMING t;
    const u32 p = w8 & 31u;
    const u32 e = (w8 >> 5) & 7u;
    const u32 c = (w9 >> 5) & 7u;
    // Codes 0 to 7 give 11250 to 13000 mV in steps of 250; code 3 is 12000.
    t.vpp_mv = (c + 45) * 250;
    u32 tprogram = PROGRAM_TABLE[p];
    u32 terase = ERASE_TABLE[e];
    t.debug.push_back("Using VUDEV tables");
    t.debug.push_back(dorv_format_to_string("Vpp = %u.%u%uv (%u)", t.vpp_mv / 1000, (t.vpp_mv / 100) % 10,
                                            (t.vpp_mv / 10) % 10, c));
    t.debug.push_back(dorv_format_to_string("Tprogram = %u.%ums (%u)", tprogram / 10, tprogram % 10, p));
    t.debug.push_back(dorv_format_to_string("Terase = %u.0ms (%u)", terase, e));
    // The debug lines above report the stored codes even when the fixed ISP times replace them
    // here.
    if ((info.flags & PGMIO_ZELMAE_INFO::FLAG_STORED_TIMING) == 0) {
        tprogram = ISP_TPROGRAM;
        t.debug.push_back("Using ISP Tprogram of 10.0ms");
        terase = ISP_TERASE;
        t.debug.push_back("Using ISP Terase of 100.0ms");
    }
    if (tprogram < MIN_TPROGRAM) {
        tprogram = MIN_TPROGRAM;
        t.debug.push_back("Forcing Tprogram to 1.0ms");
    }
    // Tenths become whole milliseconds; the table entries are multiples of 10, so nothing is lost.
    t.tprogram_ms = tprogram / 10;
    t.terase_ms = terase;
    return t;
}

u32 dorv_zelmae_count_mismatches(bool after_program, const PGMIO_ZELMAE_TREE& tree)
{
    if (tree.info == nullptr)
        return 0;
    const bool tolerant = tree.info->tolerance == 1;
    // A side shows data when a word lacks a mask bit (tolerant devices) or has one.
    auto shows = [tolerant](u32 word, u32 mask) { return tolerant ? (word & mask) != mask : (word & mask) != 0; };
    u32 count = 0;
    bool file_flag = false;
    bool read_flag = false;
    for (const PGMIO_ZELMAE_TABLE& t : tree.tables) {
        for (u32 i = 0; i < t.word_count; ++i) {
            const u32 mask = after_program ? t.program_verify_mask[i] : t.verify_mask[i];
            if ((mask & (t.file[i] ^ t.read[i])) != 0)
                ++count;
            // These flags gather over all tables and use verify_mask even after programming.
            file_flag = file_flag || shows(t.file[i], t.verify_mask[i]);
            read_flag = read_flag || shows(t.read[i], t.verify_mask[i]);
        }
    }
    // The gate matters when the two masks differ: on a non-tolerant device with verify mask 0x0F
    // and program mask 0xFF, file 0x10 against read 0 is counted, yet neither side shows data, so
    // the result is 0.
    return file_flag || read_flag ? count : 0;
}

void dorv_zelmae_fix_special_columns(PGMIO_ZELMAE_TREE& tree)
{
    if (tree.info == nullptr)
        return;
    dorv_fix_special_columns(tree.info->special, dorv_special_columns_set(tree.info->id_byte0, tree.info->tolerance),
                             tree.tables);
}
