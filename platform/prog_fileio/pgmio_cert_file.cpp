/*
 * Turns a certificate into a word-based file image and back. Both directions walk the same
 * sequence, with title, UID and challenge each preceded by a length, so a change on one side needs
 * the same change on the other. parse fills a local certificate and hands it over only after the
 * end check, so a refused file leaves the caller's object untouched.
 */
#include "prog_fileio/pgmio_cert_file.h"

#include "prog_fileio/pgmio_file_words.h"

// Applies no limits itself: parse accepts the result only with a title of at most 256 bytes and 1
// to 1024 words each of UID and challenge.
std::vector<u8> PGMIO_CERT_FILE::to_bytes() const
{
    PGMIO_FILE_WORDS_OUT out;
    out.word(MAGIC);
    out.word(VERSION);
    out.word(flags);
    out.word(static_cast<u32>(title.size()));
    out.padded_bytes(reinterpret_cast<const u8*>(title.data()), title.size());
    out.word(static_cast<u32>(uid.size()));
    out.words(uid);
    out.word(static_cast<u32>(challenge.size()));
    out.words(challenge);
    return out.finish();
}

bool PGMIO_CERT_FILE::parse(const u8* data, u64 size, PGMIO_CERT_FILE& out, std::string& error)
{
    PGMIO_FILE_WORDS_IN in(data, size);
    u32 magic = 0, version = 0, title_bytes = 0, uid_words = 0, challenge_words = 0;
    std::vector<u8> title;
    PGMIO_CERT_FILE cert;
    // The chain stops at the first failed step, and each length is tested before the read that
    // uses it, so a damaged count is refused before it sizes anything.
    const bool ok = in.word(magic, "magic") &&
                    (magic == MAGIC || in.fail("it is not a certificate file (magic word)")) &&
                    in.word(version, "version") && (version == VERSION || in.fail("its version is not 1")) &&
                    in.word(cert.flags, "flags") && in.word(title_bytes, "title length") &&
                    (title_bytes <= MAX_TITLE_BYTES || in.fail("its title is longer than 256 bytes")) &&
                    in.padded_bytes(title, title_bytes, "title") && in.word(uid_words, "UID length") &&
                    ((uid_words > 0 && uid_words <= MAX_WORDS) || in.fail("its UID length is not 1..1024 words")) &&
                    in.words(cert.uid, uid_words, "UID") && in.word(challenge_words, "challenge length") &&
                    ((challenge_words > 0 && challenge_words <= MAX_WORDS) ||
                     in.fail("its challenge length is not 1..1024 words")) &&
                    in.words(cert.challenge, challenge_words, "challenge") && in.at_end();
    if (!ok) {
        error = in.error();
        return false;
    }
    cert.title.assign(title.begin(), title.end());
    out = std::move(cert);
    return true;
}
