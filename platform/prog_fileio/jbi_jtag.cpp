#include "prog_fileio/jbi_jtag.h"

#include "prog_fileio/jbi_header.h"
#include "prog_fileio/jbi_helpers.h"

#include <bit>

namespace {

constexpr u32 MIN_COPY = 3;
constexpr u32 LENGTH_BITS = 8;

class BIT_READER {
public:
    BIT_READER(const u8* data, u32 length) : m_data(data), m_bits(static_cast<u64>(length) * 8) {}

    // False when the stream ends before width bits.
    bool read(u32 width, u32* value)
    {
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
        const char* note_key = jbi_string_at(header, image, size, jbi_get_be32(record));
        const char* note_value = jbi_string_at(header, image, size, jbi_get_be32(record + 4));
        if (note_key == nullptr || note_value == nullptr)
            return 4;
        if (jbi_stricmp(note_key, key) == 0) {
            if (value != nullptr && capacity > 0)
                jbi_strncpy(value, note_value, capacity);
            return 0;
        }
    }
    return NOTE_NOT_FOUND;
}

u32 PGMIO_JBI_JTAG::jbi_uncompress(const u8* in, u32 in_length, u8* out, u32 out_length)
{
    BIT_READER reader(in, in_length);
    u32 produced = 0;
    while (produced < out_length) {
        u32 flag = 0;
        if (!reader.read(1, &flag))
            break;
        if (flag == 0) {
            u32 byte = 0;
            if (!reader.read(8, &byte))
                break;
            out[produced++] = static_cast<u8>(byte);
            continue;
        }
        const u32 width = static_cast<u32>(std::bit_width(produced));
        u32 distance = 0;
        u32 length = 0;
        if (width == 0 || !reader.read(width, &distance) || !reader.read(LENGTH_BITS, &length))
            break;
        distance += 1;
        length += MIN_COPY;
        if (distance > produced || length > out_length - produced)
            break;
        for (u32 i = 0; i < length; ++i, ++produced)
            out[produced] = out[produced - distance];
    }
    return produced;
}

u64 PGMIO_JBI_JTAG::max_uncompressed_size(u32 in_length)
{
    // The cheapest copy item is 1 + 1 + 8 bits and yields at most 258 bytes.
    const u64 bits = static_cast<u64>(in_length) * 8;
    return bits / (2 + LENGTH_BITS) * (MIN_COPY + 255) + bits / 9;
}
