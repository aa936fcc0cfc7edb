#pragma once
// The programming information of the address-by-address EEPROM CPLDs (ZELMAE:
// families 44, 46 and 47): one or more records per device (the device data), each
// describing the device's scan registers and what is written where.
//
// - R rows (even; two halves of R/2), G GIA bits with a 32-bit mask each, an address
//   register of L bits (one-hot), A addresses.
// - Every address from 2 to A - 1 holds a word table of words_per_address() words:
//   words 0..79 one bit per row (row_mask()), then one word per run of GIA bits with
//   equal masks. Address 0 holds the program-done column and address 1 the security
//   word line (column entries of kind 0 and 1, at most 256 words each).
// - The parameter record: a flag word (bit 18: the device stores its own timing
//   codes; bit 19: the bulk erase needs no extra parameter; bit 20: the device does
//   not advance its address after a program pulse) and the bulk-erase parameter.
// - Silicon-ID descriptors (an address, the first information-word index and one
//   mask per word) and the candidates the words are matched against, with the ID
//   record (bit 7 of its first byte, the tolerance value).
// - Special columns (kind 1024): read bits the device does not report reliably.
//
// Records are checked when they are built (check()); a record that fails is refused
// with its reason.
#include "base_types/base_types.h"

#include <string>
#include <vector>

struct PGMIO_ZELMAE_SIID_DESCRIPTOR {
    u32 address = 0;
    u32 first_index = 0;
    std::vector<u32> masks;  // one per information word; the count
};

struct PGMIO_ZELMAE_CANDIDATE {
    std::vector<u16> expected;  // N words
    std::vector<u16> masks;     // N masks
    bool tolerant = false;      // flag bit 16: matches also when only the last word differs
};

struct PGMIO_ZELMAE_COLUMN_ENTRY {
    static constexpr u32 PROGRAM_DONE = 0;
    static constexpr u32 SECURITY = 1;
    static constexpr u32 SPECIAL = 1024;

    u32 kind = PROGRAM_DONE;
    u32 first_word = 0;
    std::vector<u32> values;  // the count
    std::vector<u32> masks;   // bits not checked (program-done column), may be empty
};

struct PGMIO_ZELMAE_SPECIAL_COLUMN {
    u32 kind = PGMIO_ZELMAE_COLUMN_ENTRY::SPECIAL;
    u32 first_address = 0;
    u32 address_count = 0;
    u32 first_word = 0;
    u32 word_count = 0;
    u32 mask = 0;
};

class PGMIO_ZELMAE_INFO {
public:
    static constexpr u32 ROW_WORDS = 80;
    static constexpr u32 MAX_COLUMN_WORDS = 256;
    static constexpr u32 FLAG_STORED_TIMING = 1u << 18;
    static constexpr u32 FLAG_PLAIN_BULK_ERASE = 1u << 19;
    static constexpr u32 FLAG_NO_PROGRAM_INCREMENT = 1u << 20;

    u32 rows = 0;          // R
    u32 gia = 0;           // G
    u32 address_bits = 0;  // L
    u32 addresses = 0;     // A
    std::vector<u32> gia_masks;
    u32 flags = 0;
    u32 bulk_erase = 0;
    std::vector<PGMIO_ZELMAE_SIID_DESCRIPTOR> siid;
    std::vector<PGMIO_ZELMAE_CANDIDATE> candidates;
    u8 id_byte0 = 0;
    u32 tolerance = 0;
    std::vector<PGMIO_ZELMAE_COLUMN_ENTRY> columns;
    std::vector<PGMIO_ZELMAE_SPECIAL_COLUMN> special;

    u32 get_gia_mask(u32 j) const { return j < gia_masks.size() ? gia_masks[j] : 0; }
    // The word of GIA bit j: 80 + its place in the run of equal masks it belongs to.
    u32 gia_word(u32 j) const;
    u32 words_per_address() const;
    // Data-register bits of one address: R·80 + G.
    u32 register_bits() const { return rows * ROW_WORDS + gia; }
    // The bits a row word can hold.
    u32 row_mask() const { return rows >= 32 ? ~0u : (1u << rows) - 1; }
    // What a word of an address table keeps: the row bits, or its GIA masks.
    u32 word_mask(u32 word) const;
    // Bits of the image of a device of this record: 32 per word of addresses 2..A-1.
    u64 image_bits() const { return u64{addresses > 2 ? addresses - 2 : 0} * words_per_address() * 32; }
    // The column of a kind (0 program done, 1 security) as value and mask tables;
    // false when it holds more than 256 words.
    bool column(u32 kind, std::vector<u32>& values, std::vector<u32>& masks, u32& count) const;

    // True when the record is sound; else false and the reason.
    bool check(std::string& reason) const;
};

// The records of a device by its name (empty for a device without any).
const std::vector<PGMIO_ZELMAE_INFO>& pgmio_zelmae_records(const std::string& device_name);
