/*
 * Checks PUF and wrapped-key files by parsing them and dropping the parsed words, and builds the
 * compact certificate that names a device by its ID code.
 */
#include "prog_algolib/pgmalgo_puf_info.h"

#include "prog_fileio/pgmio_compact_cert.h"
#include "prog_fileio/pgmio_puf_file.h"
#include "prog_fileio/pgmio_wkey_file.h"

#include <vector>

bool PGMALGO_PUF_INFO::check_puf_content(const u8* data, u64 size, std::string* why)
{
    std::vector<u32> record;
    return PGMIO_PUF_FILE::parse(data, size, record, nullptr, why);
}

bool PGMALGO_PUF_INFO::check_wkey_content(const u8* data, u64 size, std::string* why)
{
    std::vector<u32> words;
    return PGMIO_WKEY_FILE::parse(data, size, words, why);
}

std::vector<u8> PGMALGO_PUF_INFO::generate_compact_cert_data(u32 device_idcode)
{
    PGMIO_COMPACT_CERT cert;
    cert.type = WRAPPED_KEY_CERT_TYPE;
    cert.subtype = WRAPPED_KEY_CERT_SUBTYPE;
    PGMIO_COMPACT_CERT::KEY root;
    root.owner = device_idcode;
    // Byte k takes the ID code's byte k % 4, lowest first: 0x12345678 gives 78 56 34 12, then
    // repeats.
    for (std::size_t k = 0; k < root.key.size(); ++k)
        root.key[k] = static_cast<u8>(device_idcode >> (8 * (k % 4)));
    cert.keys.push_back(root);
    return cert.to_bytes();
}
