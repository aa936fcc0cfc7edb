/*
 * Lays an image out as the bytes of an SRAM bitstream file and writes them to disk. serialize()
 * builds the whole file in one zeroed buffer, with the CRC put in last because it covers what
 * comes before it; write() saves that buffer unchanged.
 */
#include "prog_fileio/pgmio_sram_file_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

void put_u16(std::vector<u8>& out, std::size_t at, u16 v)
{
    out[at] = static_cast<u8>(v);
    out[at + 1] = static_cast<u8>(v >> 8);
}

void put_u32(std::vector<u8>& out, std::size_t at, u32 v)
{
    // Low byte first, matching get_u32() in the reader. The buffer is not grown, so `at` + 4 must
    // lie within it.
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

std::vector<u8> PGMIO_SRAM_FILE_WRITER::serialize(const PGMIO_SRAM_IMAGE& image)
{
    const std::size_t payload_bytes = (static_cast<std::size_t>(image.n_bits) + 7) / 8;
    std::vector<u8> out(PGMIO_SRAM_HEADER_SIZE + payload_bytes + PGMIO_SRAM_TRAILER_SIZE, 0);
    put_u32(out, 0, PGMIO_SRAM_FILE_MAGIC);
    put_u16(out, 4, PGMIO_SRAM_FILE_VERSION);
    put_u16(out, 6, PGMIO_SRAM_HEADER_SIZE);
    put_u32(out, 8, image.family);
    put_u32(out, 12, image.idcode);
    // At most 31 characters are copied, so the zeroed 32-byte field keeps a terminator; longer
    // names are cut.
    const std::size_t name_len = std::min<std::size_t>(image.device_name.size(), PGMIO_SRAM_NAME_SIZE - 1);
    std::memcpy(&out[16], image.device_name.data(), name_len);
    put_u32(out, 48, image.n_bits);
    put_u32(out, 52, image.image_crc);
    // A payload shorter than n_bits calls for leaves zeros behind it, and a longer one is cut.
    std::copy_n(image.payload.begin(), std::min(payload_bytes, image.payload.size()),
                out.begin() + PGMIO_SRAM_HEADER_SIZE);
    // Clears the bits past n_bits in the last byte: for 12 bits the mask is (1 << 4) - 1 = 0x0F.
    if (image.n_bits % 8 != 0)
        out[PGMIO_SRAM_HEADER_SIZE + payload_bytes - 1] &= static_cast<u8>((1u << (image.n_bits % 8)) - 1);
    const std::size_t body = out.size() - PGMIO_SRAM_TRAILER_SIZE;
    put_u32(out, body, pgmio_sram_crc32(out.data(), body));
    return out;
}

bool PGMIO_SRAM_FILE_WRITER::write(const std::string& path, const PGMIO_SRAM_IMAGE& image, std::string& error)
{
    const std::vector<u8> bytes = serialize(image);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = "cannot create " + path;
        return false;
    }
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}
