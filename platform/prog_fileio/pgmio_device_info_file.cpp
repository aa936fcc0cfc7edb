/*
 * Converts device-information packets to and from little-endian words: magic, version and packet
 * count, then a length and the words for each packet, with a CRC at the end. Parsing tests each
 * count against its limit before using it, while writing tests none.
 */
#include "prog_fileio/pgmio_device_info_file.h"

#include "prog_fileio/pgmio_file_words.h"

// One packet of 3 words takes 12 header bytes, 4 for its length, 12 of data and 4 of CRC: 32
// bytes.
std::vector<u8> PGMIO_DEVICE_INFO_FILE::to_bytes() const
{
    PGMIO_FILE_WORDS_OUT out;
    out.word(MAGIC);
    out.word(VERSION);
    out.word(static_cast<u32>(packets.size()));
    for (const std::vector<u32>& packet : packets) {
        out.word(static_cast<u32>(packet.size()));
        out.words(packet);
    }
    return out.finish();
}

bool PGMIO_DEVICE_INFO_FILE::parse(const u8* data, u64 size, PGMIO_DEVICE_INFO_FILE& out, std::string& error)
{
    PGMIO_FILE_WORDS_IN in(data, size);
    u32 magic = 0, version = 0, count = 0;
    PGMIO_DEVICE_INFO_FILE file;
    // fail returns false, so the first step that goes wrong ends the chain with its reason kept.
    bool ok = in.word(magic, "magic") &&
              (magic == MAGIC || in.fail("it is not a device-information file (magic word)")) &&
              in.word(version, "version") && (version == VERSION || in.fail("its version is not 1")) &&
              in.word(count, "packet count") && (count <= MAX_PACKETS || in.fail("it has more than 256 packets"));
    for (u32 p = 0; ok && p < count; ++p) {
        u32 words = 0;
        file.packets.emplace_back();
        ok = in.word(words, "packet length") &&
             (words <= MAX_PACKET_WORDS || in.fail("a packet is longer than 4096 words")) &&
             in.words(file.packets.back(), words, "packet");
    }
    // at_end supplies the error for surplus words. out is still untouched here.
    if (!ok || !in.at_end()) {
        error = in.error();
        return false;
    }
    out = std::move(file);
    return true;
}
