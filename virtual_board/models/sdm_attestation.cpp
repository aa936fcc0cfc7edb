/*
 * Serves the certificate commands of the mailbox: run() checks a command's payload, does the work
 * through the helpers and gives exactly one answer through respond. A certificate file goes from
 * payload words to bytes (bytes_of), through the CRC check (checked_words) and then the field
 * checks, and state changes only after these pass, so a refused file leaves the device as it was.
 * A debug certificate must match the challenge of the moment, so a client reads packet 12 before
 * it has one made. Fuses are reached only through the blow_fuse callback.
 */
#include "virtual_board/models/sdm_attestation.h"

#include <boost/crc.hpp>

namespace {
constexpr u32 ST_OK = 0, ST_BAD_ARGUMENT = 0x03;
constexpr u32 CERT_MAGIC = 0x54524344, CCERT_MAGIC = 0x54524343;

u32 le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

// The payload's bytes after a byte count in word `at`; nullopt when they do not fit.
std::optional<std::vector<u8>> bytes_of(const std::vector<u32>& payload, std::size_t at)
{
    // The size test comes first because the subtraction would wrap around for a payload that ends
    // before the count. With at = 0 and a payload of three words, a count of 8 fits and 9 gives
    // nullopt.
    if (payload.size() <= at || payload[at] > (payload.size() - at - 1) * 4)
        return std::nullopt;
    std::vector<u8> bytes(payload[at]);
    for (u32 k = 0; k < payload[at]; ++k)
        bytes[k] = static_cast<u8>(payload[at + 1 + k / 4] >> (8 * (k % 4)));
    return bytes;
}

// The reverse of bytes_of at word 0: five bytes 41 42 43 44 45 become {5, 0x44434241, 0x00000045},
// the last word padded with zeros.
std::vector<u32> with_length(const std::vector<u8>& bytes)
{
    std::vector<u32> words{static_cast<u32>(bytes.size())};
    words.resize(1 + (bytes.size() + 3) / 4, 0);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        words[1 + k / 4] |= u32{bytes[k]} << (8 * (k % 4));
    return words;
}

// The words of a file whose last word is the CRC of the bytes before it; nullopt when
// the file is damaged.
std::optional<std::vector<u32>> checked_words(const std::vector<u8>& file)
{
    // Eight bytes are one word of content and the CRC; the multiple of four keeps each le32 inside
    // the file.
    if (file.size() < 8 || file.size() % 4 != 0)
        return std::nullopt;
    boost::crc_32_type crc;
    crc.process_bytes(file.data(), file.size() - 4);
    if (crc.checksum() != le32(file.data() + file.size() - 4))
        return std::nullopt;
    std::vector<u32> words(file.size() / 4 - 1);
    for (std::size_t w = 0; w < words.size(); ++w)
        words[w] = le32(file.data() + 4 * w);
    return words;
}
}  // namespace

// An override wins even when it is empty, and run() looks the number up again to tell that from an
// unknown packet. The header word holds the number in its low half and the word count above it:
// two UID words give 0x0002000B.
std::vector<u32> VB_SDM_ATTESTATION::packet(u32 number) const
{
    if (const auto o = packet_override.find(number); o != packet_override.end())
        return o->second;
    const std::vector<u32>* body = number == PACKET_UID ? &uid : number == PACKET_CHALLENGE ? &challenge : nullptr;
    if (body == nullptr)
        return {};
    std::vector<u32> words{number | static_cast<u32>(body->size()) << 16};
    words.insert(words.end(), body->begin(), body->end());
    return words;
}

// A certificate for this device's UID and its current challenge opens the HPS debug
// port; the challenge is then renewed so that the certificate cannot be used again.
u32 VB_SDM_ATTESTATION::accept_cert(const std::vector<u8>& file)
{
    const std::optional<std::vector<u32>> words = checked_words(file);
    if (!words || words->size() < 5 || (*words)[0] != CERT_MAGIC || (*words)[1] != 1)
        return ST_REFUSED;
    const std::vector<u32>& w = *words;
    // The title length is in bytes and rounded up to words: a 5-byte title takes two words, so the
    // UID count is at word 6.
    std::size_t at = 4 + (std::size_t{w[3]} + 3) / 4;  // past magic, version, flags, title
    if (at >= w.size())
        return ST_REFUSED;
    const u32 n_uid = w[at++];
    // Compared with the words left, not added to `at`, so that a huge count cannot overflow into a
    // small one.
    if (n_uid > w.size() - at)
        return ST_REFUSED;
    const std::vector<u32> got_uid(w.begin() + static_cast<std::ptrdiff_t>(at),
                                   w.begin() + static_cast<std::ptrdiff_t>(at + n_uid));
    at += n_uid;
    if (at >= w.size())
        return ST_REFUSED;
    const u32 n_challenge = w[at++];
    // The challenge has to end the file exactly; words left over refuse the certificate.
    if (n_challenge != w.size() - at)
        return ST_REFUSED;
    const std::vector<u32> got_challenge(w.begin() + static_cast<std::ptrdiff_t>(at), w.end());
    if (got_uid != uid || got_challenge != challenge)
        return ST_REFUSED;
    hps_debug_enabled = true;
    // Each word steps by itself in wrapping 32-bit arithmetic, so a given challenge has the same
    // successor on each run.
    for (u32& word : challenge)
        word = word * 1664525u + 1013904223u;
    return ST_OK;
}

std::optional<std::vector<u8>> VB_SDM_ATTESTATION::file_of(const std::vector<u32>& payload, std::size_t at)
{
    return bytes_of(payload, at);
}

std::optional<VB_SDM_ATTESTATION::COMPACT_CERT> VB_SDM_ATTESTATION::own_compact_cert(const std::vector<u8>& file,
                                                                                     u32 idcode)
{
    const std::optional<std::vector<u32>> words = checked_words(file);
    if (!words || words->size() < 5 || (*words)[0] != CCERT_MAGIC || (*words)[1] != 1)
        return std::nullopt;
    const std::vector<u32> body(words->begin() + 2, words->end());
    const u32 type = body[0], subtype = body[1], keys = body[2];
    // The length is checked before the loop reads the 10-word key entries; the 1 is the payload's
    // byte count. Two keys need a body of at least 24 words.
    if (keys == 0 || keys > 8 || body.size() < 3 + u64{keys} * 10 + 1)
        return std::nullopt;
    // The chain starts at a root of this device; each key is vouched for by an earlier one.
    for (u32 k = 0; k < keys; ++k) {
        const u32 owner = body[3 + k * 10], parent = body[4 + k * 10];
        // The masks drop the top four bits of the ID. A later key must name a parent with a
        // smaller index, so key 2 may name 0 or 1 and the chain cannot form a loop.
        if (k == 0 ? (parent != 0xFFFFFFFFu || (owner & 0x0FFFFFFFu) != (idcode & 0x0FFFFFFFu)) : parent >= k)
            return std::nullopt;
    }
    const std::size_t payload_at = 3 + std::size_t{keys} * 10;
    if (body.size() - payload_at - 1 != (u64{body[payload_at]} + 3) / 4)
        return std::nullopt;
    return COMPACT_CERT{type, subtype, body, false};
}

u32 VB_SDM_ATTESTATION::apply_compact_cert(const std::vector<u8>& file, bool is_volatile, u32 idcode,
                                           const BLOW_FUSE& blow_fuse)
{
    std::optional<COMPACT_CERT> cert = own_compact_cert(file, idcode);
    if (!cert)
        return ST_REFUSED;
    // The fuse is blown before the certificate is stored: when the row refuses, compact_certs
    // stays unchanged.
    if (cert->type == DECOMMISSION_TYPE && cert->subtype == DECOMMISSION_SUBTYPE && !blow_fuse(decommission_row, 1))
        return ST_REFUSED;
    cert->is_volatile = is_volatile;
    compact_certs[cert->type] = std::move(*cert);
    return ST_OK;
}

void VB_SDM_ATTESTATION::run(u32 command, const std::vector<u32>& payload, u32 idcode, const RESPOND& respond,
                             const BLOW_FUSE& blow_fuse)
{
    switch (command) {
    case CMD_TRACE_LOG_READ: {
        if (payload.size() != 1)
            return respond(ST_BAD_ARGUMENT, {});
        const std::vector<u32> words = packet(payload[0]);
        return words.empty() && !packet_override.contains(payload[0]) ? respond(ST_NO_DATA, {}) : respond(ST_OK, words);
    }
    case CMD_CERT_WRITE: {
        const std::optional<std::vector<u8>> file = bytes_of(payload, 0);
        return file ? respond(accept_cert(*file), {}) : respond(ST_BAD_ARGUMENT, {});
    }
    case CMD_CCERT_WRITE: {
        const std::optional<std::vector<u8>> file = bytes_of(payload, 1);
        // payload[0] is read only when there is a file, and bytes_of at word 1 has then shown that
        // the payload holds at least two words.
        return file ? respond(apply_compact_cert(*file, (payload[0] & 1) != 0, idcode, blow_fuse), {})
                    : respond(ST_BAD_ARGUMENT, {});
    }
    case CMD_CCERT_READ: {
        if (payload.size() != 1)
            return respond(ST_BAD_ARGUMENT, {});
        const auto held = compact_certs.find(payload[0]);
        return held == compact_certs.end() ? respond(ST_NO_DATA, {}) : respond(ST_OK, held->second.body);
    }
    case CMD_DEVINFO_COUNT:
        return respond(ST_OK, {static_cast<u32>(device_info.size())});
    case CMD_DEVINFO_READ:
        if (payload.size() != 1 || payload[0] >= device_info.size())
            return respond(ST_BAD_ARGUMENT, {});
        return respond(ST_OK, device_info[payload[0]]);
    case CMD_ATTEST_RELOAD:
        if (payload.size() != 1)
            return respond(ST_BAD_ARGUMENT, {});
        // The reload is only recorded here; attestation_certs keeps the bytes it had.
        ++reloads;
        last_reload_types = payload[0];
        return respond(ST_OK, {});
    case CMD_ATTEST_LIST: {
        std::vector<u32> types;
        for (const auto& [type, data] : attestation_certs)
            types.push_back(type);
        return respond(ST_OK, types);
    }
    case CMD_ATTEST_READ: {
        if (payload.size() != 1)
            return respond(ST_BAD_ARGUMENT, {});
        const auto held = attestation_certs.find(payload[0]);
        return held == attestation_certs.end() ? respond(ST_NO_DATA, {}) : respond(ST_OK, with_length(held->second));
    }
    case CMD_ATTEST_URLS: {
        std::string text;
        for (const std::string& url : urls)
            text += url + "\n";
        return respond(ST_OK, with_length(std::vector<u8>(text.begin(), text.end())));
    }
    default:
        return respond(0x01, {});
    }
}
