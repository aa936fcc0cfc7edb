#include "prog_fileio/pgmio_programming_file.h"

#include <boost/crc.hpp>

#include <cstring>
#include <fstream>

namespace {

constexpr char MAGIC[8] = {'D', 'O', 'R', 'V', 'P', 'G', 'F', '1'};

u32 crc32_of(const u8* data, std::size_t size)
{
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

class WRITER {
public:
    void bytes(const void* p, std::size_t n)
    {
        if (n == 0)
            return;
        const u8* b = static_cast<const u8*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    void u32le(u32 v)
    {
        for (int k = 0; k < 4; ++k)
            m_out.push_back(static_cast<u8>(v >> (8 * k)));
    }
    void u64le(u64 v)
    {
        for (int k = 0; k < 8; ++k)
            m_out.push_back(static_cast<u8>(v >> (8 * k)));
    }
    void string(const std::string& s)
    {
        u32le(static_cast<u32>(s.size()));
        bytes(s.data(), s.size());
    }
    std::vector<u8>& out() { return m_out; }

private:
    std::vector<u8> m_out;
};

// Reads from a bounded buffer; every read checks what is left, so a truncated or
// forged file can neither read past the end nor make a huge allocation.
class READER {
public:
    READER(const u8* data, std::size_t size) : m_data(data), m_size(size) {}

    bool bytes(void* p, std::size_t n)
    {
        if (n > left())
            return false;
        if (n == 0)
            return true;
        std::memcpy(p, m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    bool u32le(u32& v)
    {
        u8 b[4];
        if (!bytes(b, 4))
            return false;
        v = static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
            static_cast<u32>(b[3]) << 24;
        return true;
    }
    bool u64le(u64& v)
    {
        u32 lo = 0, hi = 0;
        if (!u32le(lo) || !u32le(hi))
            return false;
        v = static_cast<u64>(hi) << 32 | lo;
        return true;
    }
    bool string(std::string& s)
    {
        u32 n = 0;
        if (!u32le(n) || n > PGMIO_PROGRAMMING_FILE::MAX_STRING || n > left())
            return false;
        s.assign(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return true;
    }
    std::size_t left() const { return m_size - m_pos; }

private:
    const u8* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

std::vector<u8> sized(std::vector<u8> bytes, u64 n_bits)
{
    bytes.resize(static_cast<std::size_t>((n_bits + 7) / 8), 0);
    if (n_bits % 8 != 0)
        bytes.back() &= static_cast<u8>((1u << (n_bits % 8)) - 1);
    return bytes;
}

}  // namespace

void PGMIO_PROGRAMMING_FILE::set_device_data(std::vector<u8> bytes, u64 n_bits)
{
    SECTION s;
    s.kind = SECTION_DEVICE;
    s.n_bits = n_bits;
    s.bytes = sized(std::move(bytes), n_bits);
    sections.push_back(std::move(s));
}

void PGMIO_PROGRAMMING_FILE::add_flash_section(std::string flash_device, u32 mask, std::vector<u8> bytes, u64 n_bits)
{
    SECTION s;
    s.kind = SECTION_FLASH;
    s.device_name = std::move(flash_device);
    s.operation_mask = mask;
    s.n_bits = n_bits;
    s.bytes = sized(std::move(bytes), n_bits);
    sections.push_back(std::move(s));
}

std::vector<u8> PGMIO_PROGRAMMING_FILE::to_bytes() const
{
    WRITER w;
    w.bytes(MAGIC, sizeof MAGIC);
    w.u32le(FORMAT_VERSION);
    w.string(device_name);
    w.u32le(operation_mask);
    w.u32le(static_cast<u32>(options.size()));
    for (const auto& [key, value] : options) {
        w.string(key);
        w.u32le(value);
    }
    w.u32le(static_cast<u32>(sections.size()));
    for (const auto& s : sections) {
        w.u32le(s.kind);
        w.string(s.device_name);
        w.u32le(s.operation_mask);
        w.u64le(s.n_bits);
        const std::vector<u8> data = sized(s.bytes, s.n_bits);
        w.bytes(data.data(), data.size());
    }
    const u32 crc = crc32_of(w.out().data(), w.out().size());
    w.u32le(crc);
    return std::move(w.out());
}

bool PGMIO_PROGRAMMING_FILE::from_bytes(const u8* data, std::size_t size, PGMIO_PROGRAMMING_FILE& out,
                                        std::string& error)
{
    out = PGMIO_PROGRAMMING_FILE();
    if (data == nullptr || size < sizeof MAGIC + 4 || std::memcmp(data, MAGIC, sizeof MAGIC) != 0) {
        error = "not a programming file";
        return false;
    }
    const std::size_t body = size - 4;
    READER crc_reader(data + body, 4);
    u32 stored_crc = 0;
    crc_reader.u32le(stored_crc);
    if (crc32_of(data, body) != stored_crc) {
        error = "checksum error";
        return false;
    }

    READER r(data + sizeof MAGIC, body - sizeof MAGIC);
    u32 version = 0;
    if (!r.u32le(version)) {
        error = "truncated header";
        return false;
    }
    if (version != FORMAT_VERSION) {
        error = "unsupported format version " + std::to_string(version);
        return false;
    }
    u32 n_options = 0;
    if (!r.string(out.device_name) || !r.u32le(out.operation_mask) || !r.u32le(n_options)) {
        error = "truncated header";
        return false;
    }
    if (n_options > MAX_OPTIONS) {
        error = "too many options";
        return false;
    }
    for (u32 i = 0; i < n_options; ++i) {
        std::string key;
        u32 value = 0;
        if (!r.string(key) || !r.u32le(value)) {
            error = "truncated options";
            return false;
        }
        out.options[key] = value;
    }
    u32 n_sections = 0;
    if (!r.u32le(n_sections)) {
        error = "truncated header";
        return false;
    }
    if (n_sections > MAX_SECTIONS) {
        error = "too many sections";
        return false;
    }
    u32 n_device_sections = 0;
    for (u32 i = 0; i < n_sections; ++i) {
        SECTION s;
        if (!r.u32le(s.kind) || !r.string(s.device_name) || !r.u32le(s.operation_mask) || !r.u64le(s.n_bits)) {
            error = "truncated section " + std::to_string(i);
            return false;
        }
        if (s.kind != SECTION_DEVICE && s.kind != SECTION_FLASH) {
            error = "section " + std::to_string(i) + " has unknown kind " + std::to_string(s.kind);
            return false;
        }
        if (s.kind == SECTION_DEVICE && ++n_device_sections > 1) {
            error = "more than one device section";
            return false;
        }
        const u64 n_bytes = s.n_bits / 8 + (s.n_bits % 8 != 0 ? 1 : 0);
        if (n_bytes > r.left()) {
            error = "truncated section " + std::to_string(i);
            return false;
        }
        s.bytes.resize(static_cast<std::size_t>(n_bytes));
        r.bytes(s.bytes.data(), s.bytes.size());
        s.bytes = sized(std::move(s.bytes), s.n_bits);
        out.sections.push_back(std::move(s));
    }
    if (r.left() != 0) {
        error = "unexpected data after the last section";
        return false;
    }
    return true;
}

bool PGMIO_PROGRAMMING_FILE::write(const FIO_PATH& path, std::string* error) const
{
    const std::vector<u8> data = to_bytes();
    std::ofstream f(path.text(), std::ios::binary | std::ios::trunc);
    if (f)
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) {
        if (error)
            *error = "can't write " + path.text();
        return false;
    }
    return true;
}

bool PGMIO_PROGRAMMING_FILE::read_file_bytes(const FIO_PATH& path, std::vector<u8>& out)
{
    out.clear();
    std::ifstream f(path.text(), std::ios::binary | std::ios::ate);
    if (!f)
        return false;
    const std::streamoff size = f.tellg();
    if (size < 0)
        return false;
    out.resize(static_cast<std::size_t>(size));
    f.seekg(0);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(out.data()), size));
}

bool PGMIO_PROGRAMMING_FILE::read(const FIO_PATH& path, PGMIO_PROGRAMMING_FILE& out, std::string& error)
{
    out = PGMIO_PROGRAMMING_FILE();
    std::vector<u8> data;
    if (!read_file_bytes(path, data)) {
        error = "can't read file";
        return false;
    }
    return from_bytes(data.data(), data.size(), out, error);
}

bool PGMIO_PROGRAMMING_FILE::has_magic(const FIO_PATH& path)
{
    std::ifstream f(path.text(), std::ios::binary);
    char head[sizeof MAGIC] = {};
    return f.read(head, sizeof head) && std::memcmp(head, MAGIC, sizeof MAGIC) == 0;
}
