#include "jam_player/dorv_jbi_source_text.h"

#include "prog_fileio/jbi_header.h"

#include <algorithm>

namespace {

// A source file shows itself in its first lines; no need to read it all.
constexpr u64 TEXT_PROBE_BYTES = 4096;

bool is_text_byte(u8 c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

bool jbi_is_source_text(const u8* data, u64 size)
{
    if (data == nullptr || size == 0)
        return false;
    if (size >= 4) {
        const u32 first_word = static_cast<u32>(data[0]) << 24 | static_cast<u32>(data[1]) << 16 |
                               static_cast<u32>(data[2]) << 8 | data[3];
        if (first_word == JBI_MAGIC_FORMAT_1 || first_word == JBI_MAGIC_FORMAT_2)
            return false;
    }
    return std::all_of(data, data + std::min(size, TEXT_PROBE_BYTES), is_text_byte);
}
