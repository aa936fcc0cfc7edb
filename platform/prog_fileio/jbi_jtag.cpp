/*
 * Looks up notes in a byte-code image and unpacks its compressed Boolean arrays. The note lookup
 * reads the header first and then walks the note table record by record. Unpacking takes the
 * length word, then pulls items from a bit reader and appends them to the output until that length
 * is reached. The output written so far is also the source of the copies, so the reader position
 * and the produced count are the only running state.
 */
#include "prog_fileio/jbi_jtag.h"

#include "prog_fileio/jbi_header.h"
#include "prog_fileio/jbi_helpers.h"

#include <algorithm>
#include <bit>

namespace {

constexpr u32 LITERAL_BYTES = 3;
constexpr u32 LENGTH_BITS = 8;
constexpr u32 LENGTH_WORD_BYTES = 4;
constexpr u32 FORMAT_1_WINDOW = 8192;

class BIT_READER {
public:
    BIT_READER(const u8* data, u32 length) : m_data(data), m_bits(static_cast<u64>(length) * 8) {}

    // False when the stream ends before width bits.
    bool read(u32 width, u32* value)
    {
        // Tested before the loop, so a failed read moves neither the position nor *value. The
        // position is 64-bit and can't wrap.
        if (m_position + width > m_bits)
            return false;
        u32 v = 0;
        for (u32 i = 0; i < width; ++i, ++m_position)
            v |= static_cast<u32>((m_data[m_position >> 3] >> (m_position & 7)) & 1u) << i;
        *value = v;
        return true;
    }

private:
    const u8* m_data;
    u64 m_bits;
    u64 m_position = 0;
};

}  // namespace

i32 PGMIO_JBI_JTAG::jbi_get_note(const u8* image, u32 size, const char* key, char* value, u32 capacity)
{
    JBI_HEADER header;
    const i32 status = jbi_read_header(image, size, &header);
    if (status != 0)
        return status;
    for (u32 i = 0; i < header.note_count; ++i) {
        const u8* record = image + header.note_table + static_cast<u64>(i) * JBI_NOTE_RECORD_SIZE;
        const char* note_key = jbi_note_string_at(header, image, size, jbi_get_be32(record));
        const char* note_value = jbi_note_string_at(header, image, size, jbi_get_be32(record + 4));
        // A record with a bad string offset ends the search, even if a later record would match.
        if (note_key == nullptr || note_value == nullptr)
            return 4;
        if (jbi_stricmp(note_key, key) == 0) {
            // A null value or zero capacity turns the call into a test for the key's presence.
            if (value != nullptr && capacity > 0)
                jbi_strncpy(value, note_value, capacity);
            return 0;
        }
    }
    return NOTE_NOT_FOUND;
}

u32 PGMIO_JBI_JTAG::unpacked_length(const u8* in)
{
    u32 length = 0;
    for (u32 i = 0; i < LENGTH_WORD_BYTES; ++i)
        length |= static_cast<u32>(in[i]) << (8 * i);
    return length;
}

u32 PGMIO_JBI_JTAG::window(u32 format_bit) { return format_bit != 0 ? FORMAT_1_WINDOW - 1 : FORMAT_1_WINDOW; }

u32 PGMIO_JBI_JTAG::jbi_uncompress(const u8* in, u32 in_length, u8* out, u32 out_length, u32 format_bit)
{
    if (in_length < LENGTH_WORD_BYTES)
        return 0;
    const u32 expected = unpacked_length(in);
    if (expected > out_length)
        return 0;
    const u32 limit = window(format_bit);
    BIT_READER reader(in + LENGTH_WORD_BYTES, in_length - LENGTH_WORD_BYTES);
    u32 produced = 0;
    while (produced < expected) {
        u32 flag = 0;
        if (!reader.read(1, &flag))
            break;
        if (flag == 0) {
            for (u32 i = 0; i < LITERAL_BYTES; ++i) {
                u32 byte = 0;
                if (!reader.read(8, &byte))
                    return produced;
                // With 4 bytes expected, the second literal item stores one byte and drops two.
                if (produced < expected)
                    out[produced++] = static_cast<u8>(byte);
            }
            continue;
        }
        // The field is just wide enough for the largest valid distance: 3 bytes produced give 2
        // bits, 300 give 9.
        const u32 width = std::max<u32>(1, static_cast<u32>(std::bit_width(std::min(produced, limit))));
        u32 distance = 0;
        u32 length = 0;
        if (!reader.read(width, &distance) || !reader.read(LENGTH_BITS, &length))
            break;
        if (distance == 0 || distance > produced || length > expected - produced)
            break;
        // Must run forward one byte at a time: distance 1 with length 5 repeats the last byte five
        // times, reading bytes this loop has just written.
        for (u32 i = 0; i < length; ++i, ++produced)
            out[produced] = out[produced - distance];
    }
    return produced;
}

u64 PGMIO_JBI_JTAG::max_uncompressed_size(u32 in_length)
{
    // The cheapest item is a copy of 1 + 1 + 8 bits yielding at most 255 bytes.
    if (in_length < LENGTH_WORD_BYTES)
        return 0;
    const u64 bits = static_cast<u64>(in_length - LENGTH_WORD_BYTES) * 8;
    // For 9 input bytes: 40 bits, 4 copies, 4 * 255 + 3 = 1023.
    return bits / (2 + LENGTH_BITS) * 255 + LITERAL_BYTES;
}
