/*
 * Converts a device image into a programming file in the temporary directory, and builds such
 * images from their parts. A conversion loads the whole image, walks its fields in order with a
 * bounds-checked reader and compares the CRC before anything is written to disk. The checked
 * fields then fill a programming-file object, which writes itself out. Each refusal posts a
 * message and returns false with the caller's output path left as it was.
 */
#include "prog_fileio/pgmio_pof_image_writer.h"

#include "base_files/fio_file_system.h"
#include "base_messages/msg_base.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_image.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

constexpr char MAGIC[8] = {'D', 'O', 'R', 'V', 'P', 'G', 'I', '1'};
constexpr u32 EPGM_IMAGE_INVALID = 213111;
constexpr u32 EPGM_IMAGE_WRITE_FAILED = 213112;
constexpr u64 MAX_BITS = 0xFFFFFFFFull;

// A new empty file in the temporary directory; "" when none can be made.
std::string make_temp_file()
{
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "DORVPGI_XXXXXX.pgf").string();
    if (ec)
        return {};
    // The 4 is the length of ".pgf", which mkstemps must skip to find the six X's it replaces. The
    // file is created here, which claims the name; the path alone is kept.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0)
        return {};
    ::close(fd);
    return pattern;
}

template <typename... Args>
void post_error(u32 id, const char* literal, const Args&... args)
{
    MSG_E message;
    message.fill_args(literal, args...);
    message.set_id(id);
    message.post();
}

void put_u32(std::vector<u8>& out, u32 v)
{
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(v >> (8 * i)));
}

void put_u64(std::vector<u8>& out, u64 v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<u8>(v >> (8 * i)));
}

// Reads fields front to back; any read past the end fails the whole parse.
class READER {
public:
    // Keeps a reference, and take hands out pointers into the same vector, so it must outlive the
    // reader and not be resized meanwhile.
    READER(const std::vector<u8>& bytes) : m_bytes(bytes) {}
    bool take(std::size_t n, const u8*& at)
    {
        // m_pos never passes the size, so the subtraction can't wrap; adding n to m_pos instead
        // could.
        if (n > m_bytes.size() - m_pos)
            return false;
        at = m_bytes.data() + m_pos;
        m_pos += n;
        return true;
    }
    bool u32_(u32& v)
    {
        const u8* at = nullptr;
        if (!take(4, at))
            return false;
        v = 0;
        // Starts from the last byte, the most significant: 01 02 00 00 gives 0x0201, or 513.
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | at[i];
        return true;
    }
    bool u64_(u64& v)
    {
        const u8* at = nullptr;
        if (!take(8, at))
            return false;
        v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | at[i];
        return true;
    }
    std::size_t position() const { return m_pos; }

private:
    const std::vector<u8>& m_bytes;
    std::size_t m_pos = 0;
};

}  // namespace

bool PGMIO_POF_IMAGE_WRITER::is_pof_image(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[sizeof(MAGIC)] = {};
    // A file shorter than the magic fails the read and so gives false.
    return in.read(head, sizeof(head)) && std::memcmp(head, MAGIC, sizeof(MAGIC)) == 0;
}

std::vector<u8> PGMIO_POF_IMAGE_WRITER::make_image(const std::string& device_name, u32 operation_mask,
                                                   const std::vector<u8>& data, u64 n_bits)
{
    std::vector<u8> out(MAGIC, MAGIC + sizeof(MAGIC));
    put_u32(out, static_cast<u32>(device_name.size()));
    out.insert(out.end(), device_name.begin(), device_name.end());
    put_u32(out, operation_mask);
    put_u64(out, n_bits);
    std::vector<u8> bytes = data;
    // Pads with zeros or cuts to the bytes the bit count needs: 9 bits take 2 bytes.
    bytes.resize((n_bits + 7) / 8, 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
    // The CRC is worked out before put_u32 appends it, so it covers just the bytes ahead of it.
    put_u32(out, pgmio_sram_crc32(out.data(), out.size()));
    return out;
}

bool PGMIO_POF_IMAGE_WRITER::write_pof_image(const std::string& path, std::string& new_path)
{
    std::vector<u8> bytes;
    if (!PGMIO_PROGRAMMING_FILE::read_file_bytes(FIO_PATH(path), bytes)) {
        post_error(EPGM_IMAGE_INVALID, "Programming-file image %1!s! is not valid: %2!s!/EPGM_IMAGE_INVALID", path,
                   std::string("the file can't be read"));
        return false;
    }
    const auto invalid = [&](const std::string& why) {
        post_error(EPGM_IMAGE_INVALID, "Programming-file image %1!s! is not valid: %2!s!/EPGM_IMAGE_INVALID", path,
                   why);
        return false;
    };
    READER r(bytes);
    const u8* at = nullptr;
    if (!r.take(sizeof(MAGIC), at) || std::memcmp(at, MAGIC, sizeof(MAGIC)) != 0)
        return invalid("no image magic");
    u32 name_length = 0;
    // The length is checked against its limits before take uses it; later conditions rely on the
    // earlier ones holding.
    if (!r.u32_(name_length) || name_length == 0 || name_length > MAX_NAME || !r.take(name_length, at))
        return invalid("bad device name");
    const std::string device_name(reinterpret_cast<const char*>(at), name_length);
    u32 operation_mask = 0;
    u64 n_bits = 0;
    if (!r.u32_(operation_mask) || !r.u64_(n_bits))
        return invalid("truncated header");
    // Must come before the rounding below: with this limit n_bits + 7 can't wrap and the data stay
    // within 512 MiB.
    if (n_bits == 0 || n_bits > MAX_BITS)
        return invalid("bad bit count");
    const std::size_t n_bytes = static_cast<std::size_t>((n_bits + 7) / 8);
    const u8* data = nullptr;
    if (!r.take(n_bytes, data))
        return invalid("truncated data");
    // The offset of the CRC is also the number of bytes it covers.
    const std::size_t crc_at = r.position();
    u32 crc = 0;
    if (!r.u32_(crc))
        return invalid("truncated data");
    if (r.position() != bytes.size())
        return invalid("bytes after the CRC");
    if (crc != pgmio_sram_crc32(bytes.data(), crc_at))
        return invalid("CRC mismatch");

    PGMIO_PROGRAMMING_FILE file;
    file.device_name = device_name;
    file.operation_mask = operation_mask;
    file.set_device_data(std::vector<u8>(data, data + n_bytes), n_bits);
    const std::string target = make_temp_file();
    if (target.empty() || !file.write(FIO_PATH(target))) {
        // A failed write still leaves the file that make_temp_file created, so it is removed here.
        if (!target.empty())
            FIO_FILE_SYSTEM::remove_if_exists(FIO_PATH(target));
        post_error(EPGM_IMAGE_WRITE_FAILED, "Can't write programming file %1!s!/EPGM_IMAGE_WRITE_FAILED",
                   target.empty() ? std::string("in the temporary directory") : target);
        return false;
    }
    new_path = target;
    return true;
}
