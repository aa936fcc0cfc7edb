/*
 * Stands between the engine and the certificate format: incoming files are parsed and checked
 * against a device, and a body read from a device is checked and rewritten as a file. The format's
 * rules stay in PGMIO_COMPACT_CERT; failures come back as false with an optional reason.
 */
#include "prog_fileio/pgmio_compact_cert_writer.h"

#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_compact_cert.h"

namespace {
// The constant false lets a caller set the reason and return in one statement; a null error drops
// the text.
bool failed(std::string* error, std::string reason)
{
    if (error != nullptr)
        *error = std::move(reason);
    return false;
}
}  // namespace

bool PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(const PGM_DEVICE* device, const u8* data, u64 size,
                                                             std::string* error)
{
    if (device == nullptr)
        return failed(error, "no device");
    PGMIO_COMPACT_CERT cert;
    std::string why;
    if (!PGMIO_COMPACT_CERT::parse(data, size, cert, why) ||
        !cert.check_key_chain(device->jtag_info().first_idcode(), why))
        return failed(error, why);
    return true;
}

u32 PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(const u8* data, u64 size)
{
    PGMIO_COMPACT_CERT cert;
    std::string why;
    // A whole certificate whose type field is 0 gives the same result as unreadable data.
    return PGMIO_COMPACT_CERT::parse(data, size, cert, why) ? cert.type : 0;
}

bool PGMIO_COMPACT_CERT_WRITER::create_compact_cert(const std::string& path, const PGMIO_COMPACT_CERT_INFO& info,
                                                    const std::vector<std::vector<u32>>& packets, std::string* error)
{
    if (packets.empty())
        return failed(error, "the device gave no compact certificate");
    PGMIO_COMPACT_CERT cert;
    std::string why;
    if (!PGMIO_COMPACT_CERT::parse_body(packets.front(), cert, why))
        return failed(error, "the device's compact certificate is malformed: " + why);
    // An info type of 0 accepts whatever type the device gave.
    if (info.type != 0 && cert.type != info.type)
        return failed(error, "the device gave a compact certificate of type " + std::to_string(cert.type) +
                                 ", not " + std::to_string(info.type));
    // The packet is a bare body, so the file is rebuilt from the parsed certificate, which adds
    // magic and version. Writing comes last, so a refused certificate never reaches the output
    // path.
    const std::vector<u8> bytes = cert.to_bytes();
    if (!PGMIO_F2P::create_output_file(path, bytes.data(), bytes.size()))
        return failed(error, "cannot write " + path);
    return true;
}
