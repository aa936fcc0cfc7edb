/*
 * Sends stream output to a file, XORing each byte with a key byte and its file position. Single
 * characters arrive through overflow and blocks through xsputn; both go to write_out, which
 * transforms a copy and moves m_offset on. That offset has to match the byte's place in the file,
 * or the stored bytes can't be turned back.
 */
#include "base_toolkit/mtl_zofstream.h"

#include <algorithm>
#include <cstring>
#include <vector>

void mtl_keyed_transform(u8* data, std::size_t size, const u8 (&key)[MTL_ZKEY_SIZE], u64 offset)
{
    for (std::size_t i = 0; i < size; ++i) {
        u64 position = offset + i;
        // At position 20 the byte is XORed with key[4] and 20; at position 258 with key[2] and 2.
        data[i] = static_cast<u8>(data[i] ^ key[position % MTL_ZKEY_SIZE] ^ static_cast<u8>(position & 0xFF));
    }
}

bool MTL_ZOFSTREAM::BUFFER::open(const std::string& path, std::ios::openmode mode, const u8 (&key)[MTL_ZKEY_SIZE])
{
    close();
    const bool append = (mode & std::ios::app) != 0;
    m_file.open(path, std::ios::binary | std::ios::out | (append ? std::ios::app : std::ios::trunc));
    if (!m_file.is_open())
        return false;
    std::memcpy(m_key, key, MTL_ZKEY_SIZE);
    m_offset = 0;
    if (append) {
        // Appended bytes carry on the numbering of those already there: after 20 existing bytes
        // the first new one has position 20.
        m_file.seekp(0, std::ios::end);
        auto end = m_file.tellp();
        m_offset = end > 0 ? static_cast<u64>(end) : 0;
    }
    return true;
}

bool MTL_ZOFSTREAM::BUFFER::close()
{
    if (!m_file.is_open())
        return true;
    m_file.close();
    bool ok = !m_file.fail();
    std::memset(m_key, 0, MTL_ZKEY_SIZE);
    return ok;
}

bool MTL_ZOFSTREAM::BUFFER::write_out(const char* s, std::size_t n)
{
    if (!m_file.is_open())
        return false;
    std::vector<u8> bytes(reinterpret_cast<const u8*>(s), reinterpret_cast<const u8*>(s) + n);
    mtl_keyed_transform(bytes.data(), bytes.size(), m_key, m_offset);
    m_file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!m_file)
        return false;
    m_offset += n;
    return true;
}

// No put area is set, so a single character put comes straight here; eof carries no character and
// succeeds without writing.
MTL_ZOFSTREAM::BUFFER::int_type MTL_ZOFSTREAM::BUFFER::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return write_out(&ch, 1) ? c : traits_type::eof();
}

std::streamsize MTL_ZOFSTREAM::BUFFER::xsputn(const char* s, std::streamsize n)
{
    if (n <= 0)
        return 0;
    return write_out(s, static_cast<std::size_t>(n)) ? n : 0;
}

int MTL_ZOFSTREAM::BUFFER::sync()
{
    if (!m_file.is_open())
        return -1;
    m_file.flush();
    return m_file ? 0 : -1;
}

MTL_ZOFSTREAM::MTL_ZOFSTREAM() : std::ostream(nullptr)
{
    rdbuf(&m_buffer);
    // rdbuf() clears the state, so badbit must be set after it; it blocks output until open()
    // succeeds and calls clear().
    setstate(std::ios::badbit);
}

MTL_ZOFSTREAM::MTL_ZOFSTREAM(const std::string& path, std::ios::openmode mode, const u8 (&key)[MTL_ZKEY_SIZE])
    : MTL_ZOFSTREAM()
{
    open(path, mode, key);
}

MTL_ZOFSTREAM::~MTL_ZOFSTREAM()
{
    m_buffer.close();
}

void MTL_ZOFSTREAM::open(const std::string& path, std::ios::openmode mode, const u8 (&key)[MTL_ZKEY_SIZE])
{
    if (m_buffer.open(path, mode, key))
        clear();
    else
        setstate(std::ios::failbit);
}

bool MTL_ZOFSTREAM::is_open() const
{
    return m_buffer.is_open();
}

void MTL_ZOFSTREAM::close()
{
    // Closing with no file open counts as success and leaves the state alone.
    if (!m_buffer.close())
        setstate(std::ios::failbit);
}
