/*
 * Checks a wrapped-key file and converts it between bytes and 32-bit words, least significant byte
 * first. parse takes the expected length from size_from_header; to_bytes only serialises, so its
 * caller must supply the magic, length and CRC words.
 */
#include "prog_fileio/pgmio_wkey_file.h"

#include <boost/crc.hpp>

namespace {
u32 le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

bool refuse(std::string* why, const char* text)
{
    if (why != nullptr)
        *why = text;
    return false;
}
}  // namespace

u64 PGMIO_WKEY_FILE::size_from_header(const u8* first8)
{
    if (first8 == nullptr || le32(first8) != MAGIC)
        return 0;
    const u32 k = le32(first8 + 4);
    // A key of 8 words gives 4 * (8 + 7) = 60 bytes.
    return k == 0 || k > MAX_KEY_WORDS ? 0 : 4 * (u64{k} + OVERHEAD_WORDS);
}

bool PGMIO_WKEY_FILE::parse(const u8* data, u64 size, std::vector<u32>& words, std::string* why)
{
    words.clear();
    if (data == nullptr || size < 8)
        return refuse(why, "the file is shorter than its header");
    if (le32(data) != MAGIC)
        return refuse(why, "the file is not a wrapped key");
    const u64 expected = size_from_header(data);
    if (expected == 0)
        return refuse(why, "the key length is out of range");
    if (size != expected)
        return refuse(why, "the file's size does not match its key length");
    boost::crc_32_type crc;
    // The size is at least 32 here, so size - 4 cannot wrap; the last four bytes hold the CRC
    // itself.
    crc.process_bytes(data, size - 4);
    if (crc.checksum() != le32(data + size - 4))
        return refuse(why, "CRC mismatch");
    // The result is the whole file, header and CRC included, not just the key.
    words.resize(size / 4);
    for (u64 i = 0; i < words.size(); ++i)
        words[i] = le32(data + 4 * i);
    return true;
}

std::vector<u8> PGMIO_WKEY_FILE::to_bytes(const std::vector<u32>& words)
{
    std::vector<u8> out;
    out.reserve(4 * words.size());
    for (u32 word : words)
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<u8>(word >> (8 * b)));
    return out;
}
