/*
 * Writes and reads byte buffers made of little-endian 32-bit words with a CRC-32 at the end. The
 * reader checks length and CRC on construction, then hands out fields from a position that stops
 * short of the CRC. Its first error sticks and makes later reads return false, so calls can be
 * chained and the error looked at once.
 */
#include "prog_fileio/pgmio_file_words.h"

#include <boost/crc.hpp>

namespace {
u32 crc32_of(const u8* p, u64 n)
{
    boost::crc_32_type crc;
    crc.process_bytes(p, n);
    return crc.checksum();
}

// Put together byte by byte, so host byte order and alignment don't matter.
u32 le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
}  // namespace

void PGMIO_FILE_WORDS_OUT::word(u32 value)
{
    for (int b = 0; b < 4; ++b)
        m_bytes.push_back(static_cast<u8>(value >> (8 * b)));
}

void PGMIO_FILE_WORDS_OUT::words(const std::vector<u32>& values)
{
    for (u32 value : values)
        word(value);
}

void PGMIO_FILE_WORDS_OUT::padded_bytes(const u8* data, std::size_t n)
{
    m_bytes.insert(m_bytes.end(), data, data + n);
    // The outer remainder turns a padding of 4 into 0: n = 5 adds 3 bytes, n = 8 adds none.
    m_bytes.resize(m_bytes.size() + (4 - n % 4) % 4, 0);
}

std::vector<u8> PGMIO_FILE_WORDS_OUT::finish()
{
    // The CRC is computed before word appends it, so it doesn't cover itself. The buffer is then
    // moved out, which ends the use of this writer.
    word(crc32_of(m_bytes.data(), m_bytes.size()));
    return std::move(m_bytes);
}

PGMIO_FILE_WORDS_IN::PGMIO_FILE_WORDS_IN(const u8* data, u64 size) : m_data(data)
{
    if (data == nullptr || size < 8) {
        m_error = "the file is too short (" + std::to_string(size) + " bytes)";
        return;
    }
    if (size % 4 != 0) {
        m_error = "its length (" + std::to_string(size) + " bytes) is not a multiple of 4";
        return;
    }
    m_body = size - 4;
    if (crc32_of(data, m_body) != le32(data + m_body))
        m_error = "its CRC does not match its contents";
}

bool PGMIO_FILE_WORDS_IN::fail(std::string reason)
{
    if (m_error.empty())
        m_error = std::move(reason);
    return false;
}

bool PGMIO_FILE_WORDS_IN::word(u32& value, const char* what)
{
    if (!ok())
        return false;
    // m_at never passes m_body, so this subtraction can't wrap.
    if (m_body - m_at < 4)
        return fail(std::string("the file ends before the ") + what);
    value = le32(m_data + m_at);
    m_at += 4;
    return true;
}

bool PGMIO_FILE_WORDS_IN::words(std::vector<u32>& values, u64 n, const char* what)
{
    if (!ok())
        return false;
    // Dividing what is left avoids the overflow that n * 4 could have, and testing before the
    // resize keeps a wrong count from allocating memory.
    if ((m_body - m_at) / 4 < n)
        return fail(std::string("the file ends inside the ") + what);
    values.resize(n);
    for (u64 k = 0; k < n; ++k, m_at += 4)
        values[k] = le32(m_data + m_at);
    return true;
}

bool PGMIO_FILE_WORDS_IN::padded_bytes(std::vector<u8>& bytes, u64 n, const char* what)
{
    if (!ok())
        return false;
    const u64 padded = (n + 3) / 4 * 4;
    // n is also tested by itself because n + 3 wraps near the top of u64, which would make padded
    // 0.
    if (n > m_body || m_body - m_at < padded)
        return fail(std::string("the file ends inside the ") + what);
    bytes.assign(m_data + m_at, m_data + m_at + n);
    for (u64 k = n; k < padded; ++k)
        if (m_data[m_at + k] != 0)
            return fail(std::string("the padding after the ") + what + " is not zero");
    m_at += padded;
    return true;
}

bool PGMIO_FILE_WORDS_IN::at_end()
{
    if (!ok())
        return false;
    if (m_at != m_body)
        return fail(std::to_string(m_body - m_at) + " bytes follow the last field");
    return true;
}
