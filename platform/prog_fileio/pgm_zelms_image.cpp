/*
 * Splits the flat bytes of a ZELMS programming image into one vector of words per row, as laid out
 * by the device's records. from_element finds the records and bit field of a chain element and
 * hands them to from_bytes, which checks the size before reading anything. The image keeps a
 * pointer to the records, so they must outlive it.
 */
#include "prog_fileio/pgm_zelms_image.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <fmt/format.h>

std::optional<PGM_ZELMS_IMAGE> PGM_ZELMS_IMAGE::from_bytes(const PGM_ZELMS_RECORDS& records, const u8* bytes,
                                                          u64 n_bits, std::string& reason)
{
    // With 84 rows of 80 words and 12 of 16, that is 6912 bytes or 55296 bits.
    const u64 expected = records.image_bytes() * 8;
    if (n_bits != expected || (expected != 0 && bytes == nullptr)) {
        reason = fmt::format("the image holds {} bits, device {} holds {}", n_bits, records.device_name, expected);
        return std::nullopt;
    }
    // Four columns give 0xF, eight give 0xFF. Shifting a 32-bit value by 32 is undefined, hence
    // the separate case.
    const u32 cell_mask = records.columns_per_word() >= 32 ? 0xFFFFFFFFu : (1u << records.columns_per_word()) - 1;
    PGM_ZELMS_IMAGE image(records);
    // Rows without data keep an empty entry, so m_words stays indexed by row number.
    image.m_words.resize(records.row_count());
    u64 at = 0;
    for (u32 r = 0; r < records.row_count(); ++r) {
        auto& words = image.m_words[r];
        words.resize(records.rows[r].word_count);
        for (u32& w : words)
            w = bytes[at++] & cell_mask;
    }
    return image;
}

std::optional<PGM_ZELMS_IMAGE> PGM_ZELMS_IMAGE::from_element(const PGM_CHAIN_ELEMENT& element, std::string& reason)
{
    const PGM_DEVICE* device = element.get_device();
    const PGM_ZELMS_RECORDS* records = device != nullptr ? pgm_zelms_records(device->name()) : nullptr;
    if (records == nullptr) {
        reason = fmt::format("device {} has no ZELMS records", device != nullptr ? device->name() : "");
        return std::nullopt;
    }
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    if (bitfield == nullptr) {
        reason = fmt::format("no image for device {}", records->device_name);
        return std::nullopt;
    }
    return from_bytes(*records, bitfield->get_base_address(), bitfield->get_bit_size(), reason);
}
