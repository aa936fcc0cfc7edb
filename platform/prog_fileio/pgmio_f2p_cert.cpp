// The output files of a device's certificates and information: our certificate file,
// the device-information file and plain text.
#include "prog_fileio/pgm_bitstream_f2p.h"

#include "prog_fileio/pgmio_cert_file.h"
#include "prog_fileio/pgmio_device_info_file.h"

// Both word lists must be non-empty and, like the title, within PGMIO_CERT_FILE's limits. Anything
// else returns false before output starts.
bool PGMIO_F2P::create_cert(const std::string& path, const std::vector<u32>& uid, const std::vector<u32>& challenge,
                            u32 flags, const std::string& title)
{
    if (uid.empty() || challenge.empty() || uid.size() > PGMIO_CERT_FILE::MAX_WORDS ||
        challenge.size() > PGMIO_CERT_FILE::MAX_WORDS || title.size() > PGMIO_CERT_FILE::MAX_TITLE_BYTES)
        return false;
    PGMIO_CERT_FILE cert;
    cert.flags = flags;
    cert.title = title;
    cert.uid = uid;
    cert.challenge = challenge;
    const std::vector<u8> bytes = cert.to_bytes();
    return create_output_file(path, bytes.data(), bytes.size());
}

// Applies the limits that PGMIO_DEVICE_INFO_FILE::parse enforces and to_bytes does not, so what is
// written can be parsed again. An empty packet is accepted, an empty list is not. One packet that
// is too long refuses the whole list before the output file is created.
bool PGMIO_F2P::create_device_information_file(const std::string& path, const std::vector<std::vector<u32>>& packets)
{
    if (packets.empty() || packets.size() > PGMIO_DEVICE_INFO_FILE::MAX_PACKETS)
        return false;
    PGMIO_DEVICE_INFO_FILE file;
    for (const std::vector<u32>& packet : packets) {
        if (packet.size() > PGMIO_DEVICE_INFO_FILE::MAX_PACKET_WORDS)
            return false;
        file.packets.push_back(packet);
    }
    const std::vector<u8> bytes = file.to_bytes();
    return create_output_file(path, bytes.data(), bytes.size());
}

bool PGMIO_F2P::create_output_text_file(const std::string& path, const std::vector<std::string>& lines)
{
    // Each line gets a newline, the last one too: "ab" and "c" make 5 bytes.
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return create_output_file(path, reinterpret_cast<const u8*>(text.data()), text.size());
}
