#pragma once
// The rows' data of a ZELMS device as its programming file holds them: one byte per
// word, the rows with data one after another (pgmio_cpld_image_format.md). This is
// what both roads program from and verify against.
#include "dorv/dorv_export.h"
#include "prog_fileio/pgm_zelms_records.h"

#include <optional>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGM_ZELMS_IMAGE {
public:
    // The rows of an image of n_bits; nothing (and the reason) when the image does not
    // hold exactly the device's rows.
    static std::optional<PGM_ZELMS_IMAGE> from_bytes(const PGM_ZELMS_RECORDS& records, const u8* bytes, u64 n_bits,
                                                     std::string& reason);
    // The image of the element's bit field.
    static std::optional<PGM_ZELMS_IMAGE> from_element(const PGM_CHAIN_ELEMENT& element, std::string& reason);

    const PGM_ZELMS_RECORDS& records() const { return *m_records; }
    u32 row_count() const { return m_records->row_count(); }
    u32 word_count(u32 row) const { return row < row_count() ? m_records->rows[row].word_count : 0; }
    bool has_data(u32 row) const { return word_count(row) != 0; }
    // Word k of a row, the cell's bits only.
    u32 word(u32 row, u32 k) const { return m_words[row][k]; }
    const std::vector<u32>& words(u32 row) const { return m_words[row]; }
    u32 verify_mask(u32 row, u32 k) const { return m_records->rows[row].verify_mask[k]; }
    u32 blank_mask(u32 row, u32 k) const { return m_records->rows[row].blank_mask[k]; }

private:
    explicit PGM_ZELMS_IMAGE(const PGM_ZELMS_RECORDS& records) : m_records(&records) {}

    const PGM_ZELMS_RECORDS* m_records;
    std::vector<std::vector<u32>> m_words;  // per row; empty for a row without data
};
