/*
 * Turns the bytes of an SRAM bitstream file into an image, or refuses them with a reason. Both
 * ways in, parse() for memory and read() for a path, share parse_all_but_payload(), which checks
 * everything and fills the header fields. They differ in how the payload gets into the image:
 * parse() copies it, read() reuses the file's buffer. The overload for a bit field builds on the
 * path version and passes the finished image on.
 */
#include "prog_fileio/pgmio_sram_file_reader.h"

#include "prog_fileio/pgmio_bitfield.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

namespace {

// Fields are put together byte by byte, low byte first, so the result depends neither on the
// host's byte order nor on alignment.
u16 get_u16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 get_u32(const u8* p)
{
    // Each byte is widened before the shift; p[3] << 24 done in int would run into the sign bit
    // from 0x80 upwards.
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

}  // namespace

namespace {
// Everything of parse but the payload copy; `payload_bytes` tells how long it is.
bool parse_all_but_payload(const u8* data, std::size_t size, PGMIO_SRAM_IMAGE& image, std::size_t& payload_bytes,
                           std::string& error)
{
    // This bound, 64 + 4 = 68 bytes, is what allows the fixed header offsets below to be read
    // without further size tests.
    if (data == nullptr || size < PGMIO_SRAM_HEADER_SIZE + PGMIO_SRAM_TRAILER_SIZE) {
        error = fmt::format("file too short for an SRAM bitstream header ({} bytes)", size);
        return false;
    }
    if (get_u32(data) != PGMIO_SRAM_FILE_MAGIC) {
        error = "not an SRAM bitstream file (bad magic)";
        return false;
    }
    if (const u16 version = get_u16(data + 4); version != PGMIO_SRAM_FILE_VERSION) {
        error = fmt::format("unsupported SRAM bitstream format version {}", version);
        return false;
    }
    if (const u16 header = get_u16(data + 6); header != PGMIO_SRAM_HEADER_SIZE) {
        error = fmt::format("bad header size {} (expected {})", header, PGMIO_SRAM_HEADER_SIZE);
        return false;
    }
    const u32 n_bits = get_u32(data + 48);
    if (n_bits == 0) {
        error = "empty payload";
        return false;
    }
    // Bits round up to bytes, and the size must then match exactly: 12 bits need 2 payload bytes,
    // so the file must be 64 + 2 + 4 = 70 bytes. Widening n_bits first keeps the + 7 from wrapping
    // at 32 bits where size_t is 64 bits.
    payload_bytes = (static_cast<std::size_t>(n_bits) + 7) / 8;
    const std::size_t expected = PGMIO_SRAM_HEADER_SIZE + payload_bytes + PGMIO_SRAM_TRAILER_SIZE;
    if (size != expected) {
        error = fmt::format("file size {} bytes does not match a payload of {} bits ({} bytes expected)", size, n_bits,
                            expected);
        return false;
    }
    // The CRC covers header and payload but not its own four bytes, which start at `body`.
    const std::size_t body = size - PGMIO_SRAM_TRAILER_SIZE;
    const u32 stored = get_u32(data + body);
    const u32 computed = pgmio_sram_crc32(data, body);
    if (stored != computed) {
        error = fmt::format("file CRC mismatch: expected 0x{:08X}, found 0x{:08X}", stored, computed);
        return false;
    }
    // The image is written from here on, after the last check, so a refused file leaves it
    // unchanged. A name that fills its field with no terminator is taken at the full 32
    // characters.
    const char* name = reinterpret_cast<const char*>(data + 16);
    image.device_name.assign(name, std::find(name, name + PGMIO_SRAM_NAME_SIZE, '\0'));
    image.family = get_u32(data + 8);
    image.idcode = get_u32(data + 12);
    image.n_bits = n_bits;
    image.image_crc = get_u32(data + 52);
    return true;
}
}  // namespace

bool PGMIO_SRAM_FILE_READER::parse(const u8* data, std::size_t size, PGMIO_SRAM_IMAGE& image, std::string& error)
{
    std::size_t payload_bytes = 0;
    if (!parse_all_but_payload(data, size, image, payload_bytes, error))
        return false;
    image.payload.assign(data + PGMIO_SRAM_HEADER_SIZE, data + PGMIO_SRAM_HEADER_SIZE + payload_bytes);
    return true;
}

bool PGMIO_SRAM_FILE_READER::read(const std::string& path, PGMIO_SRAM_IMAGE& image, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    // tellg() gives -1 on failure, which must not reach the vector as a huge size. An empty file
    // gives an empty buffer, and the parser then refuses it as too short.
    std::vector<u8> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size < 0 || !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        error = "cannot read " + path;
        return false;
    }
    std::size_t payload_bytes = 0;
    if (!parse_all_but_payload(bytes.data(), bytes.size(), image, payload_bytes, error))
        return false;
    // The file's buffer becomes the payload: a large bitstream is not held twice.
    bytes.erase(bytes.begin(), bytes.begin() + PGMIO_SRAM_HEADER_SIZE);
    // With the header already erased the payload starts at index 0, so shrinking to its length
    // cuts off the CRC trailer.
    bytes.resize(payload_bytes);
    image.payload = std::move(bytes);
    return true;
}

bool PGMIO_SRAM_FILE_READER::read(const std::string& path, PGMIO_BITFIELD& bitfield, std::string& error)
{
    PGMIO_SRAM_IMAGE image;
    if (!read(path, image, error))
        return false;
    // The move picks the overload that hands the payload over. The bit field is not touched when
    // reading failed.
    std::move(image).store_in(bitfield);
    return true;
}

bool PGMIO_SRAM_FILE_READER::has_sram_extension(const std::string& path)
{
    const std::string ext = PGMIO_SRAM_FILE_EXTENSION;
    // Without this test, path.end() minus the extension's length would point before the start of a
    // shorter path.
    if (path.size() < ext.size())
        return false;
    return std::equal(ext.begin(), ext.end(), path.end() - static_cast<std::ptrdiff_t>(ext.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
}
