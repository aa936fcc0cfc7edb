/*
 * Decodes the big-endian header of a JAM image and finds texts in its string areas.
 * jbi_read_header picks the field layout from the first word and hands the result over once the
 * bounds checks pass. The text functions take their base offsets from that header, so it must be
 * read first.
 */
#include "prog_fileio/jbi_header.h"

#include "prog_fileio/jbi_helpers.h"

namespace {

constexpr i32 STATUS_FILE_IO = 2;
constexpr i32 STATUS_UNEXPECTED_END = 4;

// The sum is 64-bit, so large counts cannot wrap: offset 100 with 3 records of 8 bytes needs a
// size of at least 124.
bool fits(u64 offset, u64 count, u64 record, u32 size) { return offset + count * record <= size; }

}  // namespace

i32 jbi_read_header(const u8* image, u32 size, JBI_HEADER* header)
{
    if (image == nullptr || size < JBI_MIN_IMAGE_SIZE)
        return STATUS_FILE_IO;
    const u32 magic = jbi_get_be32(image);
    if (magic != JBI_MAGIC_FORMAT_1 && magic != JBI_MAGIC_FORMAT_2)
        return STATUS_FILE_IO;
    const u32 v = magic & 1u;
    const u32 d = 8 * v;
    // A format-2 header holds its counts up to byte 68.
    if (size < 52 + 2 * d)
        return STATUS_FILE_IO;
    auto word = [&](u32 offset) { return jbi_get_be32(image + offset); };
    // Filled locally so that *header stays untouched on failure.
    JBI_HEADER h;
    h.format_bit = v;
    // Format 1 leaves these offsets and their counts at 0, which pass the bounds checks below.
    if (v != 0) {
        h.action_table = word(4);
        h.procedure_table = word(8);
    }
    h.string_table = word(4 + d);
    h.note_strings = word(8 + d);
    h.note_table = word(12 + d);
    h.symbol_table = word(16 + d);
    h.data_section = word(20 + d);
    h.code_section = word(24 + d);
    h.code_end = word(28 + d);
    if (v != 0) {
        h.action_count = word(40 + d);
        h.procedure_count = word(44 + d);
    }
    // With d = 8 the two counts lie at bytes 60 and 64, so the header ends at 68.
    h.note_count = word(44 + 2 * d);
    h.symbol_count = word(48 + 2 * d);

    const bool inside = h.string_table <= size && h.note_strings <= size && h.data_section <= size && h.code_section <= h.code_end &&
                        h.code_end <= size && fits(h.note_table, h.note_count, JBI_NOTE_RECORD_SIZE, size) &&
                        fits(h.symbol_table, h.symbol_count, h.symbol_record_size(), size) &&
                        fits(h.action_table, h.action_count, JBI_ACTION_RECORD_SIZE, size) &&
                        fits(h.procedure_table, h.procedure_count, JBI_PROCEDURE_RECORD_SIZE, size);
    if (!inside)
        return STATUS_UNEXPECTED_END;
    *header = h;
    return 0;
}

namespace {

const char* text_at(u32 base, const u8* image, u32 size, u32 offset)
{
    // Added in 64 bits so that base + offset cannot wrap back into the image; a start at or past
    // size skips the loop and gives null.
    const u64 start = static_cast<u64>(base) + offset;
    for (u64 i = start; i < size; ++i)
        if (image[i] == 0)
            return reinterpret_cast<const char*>(image + start);
    return nullptr;
}

}  // namespace

const char* jbi_string_at(const JBI_HEADER& header, const u8* image, u32 size, u32 offset)
{
    return text_at(header.string_table, image, size, offset);
}

const char* jbi_note_string_at(const JBI_HEADER& header, const u8* image, u32 size, u32 offset)
{
    return text_at(header.note_strings, image, size, offset);
}
