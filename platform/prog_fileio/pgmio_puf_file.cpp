/*
 * Converts between a helper record held as 32-bit words and its little-endian file image, in both
 * directions in memory. The image is four header words (magic, version, flags, word count), the
 * record, then a CRC over everything before it. Both directions rely on is_record, so a record
 * that make accepts can be parsed back.
 */
#include "prog_fileio/pgmio_puf_file.h"

#include <boost/crc.hpp>

namespace {
constexpr u64 HEADER_BYTES = 16;

u32 le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

void put32(std::vector<u8>& out, u32 value)
{
    for (int b = 0; b < 4; ++b)
        out.push_back(static_cast<u8>(value >> (8 * b)));
}

u32 crc32_of(const u8* p, u64 n)
{
    boost::crc_32_type crc;
    crc.process_bytes(p, n);
    return crc.checksum();
}

bool refuse(std::string* why, const char* text)
{
    if (why != nullptr)
        *why = text;
    return false;
}
}  // namespace

bool PGMIO_PUF_FILE::is_record(const std::vector<u32>& record)
{
    // The length test comes first because record[3] exists only in a long enough record. With
    // record[3] = 2 the record must have 5 + 2 = 7 words.
    return record.size() >= MIN_RECORD_WORDS && record[3] <= MAX_HELPER_WORDS &&
           record.size() == MIN_RECORD_WORDS + record[3];
}

std::vector<u8> PGMIO_PUF_FILE::make(const std::vector<u32>& record, u32 flags, std::string* why)
{
    if (!is_record(record)) {
        refuse(why, "the PUF helper record is malformed");
        return {};
    }
    std::vector<u8> out;
    put32(out, MAGIC);
    put32(out, VERSION);
    put32(out, flags);
    put32(out, static_cast<u32>(record.size()));
    for (u32 word : record)
        put32(out, word);
    // The CRC is computed before put32 appends it, so it doesn't cover itself.
    put32(out, crc32_of(out.data(), out.size()));
    return out;
}

bool PGMIO_PUF_FILE::parse(const u8* data, u64 size, std::vector<u32>& record, u32* flags, std::string* why)
{
    // A failed parse leaves the record empty and flags untouched.
    record.clear();
    if (data == nullptr || size < HEADER_BYTES + 4)
        return refuse(why, "the file is shorter than its header");
    if (le32(data) != MAGIC)
        return refuse(why, "the file is not a PUF helper-data file");
    if (le32(data + 4) != VERSION)
        return refuse(why, "unknown version");
    if ((le32(data + 8) & ~FLAG_FAMILY_51) != 0)
        return refuse(why, "unknown flags");
    const u64 words = le32(data + 12);
    if (words < MIN_RECORD_WORDS || words > MIN_RECORD_WORDS + MAX_HELPER_WORDS)
        return refuse(why, "the record length is out of range");
    // The count is already bounded and the size must match exactly: 7 words need 16 + 28 + 4 = 48
    // bytes. This keeps the reads below inside the buffer.
    if (size != HEADER_BYTES + 4 * words + 4)
        return refuse(why, "the file's size does not match its record length");
    if (crc32_of(data, size - 4) != le32(data + size - 4))
        return refuse(why, "CRC mismatch");
    std::vector<u32> words_read(words);
    for (u64 i = 0; i < words; ++i)
        words_read[i] = le32(data + HEADER_BYTES + 4 * i);
    if (!is_record(words_read))
        return refuse(why, "the helper-word count does not match the record");
    record = std::move(words_read);
    if (flags != nullptr)
        *flags = le32(data + 8);
    return true;
}
