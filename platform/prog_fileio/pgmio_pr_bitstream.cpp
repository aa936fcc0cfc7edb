/*
 * Serialises partial-reconfiguration frames into one stream of 16-bit words. Each frame is written
 * as sync words, region, length, payload, CRC and done pattern, with the low half first for 32-bit
 * values. Compression changes the payload words, the second sync half and the done pattern, while
 * length and CRC still describe the uncompressed payload.
 */
#include "prog_fileio/pgmio_pr_bitstream.h"

#include <boost/crc.hpp>

std::vector<u8> PGMIO_PR_BITSTREAM::to_bytes(const std::vector<u16>& words)
{
    std::vector<u8> bytes;
    bytes.reserve(words.size() * 2);
    for (u16 w : words) {
        bytes.push_back(static_cast<u8>(w));
        bytes.push_back(static_cast<u8>(w >> 8));
    }
    return bytes;
}

u32 PGMIO_PR_BITSTREAM::crc(const std::vector<u16>& payload)
{
    const std::vector<u8> bytes = to_bytes(payload);
    boost::crc_32_type c;
    c.process_bytes(bytes.data(), bytes.size());
    return c.checksum();
}

std::vector<u16> PGMIO_PR_BITSTREAM::run_length(const std::vector<u16>& payload)
{
    std::vector<u16> out;
    std::size_t i = 0;
    while (i < payload.size()) {
        std::size_t n = 1;
        // A run stops at 65535 so that its count fits one word; a longer one goes on in a new
        // pair. The words 7, 7, 7, 9 give 3, 7, 1, 9.
        while (i + n < payload.size() && payload[i + n] == payload[i] && n < 0xFFFF)
            ++n;
        out.push_back(static_cast<u16>(n));
        out.push_back(payload[i]);
        i += n;
    }
    return out;
}

std::vector<u16> PGMIO_PR_BITSTREAM::build(const std::vector<FRAME>& frames, bool enhanced_header, bool double_cycle)
{
    std::vector<u16> w;
    if (enhanced_header) {
        // The second header word is written even without double cycle, as 0.
        w.push_back(ENHANCED_HEADER);
        w.push_back(double_cycle ? ENHANCED_DOUBLE_CYCLE : 0);
    }
    for (const FRAME& f : frames) {
        const u32 length = static_cast<u32>(f.payload.size());
        u32 c = crc(f.payload);
        // Flips one bit, the lowest of the CRC's high word, so the stored value is certain to
        // differ from the computed one.
        if (f.bad_crc)
            c ^= 0x00010000u;
        w.insert(w.end(), {LEAD_WORD, LEAD_WORD, f.compressed ? SYNC_A_COMPRESSED : SYNC_A_PLAIN, SYNC_B, f.region,
                           static_cast<u16>(length), static_cast<u16>(length >> 16)});
        if (f.compressed) {
            const std::vector<u16> runs = run_length(f.payload);
            w.insert(w.end(), runs.begin(), runs.end());
        } else {
            w.insert(w.end(), f.payload.begin(), f.payload.end());
        }
        w.push_back(static_cast<u16>(c));
        w.push_back(static_cast<u16>(c >> 16));
        const u16* pattern = f.compressed ? COMPRESSED_DONE : PLAIN_DONE;
        w.insert(w.end(), pattern, pattern + PATTERN_WORDS);
    }
    return w;
}
