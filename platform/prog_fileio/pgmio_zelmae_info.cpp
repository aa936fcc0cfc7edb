#include "prog_fileio/pgmio_zelmae_info.h"

#include <fmt/format.h>

#include <map>

u32 PGMIO_ZELMAE_INFO::gia_word(u32 j) const
{
    u32 n = 0;
    for (u32 k = 1; k <= j && k < gia_masks.size(); ++k)
        n = gia_masks[k] == gia_masks[k - 1] ? n + 1 : 0;
    return ROW_WORDS + n;
}

u32 PGMIO_ZELMAE_INFO::words_per_address() const
{
    u32 words = ROW_WORDS;
    for (u32 j = 0; j < gia; ++j)
        words = std::max(words, gia_word(j) + 1);
    return words;
}

u32 PGMIO_ZELMAE_INFO::word_mask(u32 word) const
{
    if (word < ROW_WORDS)
        return row_mask();
    u32 mask = 0;
    for (u32 j = 0; j < gia; ++j)
        if (gia_word(j) == word)
            mask |= get_gia_mask(j);
    return mask;
}

bool PGMIO_ZELMAE_INFO::column(u32 kind, std::vector<u32>& values, std::vector<u32>& masks, u32& count) const
{
    values.assign(MAX_COLUMN_WORDS, 0);
    masks.assign(MAX_COLUMN_WORDS, 0);
    count = 0;
    for (const PGMIO_ZELMAE_COLUMN_ENTRY& e : columns) {
        if (e.kind != kind)
            continue;
        if (e.first_word + e.values.size() > MAX_COLUMN_WORDS)
            return false;
        for (u32 i = 0; i < e.values.size(); ++i) {
            values[e.first_word + i] = e.values[i];
            masks[e.first_word + i] = i < e.masks.size() ? e.masks[i] : 0;
        }
        count += static_cast<u32>(e.values.size());
    }
    return count <= MAX_COLUMN_WORDS;
}

bool PGMIO_ZELMAE_INFO::check(std::string& reason) const
{
    if (rows % 2 != 0 || rows > 32) {
        reason = fmt::format("row count {} is not even or over 32", rows);
        return false;
    }
    if (gia_masks.size() != gia) {
        reason = fmt::format("{} GIA masks for {} GIA bits", gia_masks.size(), gia);
        return false;
    }
    if (addresses < 2 || addresses > address_bits) {
        reason = fmt::format("{} addresses do not fit an address register of {} bits", addresses, address_bits);
        return false;
    }
    for (u32 j = 0; j < gia; ++j)
        if (gia_word(j) >= MAX_COLUMN_WORDS) {
            reason = fmt::format("GIA bit {} falls on word {}", j, gia_word(j));
            return false;
        }
    for (const PGMIO_ZELMAE_SIID_DESCRIPTOR& d : siid)
        if (d.address >= address_bits) {
            reason = fmt::format("silicon-ID address {} is not below {}", d.address, address_bits);
            return false;
        }
    for (const PGMIO_ZELMAE_CANDIDATE& c : candidates)
        if (c.expected.empty() || c.expected.size() != c.masks.size()) {
            reason = "a silicon-ID candidate has no words or unequal masks";
            return false;
        }
    std::vector<u32> values, masks;
    u32 count = 0;
    for (u32 kind : {PGMIO_ZELMAE_COLUMN_ENTRY::PROGRAM_DONE, PGMIO_ZELMAE_COLUMN_ENTRY::SECURITY})
        if (!column(kind, values, masks, count) || count > words_per_address()) {
            reason = fmt::format("column of kind {} holds more than {} words", kind, words_per_address());
            return false;
        }
    for (const PGMIO_ZELMAE_COLUMN_ENTRY& e : columns)
        if (e.kind != PGMIO_ZELMAE_COLUMN_ENTRY::PROGRAM_DONE && e.kind != PGMIO_ZELMAE_COLUMN_ENTRY::SECURITY) {
            reason = fmt::format("column entry of kind {}", e.kind);
            return false;
        }
    for (const PGMIO_ZELMAE_SPECIAL_COLUMN& s : special)
        if (s.kind != PGMIO_ZELMAE_COLUMN_ENTRY::SPECIAL || s.first_address + s.address_count > addresses ||
            s.first_word + s.word_count > words_per_address()) {
            reason = "a special column lies outside the address tables";
            return false;
        }
    return true;
}

namespace {

// Masks of a descriptor of n words of 8 bits.
std::vector<u32> byte_masks(u32 n) { return std::vector<u32>(n, 0xFF); }

// The ID words our devices report: 8 characters, then a 32-bit number (4 bytes),
// least significant byte first.
PGMIO_ZELMAE_CANDIDATE candidate(const char* text, u32 number, bool tolerant = false)
{
    PGMIO_ZELMAE_CANDIDATE c;
    for (u32 i = 0; i < 8; ++i)
        c.expected.push_back(static_cast<u16>(static_cast<u8>(text[i])));
    for (u32 i = 0; i < 4; ++i)
        c.expected.push_back(static_cast<u16>((number >> (8 * i)) & 0xFF));
    c.masks.assign(c.expected.size(), 0xFF);
    c.tolerant = tolerant;
    return c;
}

// Device data of the ZELMAE rows of the device table. The silicon-ID words (12
// words: 8 characters and a 32-bit number, information words 0..11; the timing
// codes are information words 8 and 9) sit at address A, a factory row past the
// erasable addresses 0..A-1.
PGMIO_ZELMAE_INFO record(u32 rows, u32 gia, std::vector<u32> gia_masks, u32 addresses, u32 flags,
                         PGMIO_ZELMAE_CANDIDATE id, u32 tolerance = 0)
{
    PGMIO_ZELMAE_INFO r;
    r.rows = rows;
    r.gia = gia;
    r.gia_masks = std::move(gia_masks);
    r.address_bits = addresses + 2;
    r.addresses = addresses;
    r.flags = flags;
    r.bulk_erase = 0;
    r.siid.push_back(PGMIO_ZELMAE_SIID_DESCRIPTOR{addresses, 0, byte_masks(12)});
    r.candidates.push_back(std::move(id));
    r.tolerance = tolerance;
    // Program-done column: words 0..1 cleared in the rows; security word line: word 2.
    r.columns.push_back(PGMIO_ZELMAE_COLUMN_ENTRY{PGMIO_ZELMAE_COLUMN_ENTRY::PROGRAM_DONE, 0, {0, 0}, {}});
    r.columns.push_back(PGMIO_ZELMAE_COLUMN_ENTRY{PGMIO_ZELMAE_COLUMN_ENTRY::SECURITY, 2, {0}, {}});
    return r;
}

std::vector<u32> full_size_gia()
{
    std::vector<u32> masks;
    for (u32 run = 0; run < 4; ++run)
        for (u32 i = 0; i < 6; ++i)
            masks.push_back(1u << (run * 5));
    return masks;
}

const std::map<std::string, std::vector<PGMIO_ZELMAE_INFO>>& table()
{
    using F = PGMIO_ZELMAE_INFO;
    static const std::map<std::string, std::vector<PGMIO_ZELMAE_INFO>> rows = {
        // R 2, G 3 (two GIA bits of one mask, one of another); timing codes stored.
        {"ZLE-C28", {record(2, 3, {0x1, 0x1, 0x2}, 8, F::FLAG_STORED_TIMING, candidate("ZLE-C28 ", 0x00C28046))}},
        // R 4, G 0; no stored timing; no increment after program pulses; two records,
        // the earlier silicon first.
        {"ZLB-D56",
         {record(4, 0, {}, 6, F::FLAG_NO_PROGRAM_INCREMENT | F::FLAG_PLAIN_BULK_ERASE,
                 candidate("ZLB-D56A", 0x00D56047)),
          record(4, 0, {}, 6, F::FLAG_NO_PROGRAM_INCREMENT | F::FLAG_PLAIN_BULK_ERASE,
                 candidate("ZLB-D56B", 0x00D56047))}},
        // R 2, G 0; a tolerant candidate (the last word may differ).
        {"ZLA-A32", {record(2, 0, {}, 6, 0, candidate("ZLA-A32 ", 0x00A32044, true), 1)}},
        // Group A rows (R 32), stored timing, no increment after program pulses.
        {"ZLE-G32",
         {record(32, 0, {}, 8, F::FLAG_STORED_TIMING | F::FLAG_NO_PROGRAM_INCREMENT,
                 candidate("ZLE-G32 ", 0x00032046))}},
        // Group B rows (R 16, G 3); the bulk erase needs no extra parameter.
        {"ZLB-G16", {record(16, 3, {0x1, 0x1, 0x2}, 8, F::FLAG_PLAIN_BULK_ERASE, candidate("ZLB-G16 ", 0x00016047))}},
        // Full size: R 20, G 24 in runs of 6 bits of one mask, 160 addresses.
        {"ZLE-C160",
         {record(20, 24, full_size_gia(), 160, F::FLAG_STORED_TIMING, candidate("ZLE-C160", 0x00160046))}},
    };
    return rows;
}

}  // namespace

const std::vector<PGMIO_ZELMAE_INFO>& pgmio_zelmae_records(const std::string& device_name)
{
    static const std::vector<PGMIO_ZELMAE_INFO> none;
    const auto it = table().find(device_name);
    return it != table().end() ? it->second : none;
}
