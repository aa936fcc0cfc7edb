/*
 * Assembles the record's bytes into words, has PGMIO_PUF_FILE build the file image, and writes it
 * unless that image is empty.
 */
#include "prog_fileio/pgmio_compact_cert_writer.h"

#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgmio_puf_file.h"

#include <vector>

bool PGMIO_COMPACT_CERT_WRITER::create_puf(const std::string& path, const u8* data, u64 size, bool family_51)
{
    if (data == nullptr || size % 4 != 0)
        return false;
    std::vector<u32> record(size / 4);
    // Each byte is widened to u32 before shifting, because a promoted int could overflow at << 24.
    for (u64 i = 0; i < record.size(); ++i)
        record[i] = u32{data[4 * i]} | u32{data[4 * i + 1]} << 8 | u32{data[4 * i + 2]} << 16 |
                    u32{data[4 * i + 3]} << 24;
    const std::vector<u8> file = PGMIO_PUF_FILE::make(record, family_51 ? PGMIO_PUF_FILE::FLAG_FAMILY_51 : 0);
    return !file.empty() && PGMIO_F2P::create_output_file(path, file.data(), file.size());
}
