/*
 * Reads and writes a flash image as a 40-byte header, the data and a CRC-32 of the data, with
 * numbers stored low byte first whatever the host. The reader checks the header, then the file
 * size against it, then the CRC, and fills the caller's image only when all hold, so a refused
 * file leaves the image as it was. Writer and reader share the constants and the get/put helpers,
 * and a layout change must be made in both.
 */
#include "prog_softcpu/lumo2_flash_image.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fmt/format.h>

namespace {

constexpr char TAG[8] = {'D', 'O', 'R', 'V', 'U', 'F', 'P', 'I'};
constexpr u32 VERSION = 1;
// Tag at 0, version at 8, kind at 12, flash ID at 16, a reserved word at 20, start address at 24
// and data length at 32.
constexpr u64 HEADER_BYTES = 40;
constexpr u64 CRC_BYTES = 4;

// The bytes are widened before the shift: a plain u8 becomes a signed int, which a top byte of
// 0x80 or more would overflow at << 24.
u32 get32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u64 get64(const u8* p) { return u64(get32(p)) | u64(get32(p + 4)) << 32; }
void put32(u8* p, u32 v)
{
    // 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}
void put64(u8* p, u64 v)
{
    put32(p, static_cast<u32>(v));
    put32(p + 4, static_cast<u32>(v >> 32));
}

struct FILE_CLOSER {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

u32 lumo2_crc32(const u8* data, u64 n)
{
    // Built once, at the first call; C++ makes the setup of a local static thread-safe.
    static const auto table = [] {
        std::array<u32, 256> t{};
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            // Each entry is the remainder of one byte after eight single-bit steps, so the loop
            // below can take a whole byte at a time.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones makes leading zero bytes count. With the final inversion, no data
    // gives 0 and the text "123456789" gives 0xCBF43926.
    u32 crc = 0xFFFFFFFFu;
    for (u64 i = 0; i < n; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool lumo2_read_flash_image(const std::string& path, LUMO2_FLASH_IMAGE* image, std::string* error)
{
    std::unique_ptr<std::FILE, FILE_CLOSER> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        *error = fmt::format("can't open the file ({})", std::strerror(errno));
        return false;
    }
    u8 header[HEADER_BYTES];
    if (std::fread(header, 1, HEADER_BYTES, f.get()) != HEADER_BYTES) {
        *error = "the file is shorter than its header";
        return false;
    }
    if (std::memcmp(header, TAG, sizeof TAG) != 0) {
        *error = "the file is not a flash image (tag)";
        return false;
    }
    if (get32(header + 8) != VERSION) {
        *error = fmt::format("format version {} is not known", get32(header + 8));
        return false;
    }
    const u32 kind = get32(header + 12);
    if (kind != u32(LUMO2_FLASH_KIND::CFI) && kind != u32(LUMO2_FLASH_KIND::SPI)) {
        *error = fmt::format("flash kind {} is not known", kind);
        return false;
    }
    if (get32(header + 20) != 0) {
        *error = "reserved word is not 0";
        return false;
    }
    const u64 start = get64(header + 24), length = get64(header + 32);
    if (length == 0) {
        *error = "the data length is 0";
        return false;
    }
    // An unsigned sum smaller than one of its terms has wrapped around.
    if (start + length < start) {
        *error = "the range runs past the end of the address space";
        return false;
    }
    if (std::fseek(f.get(), 0, SEEK_END) != 0) {
        *error = "can't read the file";
        return false;
    }
    const long size = std::ftell(f.get());
    // The size must match exactly, so cut-off files and trailing bytes are both refused. The cap
    // on the length also catches a wrapped sum: a length of 2^64 - 4 would ask for 40 bytes and
    // match a file that is a bare header.
    if (size < 0 || u64(size) != HEADER_BYTES + length + CRC_BYTES || length > (u64(1) << 40)) {
        *error = fmt::format("the file has {} bytes, its header asks for {}", size, HEADER_BYTES + length + CRC_BYTES);
        return false;
    }
    // Allocated only now, when the length is known to agree with the real file size.
    std::vector<u8> data(length);
    u8 crc[CRC_BYTES];
    if (std::fseek(f.get(), static_cast<long>(HEADER_BYTES), SEEK_SET) != 0 ||
        std::fread(data.data(), 1, length, f.get()) != length || std::fread(crc, 1, CRC_BYTES, f.get()) != CRC_BYTES) {
        *error = "can't read the file";
        return false;
    }
    if (lumo2_crc32(data.data(), length) != get32(crc)) {
        *error = "the CRC of the data does not hold";
        return false;
    }
    image->kind = static_cast<LUMO2_FLASH_KIND>(kind);
    image->flash_id = get32(header + 16);
    image->start_address = start;
    image->data = std::move(data);
    return true;
}

bool lumo2_write_flash_image(const std::string& path, const LUMO2_FLASH_IMAGE& image, std::string* error)
{
    // The reader refuses a length of 0, so such a file is not written.
    if (image.data.empty()) {
        *error = "no data";
        return false;
    }
    // Zeroed first, which also sets the reserved word at 20 that the reader wants to be 0.
    u8 header[HEADER_BYTES] = {};
    std::memcpy(header, TAG, sizeof TAG);
    put32(header + 8, VERSION);
    put32(header + 12, static_cast<u32>(image.kind));
    put32(header + 16, image.flash_id);
    put64(header + 24, image.start_address);
    put64(header + 32, image.data.size());
    u8 crc[CRC_BYTES];
    put32(crc, lumo2_crc32(image.data.data(), image.data.size()));
    std::unique_ptr<std::FILE, FILE_CLOSER> f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        *error = fmt::format("can't create the file ({})", std::strerror(errno));
        return false;
    }
    // The flush brings out write errors still held in the buffer; the result of the later fclose
    // is not looked at.
    if (std::fwrite(header, 1, HEADER_BYTES, f.get()) != HEADER_BYTES ||
        std::fwrite(image.data.data(), 1, image.data.size(), f.get()) != image.data.size() ||
        std::fwrite(crc, 1, CRC_BYTES, f.get()) != CRC_BYTES || std::fflush(f.get()) != 0) {
        *error = "can't write the file";
        return false;
    }
    return true;
}
