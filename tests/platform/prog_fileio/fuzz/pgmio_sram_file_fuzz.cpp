// libFuzzer target: SRAM bitstream files. Every input is read whole or refused with
// a reason. The input is tried as it is and with its file CRC appended, so that the
// fuzzer reaches past the CRC.
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_sram_file_reader.h"
#include "prog_fileio/pgmio_sram_file_writer.h"

#include <cstdint>
#include <cstdlib>

namespace {

void try_file(const std::vector<u8>& file)
{
    PGMIO_SRAM_IMAGE image;
    std::string error;
    if (!PGMIO_SRAM_FILE_READER::parse(file.data(), file.size(), image, error)) {
        if (error.empty())
            std::abort();  // a refusal says why
        return;
    }
    // An accepted image holds its whole payload, and the file it makes reads back
    // to the same header fields. (The reader tolerates non-zero reserved bytes, name
    // padding and pad bits, which the writer clears, so the bytes may differ.)
    if (image.payload.size() != (static_cast<std::size_t>(image.n_bits) + 7) / 8)
        std::abort();
    const std::vector<u8> again = PGMIO_SRAM_FILE_WRITER::serialize(image);
    PGMIO_SRAM_IMAGE back;
    if (!PGMIO_SRAM_FILE_READER::parse(again.data(), again.size(), back, error) || back.n_bits != image.n_bits ||
        back.image_crc != image.image_crc || back.family != image.family || back.idcode != image.idcode)
        std::abort();
    PGMIO_BITFIELD bitfield;
    image.store_in(bitfield);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::vector<u8> file(data, data + size);
    try_file(file);
    const u32 crc = pgmio_sram_crc32(data, size);
    for (int k = 0; k < 4; ++k)
        file.push_back(static_cast<u8>(crc >> (8 * k)));
    try_file(file);
    return 0;
}
