// A bitstream file used as it is, with no framing of ours around it.
#include "prog_fileio/pgm_bitstream_f2p.h"

#include "prog_fileio/pgmio_programming_file.h"

std::unique_ptr<PGMIO_BIT_VECTOR> PGMIO_F2P::create_bv_from_file(const std::string& path)
{
    std::vector<u8> bytes;
    if (path.empty() || !PGMIO_PROGRAMMING_FILE::read_file_bytes(FIO_PATH(path), bytes) || bytes.empty() ||
        bytes.size() > 0xFFFFFFFFull / 8)
        return nullptr;
    auto vector = std::make_unique<PGMIO_BIT_VECTOR>(static_cast<u32>(bytes.size() * 8));
    vector->put_bits(0, bytes.data(), bytes.size() * 8);
    return vector;
}
