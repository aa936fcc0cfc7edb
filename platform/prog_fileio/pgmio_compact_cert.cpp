/*
 * Converts a compact certificate between its struct, the device's body words and the file, and
 * checks the shape of its key chain. read_body is the single decoder: parse_body feeds it from a
 * word vector, parse from a file reader once magic and version are accepted. body_words mirrors
 * it, and to_bytes puts the header in front. Both parsers fill a local certificate and move it out
 * only when no input is left over, so a failure leaves the caller's object unchanged.
 */
#include "prog_fileio/pgmio_compact_cert.h"

#include "prog_fileio/pgmio_file_words.h"

#include <algorithm>

namespace {
constexpr u32 VERSION_BITS = 0xF0000000u;

// Packs least significant byte first: key bytes 01 02 03 04 become the word 0x04030201. read_body
// unpacks in the same order.
std::vector<u32> key_words(const std::array<u8, 32>& key)
{
    std::vector<u32> words(8, 0);
    for (std::size_t k = 0; k < key.size(); ++k)
        words[k / 4] |= u32{key[k]} << (8 * (k % 4));
    return words;
}

// Reads the body's fields from words given one at a time.
template <typename NEXT>
bool read_body(NEXT&& next, PGMIO_COMPACT_CERT& cert, std::string& error)
{
    // next delivers one word, or false when it has none. Both counts are checked before the
    // vectors are resized, so a damaged count can't cause a large allocation.
    u32 count = 0, payload_bytes = 0;
    if (!next(cert.type) || !next(cert.subtype) || !next(count))
        return error = "it ends before its key chain", false;
    if (count == 0 || count > PGMIO_COMPACT_CERT::MAX_KEYS)
        return error = "its key count " + std::to_string(count) + " is not 1..8", false;
    cert.keys.resize(count);
    for (PGMIO_COMPACT_CERT::KEY& key : cert.keys) {
        if (!next(key.owner) || !next(key.parent))
            return error = "it ends inside its key chain", false;
        for (u32 w = 0; w < 8; ++w) {
            u32 word = 0;
            if (!next(word))
                return error = "it ends inside its key chain", false;
            for (u32 b = 0; b < 4; ++b)
                key.key[w * 4 + b] = static_cast<u8>(word >> (8 * b));
        }
    }
    if (!next(payload_bytes))
        return error = "it ends before its payload", false;
    if (payload_bytes > PGMIO_COMPACT_CERT::MAX_PAYLOAD_BYTES)
        return error = "its payload of " + std::to_string(payload_bytes) + " bytes is longer than 64 KiB", false;
    cert.payload.resize(payload_bytes);
    // Steps by whole words, so a payload of 5 bytes takes two words, the second holding one
    // payload byte and three of padding.
    for (u32 k = 0; k < payload_bytes; k += 4) {
        u32 word = 0;
        if (!next(word))
            return error = "it ends inside its payload", false;
        for (u32 b = 0; b < 4 && k + b < payload_bytes; ++b)
            cert.payload[k + b] = static_cast<u8>(word >> (8 * b));
        // For 5 bytes the second round has k = 4, so word >> 8 must be zero. The first test limits
        // the shift to 8, 16 or 24 bits; a full last word would otherwise shift by 32, which is
        // undefined. Refusing stray padding also means body_words reproduces the accepted words
        // exactly.
        if (payload_bytes - k < 4 && (word >> (8 * (payload_bytes - k))) != 0)
            return error = "the padding after its payload is not zero", false;
    }
    return true;
}
}  // namespace

// The order must match read_body. One key and 5 payload bytes give 3 + 10 + 1 + 2 = 16 words.
std::vector<u32> PGMIO_COMPACT_CERT::body_words() const
{
    std::vector<u32> words{type, subtype, static_cast<u32>(keys.size())};
    for (const KEY& key : keys) {
        words.push_back(key.owner);
        words.push_back(key.parent);
        const std::vector<u32> k = key_words(key.key);
        words.insert(words.end(), k.begin(), k.end());
    }
    words.push_back(static_cast<u32>(payload.size()));
    for (std::size_t k = 0; k < payload.size(); k += 4) {
        u32 word = 0;
        for (std::size_t b = 0; b < 4 && k + b < payload.size(); ++b)
            word |= u32{payload[k + b]} << (8 * b);
        words.push_back(word);
    }
    return words;
}

std::vector<u8> PGMIO_COMPACT_CERT::to_bytes() const
{
    PGMIO_FILE_WORDS_OUT out;
    out.word(MAGIC);
    out.word(VERSION);
    out.words(body_words());
    return out.finish();
}

bool PGMIO_COMPACT_CERT::parse_body(const std::vector<u32>& words, PGMIO_COMPACT_CERT& out, std::string& error)
{
    std::size_t at = 0;
    PGMIO_COMPACT_CERT cert;
    auto next = [&](u32& value) {
        if (at >= words.size())
            return false;
        value = words[at++];
        return true;
    };
    if (!read_body(next, cert, error))
        return false;
    // Leftover words are refused, so the input has to be exactly one body.
    if (at != words.size()) {
        error = std::to_string(words.size() - at) + " words follow its payload";
        return false;
    }
    out = std::move(cert);
    return true;
}

bool PGMIO_COMPACT_CERT::parse(const u8* data, u64 size, PGMIO_COMPACT_CERT& out, std::string& error)
{
    PGMIO_FILE_WORDS_IN in(data, size);
    u32 magic = 0, version = 0;
    // A wrong magic or version records its reason through in.fail, whose false result is negated
    // to enter this branch.
    if (!in.word(magic, "magic") || (magic != MAGIC && !in.fail("it is not a compact certificate (magic word)")) ||
        !in.word(version, "version") || (version != VERSION && !in.fail("its version is not 1"))) {
        error = in.error();
        return false;
    }
    PGMIO_COMPACT_CERT cert;
    auto next = [&](u32& value) { return in.word(value, "body"); };
    std::string why;
    // why is empty when the body decoded well but data follows it or the file's end check fails;
    // then the reader's own error is reported. If read_body failed, its more specific text wins.
    if (!read_body(next, cert, why) || !in.at_end()) {
        error = why.empty() ? in.error() : why;
        return false;
    }
    out = std::move(cert);
    return true;
}

bool PGMIO_COMPACT_CERT::check_key_chain(u32 device_idcode, std::string& error) const
{
    if (keys.empty())
        return error = "its key chain is empty", false;
    if (keys[0].parent != NO_PARENT)
        return error = "its first key is not a root", false;
    // Masking both sides lets one root key serve all versions of a device: 0x1234ABCD and
    // 0x5234ABCD match.
    if ((keys[0].owner & ~VERSION_BITS) != (device_idcode & ~VERSION_BITS))
        return error = "its root key is not the device's", false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Key 2 may name 0 or 1 only. Since each parent index is smaller than the key's own,
        // following parents can't loop and ends at key 0. NO_PARENT is refused here too, so there
        // is a single root.
        if (i > 0 && keys[i].parent >= i)
            return error = "key " + std::to_string(i) + " does not name an earlier key as its parent", false;
        if (std::all_of(keys[i].key.begin(), keys[i].key.end(), [](u8 b) { return b == 0; }))
            return error = "key " + std::to_string(i) + " is empty", false;
    }
    return true;
}
