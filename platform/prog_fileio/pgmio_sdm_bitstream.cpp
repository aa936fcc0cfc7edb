/*
 * Builds, serialises and parses a configuration stream of one or two sections, each with its own
 * header and CRC. All words are little-endian, and section data is zero-padded to a multiple of
 * four bytes. Writing goes through to_bytes and reading through from_bytes, so files and in-memory
 * streams share one layout. Parsing fills a local stream and hands it over only when the whole
 * input has been accepted.
 */
#include "prog_fileio/pgmio_sdm_bitstream.h"

#include "prog_fileio/pgmio_programming_file.h"

#include <boost/crc.hpp>

#include <cstdio>

namespace {
constexpr std::size_t HEADER_BYTES = 20;
constexpr std::size_t SECTION_HEADER_BYTES = 20;

u32 crc32_of(const u8* p, std::size_t n)
{
    boost::crc_32_type crc;
    crc.process_bytes(p, n);
    return crc.checksum();
}

void put32(std::vector<u8>& out, u32 v)
{
    for (u32 b = 0; b < 4; ++b)
        out.push_back(static_cast<u8>(v >> (8 * b)));
}

u32 get32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
}  // namespace

PGMIO_SDM_BITSTREAM PGMIO_SDM_BITSTREAM::make(u32 idcode, u32 subdevice_id, u64 firmware_bytes, u64 fabric_bytes,
                                              u8 seed, u32 design_flags)
{
    PGMIO_SDM_BITSTREAM stream;
    stream.design_flags = design_flags;
    // A zero state would make the shifts below yield zeros forever. No u8 seed gives one; seed 0
    // starts from the first constant.
    u32 x = 0x2545F491u ^ (u32{seed} * 0x9E3779B9u);
    // The state is captured by reference, so the fabric continues the firmware's sequence instead
    // of repeating it. The firmware must therefore be filled first to get the same bytes for a
    // seed.
    auto fill = [&](u64 n) {
        std::vector<u8> bytes(n);
        for (u8& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<u8>(x);
        }
        return bytes;
    };
    stream.sections.push_back({SECTION_FIRMWARE, idcode, subdevice_id, fill(firmware_bytes)});
    if (fabric_bytes > 0)
        stream.sections.push_back({SECTION_FABRIC, idcode, subdevice_id, fill(fabric_bytes)});
    return stream;
}

std::vector<u8> PGMIO_SDM_BITSTREAM::to_bytes() const
{
    std::vector<u8> out;
    put32(out, MAGIC);
    put32(out, VERSION);
    put32(out, design_flags);
    put32(out, static_cast<u32>(sections.size()));
    // At this point out holds just the four words above, so this CRC covers 16 bytes, the range
    // from_bytes checks.
    put32(out, crc32_of(out.data(), out.size()));
    for (const SECTION& s : sections) {
        put32(out, s.kind);
        put32(out, s.target_id);
        put32(out, s.subdevice_id);
        // The length and CRC describe the data without its padding.
        put32(out, static_cast<u32>(s.data.size()));
        put32(out, crc32_of(s.data.data(), s.data.size()));
        out.insert(out.end(), s.data.begin(), s.data.end());
        // Both headers are multiples of four bytes, so aligning the total size also aligns the
        // section's data: 5 data bytes are followed by 3 zeros.
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
    return out;
}

bool PGMIO_SDM_BITSTREAM::from_bytes(const u8* data, std::size_t size, PGMIO_SDM_BITSTREAM& out, std::string& error)
{
    if (data == nullptr || size < HEADER_BYTES) {
        error = "the stream is shorter than its header";
        return false;
    }
    if (get32(data) != MAGIC || get32(data + 4) != VERSION) {
        error = "not an SDM configuration stream";
        return false;
    }
    if (crc32_of(data, 16) != get32(data + 16)) {
        error = "the stream header fails its CRC";
        return false;
    }
    const u32 n = get32(data + 12);
    if (n == 0 || n > MAX_SECTIONS) {
        error = "the stream holds " + std::to_string(n) + " sections (1 or 2)";
        return false;
    }
    PGMIO_SDM_BITSTREAM stream;
    stream.design_flags = get32(data + 8);
    std::size_t at = HEADER_BYTES;
    for (u32 i = 0; i < n; ++i) {
        // at never exceeds size, so the subtraction can't wrap. Both truncation tests keep it that
        // way by comparing with what is left before at moves on.
        if (size - at < SECTION_HEADER_BYTES) {
            error = "section " + std::to_string(i) + " is truncated";
            return false;
        }
        SECTION s;
        s.kind = get32(data + at);
        s.target_id = get32(data + at + 4);
        s.subdevice_id = get32(data + at + 8);
        const u32 length = get32(data + at + 12);
        const u32 crc = get32(data + at + 16);
        // Widened before adding 3, so with a 64-bit size_t a length near the u32 limit doesn't
        // wrap to a small value.
        const std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
        at += SECTION_HEADER_BYTES;
        if (size - at < padded) {
            error = "section " + std::to_string(i) + " is truncated";
            return false;
        }
        // A partial section is accepted only as the sole section. Otherwise index 0 must be
        // firmware and index 1 fabric, so a lone fabric section is refused.
        const bool partial_alone = n == 1 && s.kind == SECTION_PARTIAL;
        if (!partial_alone && s.kind != (i == 0 ? SECTION_FIRMWARE : SECTION_FABRIC)) {
            error = "section " + std::to_string(i) + " is of kind " + std::to_string(s.kind) +
                    " (firmware first, then fabric)";
            return false;
        }
        if (crc32_of(data + at, length) != crc) {
            error = "section " + std::to_string(i) + " fails its CRC";
            return false;
        }
        s.data.assign(data + at, data + at + length);
        // Steps over the padding too, so that at lands on the next section header or, after the
        // last section, exactly on the end.
        at += padded;
        stream.sections.push_back(std::move(s));
    }
    if (at != size) {
        error = "bytes follow the last section";
        return false;
    }
    out = std::move(stream);
    return true;
}

u32 PGMIO_SDM_BITSTREAM::peek_subdevice_id(const u8* data, std::size_t size)
{
    // A light test of size and magic only, with no version or CRC check. A stream whose first
    // section has sub-device ID 0 gives the same result as bytes that are no stream.
    if (data == nullptr || size < HEADER_BYTES + SECTION_HEADER_BYTES || get32(data) != MAGIC)
        return 0;
    return get32(data + HEADER_BYTES + 8);
}

bool PGMIO_SDM_BITSTREAM::write(const FIO_PATH& path, std::string* error) const
{
    const std::vector<u8> bytes = to_bytes();
    FILE* f = std::fopen(path.text().c_str(), "wb");
    if (f == nullptr) {
        if (error != nullptr)
            *error = "cannot create " + path.text();
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts because buffered data may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

bool PGMIO_SDM_BITSTREAM::read(const FIO_PATH& path, PGMIO_SDM_BITSTREAM& out, std::string& error)
{
    std::vector<u8> bytes;
    if (!PGMIO_PROGRAMMING_FILE::read_file_bytes(path, bytes)) {
        error = "cannot be read";
        return false;
    }
    return from_bytes(bytes.data(), bytes.size(), out, error);
}
